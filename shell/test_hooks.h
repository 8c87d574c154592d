// Compiled only into lumarest-app-testhooks: lets tests choose menu items, close the main
// window as a user would, read the windows' state, and replaces the URL opener and the
// dialogs with recorders. Reached from the page as window.__lrTest.
#pragma once

#include <QAction>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <memory>

namespace lr::shell {

class ShellApp;

class TestHooks : public QObject {
  Q_OBJECT
 public:
  explicit TestHooks(ShellApp& app, QObject* parent = nullptr);

  Q_INVOKABLE QJsonObject state() const;
  // Chooses the menu item with this id from the application or status-area menu, after the
  // call has answered; false when no such item is installed.
  Q_INVOKABLE bool trigger(const QString& id);
  Q_INVOKABLE void closeMain();
  // {"folder": "…" or null, "ask": true|false}
  Q_INVOKABLE void setAnswers(const QJsonObject& answers);

  QStringList opened;
  QStringList messages;
  QJsonObject answers;

 private:
  // Every action of the main window's menu bar and of the status-area menu.
  QList<QAction*> menu_actions() const;
  ShellApp& app_;
};

void install_test_hooks(ShellApp& app);

}  // namespace lr::shell
