/*
 * Runs the desktop shell on Qt. It has one web profile serving pages through an embedded scheme
 * handler, and a main window and a splash built by make_view, each tied to its page through a
 * QWebChannel Bridge. It also owns the status-area icon, the menus and the single-instance socket.
 * start() builds the hidden main window, the splash and the tray; app_ready() later shows the main
 * window or the registration screen and closes the splash. Menu choices, sidecar output and
 * ShellHost events reach the pages through bridges_, keyed by window label, and every use checks
 * that the QPointer targets still exist.
 */
#include "app.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCryptographicHash>
#include <QDir>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include "assets.h"
#include "config.h"
#include "debug_log.h"
#include "identity.h"
#include "login_item.h"
#include "sidecars.h"
#include "web.h"

namespace lr::shell {

namespace {

QUrl page_url(const char* page) {
  return QUrl(QString::fromLatin1(config::kOrigin) + "/" + QString::fromLatin1(page));
}

// Makes a double-quoted JavaScript string literal, escaping only '"' and '\'. The text 1.2"b
// becomes "1.2\"b", ready to splice into the splash scripts with arg().
QString js_string(const QString& s) {
  QString out = "\"";
  for (QChar c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct MenuItem {
  const char* id;
  const char* text;
};

struct Submenu {
  const char* title;
  std::vector<MenuItem> items;
};

// The application menu's layout. Each id is what menu_event receives and what pages get as the
// "nav" payload; file_quit is the exception and never reaches "nav".
const std::vector<Submenu>& application_menu() {
  static const std::vector<Submenu> menu = {
      {"File", {{"file_quit", "Quit"}}},
      {"Manage",
       {{"account", "Account"},
        {"devices", "Devices"},
        {"watches", "Watches"},
        {"settings", "Settings"}}},
      {"Tools", {{"queue", "Queue"}, {"restore", "Restore"}}},
      {"Help", {{"about", "About"}, {"feedback", "Feedback"}}},
  };
  return menu;
}

}  // namespace

void MainWindow::closeEvent(QCloseEvent* event) {
  if (allow_close) {
    QMainWindow::closeEvent(event);
    return;
  }
  // The shell lives on in the status area, with the page and the backend as they are.
  event->ignore();
  hide();
}

// Builds what every view shares, so make_view needs it first: the command surface behind each
// Bridge, the sidecar launcher, and the profile with the app scheme installed.
ShellApp::ShellApp(std::unique_ptr<UrlOpener> opener, std::unique_ptr<Dialogs> dialogs,
                   QObject* parent)
    : QObject(parent), opener_(std::move(opener)), dialogs_(std::move(dialogs)) {
  surface_ = std::make_unique<CommandSurface>(*this);
  sidecars_ = new Sidecars(QCoreApplication::applicationDirPath(), this);
  // Sidecar output and exits go to every live bridge. The pid is passed as a double so it arrives
  // in JavaScript as a plain number.
  connect(sidecars_, &Sidecars::output, this,
          [this](qint64 pid, const QString& stream, const QString& chunk) {
            for (auto& [label, bridge] : bridges_) {
              if (bridge) emit bridge->childOutput(static_cast<double>(pid), stream, chunk);
            }
          });
  connect(sidecars_, &Sidecars::exited, this, [this](qint64 pid, int code) {
    for (auto& [label, bridge] : bridges_) {
      if (bridge) emit bridge->childExit(static_cast<double>(pid), code);
    }
  });
  // Off the record: the pages keep no cache or storage on disk.
  profile_ = new QWebEngineProfile(this);
  scheme_ = new SchemeHandler(AssetStore::embedded(), this);
  profile_->installUrlSchemeHandler(config::kScheme, scheme_);
}

// The windows, the tray icon and its menu are made without a Qt parent here, so they are deleted
// by hand. QPointer members are already null for windows that deleted themselves on close.
ShellApp::~ShellApp() {
  delete splash_.data();
  delete devtools_.data();
  if (main_) {
    main_->allow_close = true;
    delete main_.data();
  }
  delete tray_;
  delete tray_menu_;
}

// An object added here only reaches views made afterwards, since make_view copies this list into
// each new channel.
void ShellApp::add_channel_object(const QString& name, QObject* object) {
  extra_objects_.push_back({name, object});
}

// Each view gets its own page, channel and Bridge. The Bridge is registered as "lr" before the
// extra objects. The bootstrap script runs at document creation, in the main world, in the top
// frame only. The Bridge is a child of the channel, and the channel a child of the page, so its
// QPointer in bridges_ turns null when the page goes. A second view with the same label replaces
// the earlier entry.
QWebEngineView* ShellApp::make_view(const QString& label, QWidget* parent) {
  auto* view = new QWebEngineView(parent);
  Page::Hooks hooks;
  hooks.open_external = [this](const QUrl& url) { open_url(url.toString()); };
  // The window is looked up when the alert or confirm fires, so a dialog gets no parent once that
  // window is gone.
  hooks.alert = [this, label](const QString& msg) {
    dialogs_->message(widget_for(label), config::kProductName, msg);
  };
  hooks.confirm = [this, label](const QString& msg) {
    return dialogs_->ask(widget_for(label), config::kProductName, msg);
  };
  auto* page = new Page(profile_, std::move(hooks), view);
  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(*surface_, label, channel);
  channel->registerObject(QStringLiteral("lr"), bridge);
  for (const auto& [name, object] : extra_objects_) channel->registerObject(name, object);
  page->setWebChannel(channel);
  QWebEngineScript script;
  script.setName(QStringLiteral("lr-bridge"));
  script.setSourceCode(bridge_bootstrap_script());
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page->scripts().insert(script);
  view->setPage(page);
  bridges_[label] = bridge;
  return view;
}

// Only the two known labels map to windows. Any other label yields nullptr: dialogs then have no
// parent, and show/focus do nothing.
QWidget* ShellApp::widget_for(const QString& label) const {
  if (label == QLatin1String(config::kMainLabel)) return main_;
  if (label == QLatin1String(config::kSplashLabel)) return splash_;
  return nullptr;
}

void ShellApp::create_splash() {
  splash_ = make_view(config::kSplashLabel, nullptr);
  // The splash deletes itself when closed, which is why later code checks splash_ before using it.
  splash_->setAttribute(Qt::WA_DeleteOnClose);
  splash_->setWindowTitle(config::kSplashTitle);
  splash_->setFixedSize(config::kSplashWidth, config::kSplashHeight);
  // The two labels are filled once the page's elements exist; a page without them is fine.
  const QString version = QString::fromLatin1(config::kVersion);
  const QString phase = QString::fromUtf8(config::kSplashPhase);
  const QStringList sources = {
      QStringLiteral(
          "window.__APP_VERSION__ = %1; (function(){ var e = document.getElementById('ver');"
          " if (e) e.textContent = 'v' + window.__APP_VERSION__; })();")
          .arg(js_string(version)),
      QStringLiteral(
          "window.__SPLASH_PHASE__ = %1; (function(){ var e = document.getElementById('phase');"
          " if (e) e.textContent = window.__SPLASH_PHASE__; })();")
          .arg(js_string(phase)),
  };
  int n = 0;
  for (const auto& source : sources) {
    QWebEngineScript s;
    s.setName(QStringLiteral("lr-splash-%1").arg(n++));
    s.setSourceCode(source);
    // DocumentReady, unlike the bridge script's DocumentCreation, so getElementById can already
    // find 'ver' and 'phase'.
    s.setInjectionPoint(QWebEngineScript::DocumentReady);
    s.setWorldId(QWebEngineScript::MainWorld);
    splash_->page()->scripts().insert(s);
  }
  splash_->load(page_url(config::kSplashPage));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // Centres the fixed-size window in the primary screen's free area. For a 1920×1040 area and a
    // 400×300 splash, the top-left lands at about (760, 370).
    splash_->move(area.center() - QPoint(config::kSplashWidth / 2, config::kSplashHeight / 2));
  }
  splash_->show();
}

// Both outcomes return no error. Without a status area there is no icon and tray_ stays null.
std::optional<QString> ShellApp::build_tray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    // Many Linux desktops have no status area. Lumarest runs all the same; starting it again
    // shows its window (the single-instance channel).
    write_line(2,
               "[lr-tray] no status area on this desktop; running without the status-area icon "
               "(start Lumarest again to open its window)");
    return std::nullopt;
  }
  tray_menu_ = new QMenu();
  // The tray's ids "open" and "quit" go through menu_event, just like the application menu's ids.
  for (const auto& [id, text] : {std::pair{"open", "Open Lumarest"}, std::pair{"quit", "Quit"}}) {
    QAction* action = tray_menu_->addAction(QString::fromUtf8(text));
    action->setObjectName(QString::fromLatin1(id));
    QString item = QString::fromLatin1(id);
    connect(action, &QAction::triggered, this, [this, item] { menu_event(item); });
  }
  tray_ = new QSystemTrayIcon(QApplication::windowIcon());
  tray_->setToolTip(config::kProductName);
  tray_->setContextMenu(tray_menu_);
  tray_->show();
  return std::nullopt;
}

