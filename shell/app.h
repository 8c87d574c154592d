// The desktop application: windows "main" and "splash", the start-up hook, app_ready, the
// application and status-area menus, the single-instance channel, and stopping the sidecars
// on exit.
#pragma once

#include <QJsonValue>
#include <QList>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebEngineView>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "commands.h"
#include "fs_scope.h"
#include "platform.h"

class QLocalServer;
class QMenu;
class QSystemTrayIcon;
class QWebChannel;
class QWebEngineProfile;

namespace lr::shell {

class Bridge;
class SchemeHandler;
class Sidecars;

// The main window hides instead of closing while the application runs.
class MainWindow : public QMainWindow {
  Q_OBJECT
 public:
  using QMainWindow::QMainWindow;
  bool allow_close = false;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

class ShellApp : public QObject, public ShellHost {
  Q_OBJECT
 public:
  ShellApp(std::unique_ptr<UrlOpener> opener, std::unique_ptr<Dialogs> dialogs,
           QObject* parent = nullptr);
  ~ShellApp() override;

  // Builds the main window from the configuration and runs the start-up hook. The error
  // text when start-up cannot go on.
  std::optional<QString> start();

  // Objects added to every page's channel (test builds add their hook here); call before start().
  void add_channel_object(const QString& name, QObject* object);

  // Menu events, as if the item with this id had been chosen in either menu.
  void menu_event(const QString& id);
  // Shows the main window: un-minimised, raised, focused ("Open Lumarest", a second start).
  void reopen();
  // Stops the sidecars this shell started (the exit path runs it as well).
  void kill_backend_tree() override;

  MainWindow* main_window() const { return main_; }
  QWebEngineView* splash() const { return splash_; }
  QWebEngineView* main_view() const { return main_view_; }
  QSystemTrayIcon* tray() const { return tray_; }
  Sidecars& sidecars() { return *sidecars_; }
  void set_url_opener(std::unique_ptr<UrlOpener> opener) { opener_ = std::move(opener); }
  void set_dialogs(std::unique_ptr<Dialogs> dialogs) { dialogs_ = std::move(dialogs); }

  // ShellHost
  void app_ready(std::function<void(std::optional<QString>)> done) override;
  std::optional<QString> install_menu() override;
  FsScope& fs_scope() override { return fs_; }
  void debug_line(const QString& line) override;
  Spawned spawn_sidecar(const QString& name, const QStringList& args) override;
  bool kill_child(qint64 pid) override;
  bool open_url(const QString& url) override;
  std::optional<QString> pick_folder(const QString& window, const QString& title, const QString& start) override;
  void message(const QString& window, const QString& title, const QString& text) override;
  bool ask(const QString& window, const QString& title, const QString& text) override;
  void emit_event(const QString& name, const QJsonValue& payload) override;
  void show_window(const QString& window) override;
  void focus_window(const QString& window) override;
  void open_devtools(const QString& window) override;

  // Sends an event to one window's page only.
  void emit_to(const QString& window, const QString& name, const QJsonValue& payload);
  // Ends the application with status 0 after "app://quit" has been sent.
  void quit();

 private:
  QWebEngineView* make_view(const QString& label, QWidget* parent);
  QWidget* widget_for(const QString& label) const;
  void create_splash();
  std::optional<QString> build_tray();

  std::unique_ptr<UrlOpener> opener_;
  std::unique_ptr<Dialogs> dialogs_;
  std::unique_ptr<CommandSurface> surface_;
  FsScope fs_;
  Sidecars* sidecars_ = nullptr;
  QWebEngineProfile* profile_ = nullptr;
  SchemeHandler* scheme_ = nullptr;
  QPointer<MainWindow> main_;
  QPointer<QWebEngineView> main_view_;
  QPointer<QWebEngineView> splash_;
  QPointer<QWebEngineView> devtools_;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  std::map<QString, QPointer<Bridge>> bridges_;  // by window label
  QList<QPair<QString, QObject*>> extra_objects_;
};

// A running Lumarest for the same data folder answers on a local socket: a second start asks
// it to show its window and ends. Answers true when another instance took the request.
bool forward_to_running_instance(const QString& name, bool show);
// Listens for later starts; each one that asks shows the main window.
QLocalServer* listen_for_instances(const QString& name, ShellApp& app);
// The socket name for a data folder (one running shell per user data folder).
QString instance_channel_name(const QString& data_dir);

}  // namespace lr::shell
