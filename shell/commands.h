// Everything the pages may ask of the shell, in one table: the own commands (app_ready,
// install_menu_now, allow_restore_base, lr_debug_log, kill_backend_tree, clear_backend_pid)
// and the facilities (process, dialogs, file system, paths, events, window, application
// information). Nothing else is reachable from a page. Arguments are checked here; the host
// does the work.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "fs_scope.h"

namespace lr::shell {

// A call's answer: {"ok": true, "value": …} or {"ok": false, "error": "…"}.
using Respond = std::function<void(const QJsonObject&)>;
QJsonObject ok_reply(const QJsonValue& value = QJsonValue::Null);
QJsonObject error_reply(const QString& error);

// What the calls act on; the application implements it, tests pass a fake.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Answers (possibly later) nothing or the error text.
  virtual void app_ready(std::function<void(std::optional<QString>)> done) = 0;
  virtual std::optional<QString> install_menu() = 0;
  virtual FsScope& fs_scope() = 0;
  virtual void debug_line(const QString& line) = 0;
  virtual void kill_backend_tree() = 0;

  struct Spawned {
    qint64 pid = 0;
    QString error;
  };
  virtual Spawned spawn_sidecar(const QString& name, const QStringList& args) = 0;
  virtual bool kill_child(qint64 pid) = 0;
  // Opens an address in the system's handler; false when that failed.
  virtual bool open_url(const QString& url) = 0;

  virtual std::optional<QString> pick_folder(const QString& window, const QString& title, const QString& start) = 0;
  virtual void message(const QString& window, const QString& title, const QString& text) = 0;
  virtual bool ask(const QString& window, const QString& title, const QString& text) = 0;

  virtual void emit_event(const QString& name, const QJsonValue& payload) = 0;
  virtual void show_window(const QString& window) = 0;
  virtual void focus_window(const QString& window) = 0;
  virtual void open_devtools(const QString& window) = 0;
};

// Addresses the URL opener accepts: http, https, mailto and tel.
bool opener_accepts(const QString& url);

class CommandSurface {
 public:
  explicit CommandSurface(ShellHost& host) : host_(host) {}
  // Handles one call from the page in `window` ("main" or "splash"); `respond` is called
  // exactly once, maybe later.
  void handle(const QString& window, const QString& method, const QJsonValue& args,
              const Respond& respond);

 private:
  void invoke(const QJsonObject& args, const Respond& respond);
  ShellHost& host_;
};

}  // namespace lr::shell