// Order matters. The main view starts loading, the splash is shown, and the main window stays
// hidden until app_ready. Only then are the tray and the login item set up.
std::optional<QString> ShellApp::start() {
  main_ = new MainWindow();
  main_->setWindowTitle(config::kMainTitle);
  main_->resize(config::kMainWidth, config::kMainHeight);
  main_->setMinimumSize(config::kMainMinWidth, config::kMainMinHeight);
  main_view_ = make_view(config::kMainLabel, main_);
  main_->setCentralWidget(main_view_);
  main_view_->load(page_url(config::kMainPage));

  create_splash();
  if (!splash_) return QStringLiteral("could not create the splash window");
  // Until app_ready the user sees only the splash; the interface boots in the hidden window.
  main_->hide();
  if (auto err = build_tray()) return err;

  // The login item is registered on every start. macOS uses a launch agent driven through a
  // process runner; other systems use an XDG autostart entry pointing at this executable.
  EnvLookup env = process_env;
#ifdef __APPLE__
  auto runner = make_process_runner();
  MacLaunchAgent item(env, *runner);
#else
  XdgAutostart item(env, QCoreApplication::applicationFilePath().toStdString());
#endif
  register_login_item(item);
  return std::nullopt;
}

void ShellApp::app_ready(std::function<void(std::optional<QString>)> done) {
  // LR_START_IN_BACKGROUND=1 only keeps the main window hidden; the menu is still installed and
  // the splash still closes.
  const bool background = qEnvironmentVariable("LR_START_IN_BACKGROUND") == QLatin1String("1");
  const auto identity_file = data_dir(process_env) / "identity.json";
  if (!identity_present(identity_file)) {
    // A user without an identity always sees the registration screen, "-m" or not.
    emit_to(config::kMainLabel, QStringLiteral("nav"), QStringLiteral("registration"));
    // The registration path shows the window after 150 ms. It ignores the background setting and
    // installs no application menu.
    QTimer::singleShot(150, this, [this, done] {
      if (main_) {
        main_->show();
        main_->raise();
        main_->activateWindow();
      }
      if (splash_) splash_->close();
      done(std::nullopt);
    });
    return;
  }
  // Passes install_menu's error to done and shows nothing.
  if (auto err = install_menu()) return done(err);
  if (!background && main_) {
    main_->show();
    main_->raise();
    main_->activateWindow();
  }
  if (splash_) splash_->close();
  done(std::nullopt);
}

