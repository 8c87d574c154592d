#include "run.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app.h"
#include "assets.h"
#include "config.h"
#include "debug_log.h"
#include "identity.h"
#include "web.h"

namespace lr::shell {

namespace {

// The interface boots in a hidden window: keep Chromium from slowing its timers there.
void add_chromium_flags() {
  std::string flags = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").toStdString();
  for (const char* f : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                        "--disable-backgrounding-occluded-windows"}) {
    if (flags.find(f) == std::string::npos) flags += std::string(flags.empty() ? "" : " ") + f;
  }
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
}

void set_window_icon() {
  auto icon = AssetStore::embedded().serve("/icon-lumarest.png");
  if (!icon || icon->path != "/icon-lumarest.png") return;
  QPixmap pixmap;
  if (pixmap.loadFromData(reinterpret_cast<const uchar*>(icon->body.data()),
                          static_cast<uint>(icon->body.size()))) {
    QApplication::setWindowIcon(QIcon(pixmap));
  }
}

int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  (void)!::write(g_signal_pipe[1], &c, 1);
}

// SIGTERM, SIGINT and SIGHUP (the session ending, a Ctrl-C) end the event loop like "Quit",
// so that the exit path stops the sidecars instead of leaving them to their watchdog.
void quit_on_signals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
    char buf[16];
    (void)!::read(g_signal_pipe[0], buf, sizeof buf);
    QCoreApplication::exit(0);
  });
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

int run_shell(int argc, char** argv, const std::function<void(ShellApp&)>& customize) {
  // "-m" anywhere on the command line: start in the background (the login item passes it).
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-m") ::setenv("LR_START_IN_BACKGROUND", "1", 1);
  }
  add_chromium_flags();
  register_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  QApplication::setApplicationName(config::kProductName);
  QApplication::setApplicationVersion(config::kVersion);
  QApplication::setOrganizationDomain("brissendel.com");
  // Closing the last visible window leaves the shell running in the status area.
  QApplication::setQuitOnLastWindowClosed(false);
  set_window_icon();

  const bool background = qEnvironmentVariable("LR_START_IN_BACKGROUND") == QLatin1String("1");
  const QString channel =
      instance_channel_name(QString::fromStdString(data_dir(process_env).string()));
  if (forward_to_running_instance(channel, !background)) return 0;

  ShellApp shell(make_desktop_opener(), make_native_dialogs());
  if (customize) customize(shell);
  listen_for_instances(channel, shell);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell,
                   [&shell] { shell.kill_backend_tree(); });
  quit_on_signals();
  if (auto err = shell.start()) {
    write_line(2, "lumarest-app: start-up failed: " + err->toStdString());
    return 1;
  }
  return QApplication::exec();
}

}  // namespace lr::shell
