/*
 * Provides the test build's hooks that a page reaches through the web channel.
 * `install_test_hooks` replaces the shell's URL opener and dialogs with recorders that write into
 * the `TestHooks` lists and answer from `answers`. It then publishes the hooks as "lrTest", which
 * the bootstrap script exposes as window.__lrTest. `state` reports the windows, the menus as JSON
 * trees and the running sidecars, and `trigger` and `closeMain` act later from the event loop, so
 * the call answers first.
 */
#include "test_hooks.h"

#include <QAction>
#include <QJsonArray>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEngineView>

#include "app.h"
#include "platform.h"
#include "sidecars.h"

namespace lr::shell {

namespace {

class RecordingOpener : public UrlOpener {
 public:
  explicit RecordingOpener(TestHooks& hooks) : hooks_(hooks) {}
  bool open(const QUrl& url) override {
    // Nothing is opened; answering true makes the shell behave as if the opener succeeded.
    hooks_.opened.push_back(url.toString());
    return true;
  }

 private:
  TestHooks& hooks_;
};

class ScriptedDialogs : public Dialogs {
 public:
  explicit ScriptedDialogs(TestHooks& hooks) : hooks_(hooks) {}
  std::optional<QString> pick_folder(QWidget*, const QString& title, const QString& start) override {
    hooks_.messages.push_back("folder: " + title);
    if (!start.isEmpty()) hooks_.messages.push_back("folder starts in: " + start);
    // A missing or null "folder" answer behaves like a cancelled dialog.
    QJsonValue v = hooks_.answers.value("folder");
    if (!v.isString()) return std::nullopt;
    return v.toString();
  }
  void message(QWidget*, const QString&, const QString& text) override {
    hooks_.messages.push_back("alert: " + text);
  }
  bool ask(QWidget*, const QString&, const QString& text) override {
    hooks_.messages.push_back("ask: " + text);
    // When no "ask" answer is set, the question is refused.
    return hooks_.answers.value("ask").toBool(false);
  }

 private:
  TestHooks& hooks_;
};

// A submenu becomes an object with its title and nested items, and any other action becomes an
// object with id, text, shortcut and enabled state, so the tree keeps the menu's order and depth.
QJsonArray actions_of(const QList<QAction*>& actions) {
  QJsonArray out;
  for (QAction* a : actions) {
    if (a->menu()) {
      out.push_back(
          QJsonObject{{"title", a->menu()->title()}, {"items", actions_of(a->menu()->actions())}});
    } else {
      out.push_back(QJsonObject{{"id", a->objectName()},
                                {"text", a->text()},
                                {"shortcut", a->shortcut().toString(QKeySequence::PortableText)},
                                {"enabled", a->isEnabled()}});
    }
  }
  return out;
}

// Searches depth first and returns the first leaf whose objectName matches; submenu entries are
// never matched themselves.
QAction* find_action(const QList<QAction*>& actions, const QString& id) {
  for (QAction* a : actions) {
    if (a->menu()) {
      if (QAction* found = find_action(a->menu()->actions(), id)) return found;
    } else if (a->objectName() == id) {
      return a;
    }
  }
  return nullptr;
}

}  // namespace

TestHooks::TestHooks(ShellApp& app, QObject* parent) : QObject(parent), app_(app) {}

QJsonObject TestHooks::state() const {
  QJsonObject s;
  auto* main = app_.main_window();
  s["mainVisible"] = main && main->isVisible();
  s["splashOpen"] = app_.splash() != nullptr;
  s["trayAvailable"] = QSystemTrayIcon::isSystemTrayAvailable();
  s["trayVisible"] = app_.tray() && app_.tray()->isVisible();
  // Only a menu bar that is a direct child of the main window counts, the same one `menu_actions`
  // searches.
  QMenuBar* bar =
      main ? main->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
  s["menu"] = bar ? actions_of(bar->actions()) : QJsonArray();
  // Counts menu bars at any depth, so a second bar shows up even though "menu" describes only the
  // direct one.
  s["menuBars"] = main ? static_cast<int>(main->findChildren<QMenuBar*>().size()) : 0;
  s["trayMenu"] = app_.tray() && app_.tray()->contextMenu()
                      ? actions_of(app_.tray()->contextMenu()->actions())
                      : QJsonArray();
  QJsonArray children;
  for (qint64 pid : app_.sidecars().running()) children.push_back(static_cast<double>(pid));
  s["children"] = children;
  s["opened"] = QJsonArray::fromStringList(opened);
  s["dialogs"] = QJsonArray::fromStringList(messages);
  return s;
}

bool TestHooks::trigger(const QString& id) {
  // The lookup is done now so that an unknown id is answered with false at once.
  if (!find_action(menu_actions(), id)) return false;
  // Late enough for this call's answer to reach the page before a "Quit" ends the process.
  // The action is looked up again when it fires: a page that boots meanwhile installs its
  // menu anew, which deletes the actions found now.
  QTimer::singleShot(100, this, [this, id] {
    if (QAction* action = find_action(menu_actions(), id)) action->trigger();
  });
  return true;
}

QList<QAction*> TestHooks::menu_actions() const {
  QList<QAction*> actions;
  if (auto* main = app_.main_window()) {
    if (QMenuBar* bar = main->findChild<QMenuBar*>(QString(), Qt::FindDirectChildrenOnly))
      actions += bar->actions();
  }
  if (app_.tray() && app_.tray()->contextMenu()) actions += app_.tray()->contextMenu()->actions();
  return actions;
}

void TestHooks::closeMain() {
  // A zero delay still defers the close to the event loop, so the call's answer is sent before the
  // window closes.
  QTimer::singleShot(0, this, [this] {
    if (auto* main = app_.main_window()) main->close();
  });
}

void TestHooks::setAnswers(const QJsonObject& a) { answers = a; }

void install_test_hooks(ShellApp& app) {
  // The hooks are children of the app, and the recorders keep references to them, so the hooks
  // must live as long as those recorders.
  auto* hooks = new TestHooks(app, &app);
  app.set_url_opener(std::make_unique<RecordingOpener>(*hooks));
  app.set_dialogs(std::make_unique<ScriptedDialogs>(*hooks));
  app.add_channel_object(QStringLiteral("lrTest"), hooks);
}

}  // namespace lr::shell