// Builds a fresh menu bar on each call. Each action's object name is its id, and choosing it calls
// menu_event with that id.
std::optional<QString> ShellApp::install_menu() {
  if (!main_) return QStringLiteral("main window not found");
  auto* bar = new QMenuBar();
  for (const auto& sub : application_menu()) {
    QMenu* menu = bar->addMenu(QString::fromLatin1(sub.title));
    menu->setObjectName(QString::fromLatin1(sub.title));
    for (const auto& item : sub.items) {
      QAction* action = menu->addAction(QString::fromLatin1(item.text));
      QString id = QString::fromLatin1(item.id);
      action->setObjectName(id);
      // Qt maps Control to Command on macOS.
      if (id == QLatin1String("file_quit")) action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
      connect(action, &QAction::triggered, this, [this, id] { menu_event(id); });
    }
  }
  main_->setMenuBar(bar);  // replaces (and deletes) the menu installed before
  return std::nullopt;
}

void ShellApp::menu_event(const QString& id) {
  // Both handlers see every menu event and act on their own ids: the application menu's…
  if (id == QLatin1String("file_quit")) {
    emit_event(QStringLiteral("app://quit"), QJsonValue::Null);
    quit();
    return;
  }
  emit_event(QStringLiteral("nav"), id);
  // …and the status area's.
  if (id == QLatin1String("open")) {
    reopen();
  } else if (id == QLatin1String("quit")) {
    // With allow_close still false, this close only hides the window.
    if (main_) main_->close();
    emit_event(QStringLiteral("app://quit"), QJsonValue::Null);
    quit();
  }
}

// Does nothing before start() has made the main window. showNormal brings a minimised window back
// before it is raised.
void ShellApp::reopen() {
  if (!main_) return;
  main_->show();
  if (main_->isMinimized()) main_->showNormal();
  main_->raise();
  main_->activateWindow();
}

void ShellApp::quit() { QCoreApplication::exit(0); }

void ShellApp::kill_backend_tree() { sidecars_->kill_all(); }

void ShellApp::debug_line(const QString& line) { debug_log_line(line.toStdString()); }

ShellHost::Spawned ShellApp::spawn_sidecar(const QString& name, const QStringList& args) {
  auto s = sidecars_->spawn(name, args);
  return {s.pid, s.error};
}

bool ShellApp::kill_child(qint64 pid) { return sidecars_->kill(pid); }

bool ShellApp::open_url(const QString& url) {
  // A URL that opener_accepts rejects gets false and never reaches the opener.
  if (!opener_accepts(url)) return false;
  return opener_->open(QUrl(url));
}

std::optional<QString> ShellApp::pick_folder(const QString& window, const QString& title, const QString& start) {
  return dialogs_->pick_folder(widget_for(window), title, start);
}

void ShellApp::message(const QString& window, const QString& title, const QString& text) {
  dialogs_->message(widget_for(window), title, text);
}

bool ShellApp::ask(const QString& window, const QString& title, const QString& text) {
  return dialogs_->ask(widget_for(window), title, text);
}

// The payload goes out as JSON text to every live bridge; bridges whose page is gone are skipped.
void ShellApp::emit_event(const QString& name, const QJsonValue& payload) {
  for (auto& [label, bridge] : bridges_) {
    if (bridge) emit bridge->event(name, json_text(payload));
  }
}

// An unknown label, or a bridge whose page is gone, is ignored without error.
void ShellApp::emit_to(const QString& window, const QString& name, const QJsonValue& payload) {
  auto it = bridges_.find(window);
  if (it != bridges_.end() && it->second) emit it->second->event(name, json_text(payload));
}

void ShellApp::show_window(const QString& window) {
  if (QWidget* w = widget_for(window)) w->show();
}

void ShellApp::focus_window(const QString& window) {
  if (QWidget* w = widget_for(window)) {
    w->raise();
    w->activateWindow();
  }
}

// Any label other than the splash inspects the main view. The tools window is made once and tied
// to the page it was first opened for; later calls only show it. Closing it deletes it, so the
// next call makes and attaches a new one.
void ShellApp::open_devtools(const QString& window) {
  QWebEngineView* inspected =
      window == QLatin1String(config::kSplashLabel) ? splash_.data() : main_view_.data();
  if (!inspected) return;
  if (!devtools_) {
    devtools_ = new QWebEngineView();
    devtools_->setAttribute(Qt::WA_DeleteOnClose);
    devtools_->setWindowTitle(QStringLiteral("Lumarest — Developer Tools"));
    devtools_->resize(1000, 700);
    inspected->page()->setDevToolsPage(devtools_->page());
  }
  devtools_->show();
  devtools_->raise();
}

// SHA-256 of the absolute data folder; the first 16 hex characters (8 bytes) follow
// "lumarest-app-". Relative and absolute spellings of one folder give the same name.
QString instance_channel_name(const QString& data_dir) {
  QByteArray digest =
      QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
  return QStringLiteral("lumarest-app-") + QString::fromLatin1(digest.toHex().left(16));
}

// Returns false, and the caller starts normally, when nothing connects within 500 ms, the peer is
// another user, writing fails, or no "ok" line comes within 2 s.
bool forward_to_running_instance(const QString& name, bool show) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(500)) return false;
  // The socket lives in a shared temporary folder under a name anyone can work out: only a
  // Lumarest of our own user may tell this start to end.
  struct ucred peer {};
  socklen_t len = sizeof peer;
  // SO_PEERCRED reports the user id of the process on the other end of the socket.
  if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                   &len) != 0 ||
      peer.uid != ::getuid()) {
    return false;
  }
  // "show" asks the running instance to show its window; "hello" only checks that it is alive.
  socket.write(show ? "show\n" : "hello\n");
  if (!socket.waitForBytesWritten(1000)) return false;
  // Only a live instance answers; a socket left behind by a crash does not.
  if (!socket.waitForReadyRead(2000)) return false;
  return socket.readLine().trimmed() == "ok";
}

// Returns the server even when listening failed; in that case the failure is only logged.
QLocalServer* listen_for_instances(const QString& name, ShellApp& app) {
  auto* server = new QLocalServer(&app);
  // UserAccessOption restricts the socket to the current user.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(name)) {
    // Nothing answered on it (forward_to_running_instance failed first): a leftover.
    QLocalServer::removeServer(name);
    if (!server->listen(name)) {
      write_line(2, "[lr-instance] cannot listen for later starts: " +
                        server->errorString().toStdString());
      return server;
    }
  }
  QObject::connect(server, &QLocalServer::newConnection, server, [server, &app] {
    while (QLocalSocket* peer = server->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, &app] {
        // Waits for a whole line; each later readyRead tries again.
        if (!peer->canReadLine()) return;
        QByteArray line = peer->readLine().trimmed();
        // Any complete line gets "ok" and then a disconnect; only "show" shows the window.
        if (line == "show") app.reopen();
        peer->write("ok\n");
        peer->flush();
        peer->disconnectFromServer();
      });
    }
  });
  return server;
}

}  // namespace lr::shell
