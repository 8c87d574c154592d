/*
 * Dispatches page calls. handle() rejects arguments that are not a map, sends the method "invoke"
 * to invoke() for the shell's own commands, and looks up every other method in a static table of
 * facility handlers. Each handler reads its named arguments through an Args reader, which keeps
 * only the first error. It then calls the ShellHost and answers through Respond with an ok_reply
 * or error_reply object. Each path answers once and directly, except app_ready, which answers from
 * the host's callback.
 */
#include "commands.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <map>

#include "config.h"

namespace lr::shell {

QJsonObject ok_reply(const QJsonValue& value) {
  return QJsonObject{{"ok", true}, {"value", value}};
}
QJsonObject error_reply(const QString& error) {
  return QJsonObject{{"ok", false}, {"error", error}};
}

bool opener_accepts(const QString& url) {
  for (const char* prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.startsWith(QLatin1String(prefix), Qt::CaseInsensitive)) return true;
  }
  return false;
}

namespace {

// Describes a JSON value's kind for error texts; a boolean also shows its value, so false gives
// "boolean `false`".
QString kind_of(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null:
      return QStringLiteral("null");
    case QJsonValue::Bool:
      return QStringLiteral("boolean `") + (v.toBool() ? "true" : "false") + "`";
    case QJsonValue::Double:
      return QStringLiteral("number");
    case QJsonValue::String:
      return QStringLiteral("string");
    case QJsonValue::Array:
      return QStringLiteral("sequence");
    case QJsonValue::Object:
      return QStringLiteral("map");
    default:
      return QStringLiteral("undefined");
  }
}

// Reads named arguments of one call and collects the first error in the form
// "invalid args `key` for command `name`: …".
class Args {
 public:
  Args(QString what, const QJsonObject& obj) : what_(std::move(what)), obj_(obj) {}

  std::optional<QString> string(const char* key) {
    auto v = get(key, "a string");
    if (!v) return std::nullopt;
    if (!v->isString()) return wrong(key, *v, "a string");
    return v->toString();
  }
  // Absent or null reads as empty.
  std::optional<QString> optional_string(const char* key) {
    QJsonValue v = obj_.value(QLatin1String(key));
    // An earlier error still wins here, so a missing optional key never replaces it; otherwise an
    // absent or null value becomes an empty string.
    if (v.isUndefined() || v.isNull()) return failed() ? std::nullopt : std::optional(QString());
    return string(key);
  }
  std::optional<bool> boolean(const char* key, std::optional<bool> fallback = std::nullopt) {
    // With a fallback, an absent key yields the fallback without reading or recording anything. A
    // key that is present but null still goes through the type check and fails as "null".
    if (fallback && !obj_.contains(QLatin1String(key))) return fallback;
    auto v = get(key, "a boolean");
    if (!v) return std::nullopt;
    if (!v->isBool()) return wrong_t<bool>(key, *v, "a boolean");
    return v->toBool();
  }
  std::optional<qint64> integer(const char* key) {
    auto v = get(key, "an integer");
    if (!v) return std::nullopt;
    double d = v->toDouble();
    // JSON numbers arrive as doubles, and the round trip through qint64 rejects fractions: 3.5
    // becomes 3, 3.0 differs from 3.5, so the read fails. A non-number fails the isDouble test
    // first.
    if (!v->isDouble() || d != static_cast<double>(static_cast<qint64>(d)))
      return wrong_t<qint64>(key, *v, "an integer");
    return static_cast<qint64>(d);
  }
  std::optional<QStringList> strings(const char* key) {
    auto v = get(key, "a sequence of strings");
    if (!v) return std::nullopt;
    if (!v->isArray()) return wrong_t<QStringList>(key, *v, "a sequence of strings");
    QStringList out;
    for (const auto& item : v->toArray()) {
      // One element that is not a string fails the whole list, and the error names that element's
      // kind; ["a", 1] reports "number".
      if (!item.isString()) return wrong_t<QStringList>(key, item, "a string");
      out.push_back(item.toString());
    }
    return out;
  }
  std::optional<QJsonValue> any(const char* key) {
    // Never fails and never records an error: an absent key reads as null, and a present value,
    // null included, is returned as it is.
    return obj_.contains(QLatin1String(key)) ? std::optional(obj_.value(QLatin1String(key)))
                                             : QJsonValue(QJsonValue::Null);
  }

  bool failed() const { return !error_.isEmpty(); }
  const QString& error() const { return error_; }

 private:
  std::optional<QJsonValue> get(const char* key, const char*) {
    // Once an error is recorded, every later read returns empty without looking at the object, so
    // error() keeps the first one. A present null is returned and left to the caller's type check.
    if (failed()) return std::nullopt;
    QJsonValue v = obj_.value(QLatin1String(key));
    if (v.isUndefined()) {
      // Gives, for example, the prefix followed by "command fs.stat missing required key path".
      error_ = prefix(key) + "command " + what_ + " missing required key " + key;
      return std::nullopt;
    }
    return v;
  }
  std::optional<QString> wrong(const char* key, const QJsonValue& v, const char* expected) {
    return wrong_t<QString>(key, v, expected);
  }
  template <typename T>
  std::optional<T> wrong_t(const char* key, const QJsonValue& v, const char* expected) {
    // For fs.stat given path 5 this reads "invalid args `path` for command `fs.stat`: invalid
    // type: number, expected a string".
    error_ = prefix(key) + "invalid type: " + kind_of(v) + ", expected " + expected;
    return std::nullopt;
  }
  QString prefix(const char* key) const {
    return QStringLiteral("invalid args `") + key + "` for command `" + what_ + "`: ";
  }

  // The method or command name, used in every error prefix.
  QString what_;
  QJsonObject obj_;
  QString error_;
};

QJsonObject stat_json(const FsStat& s) {
  // The size goes out as a double, the number type of a JSON value; mtimeMs is already in
  // milliseconds.
  return QJsonObject{{"isFile", s.is_file},
                     {"isDirectory", s.is_directory},
                     {"isSymlink", s.is_symlink},
                     {"size", static_cast<double>(s.size)},
                     {"mtimeMs", s.mtime_ms}};
}

std::optional<QByteArray> decode_base64(const QString& text) {
  // AbortOnBase64DecodingErrors makes a stray character fail the whole decode instead of being
  // skipped, so the caller answers "data is not base64".
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!r) return std::nullopt;
  return *r;
}

using Handler = std::function<void(ShellHost&, const QString& window, Args&, const Respond&)>;

// Each handler reads its arguments first; the surface answers an argument error before any
// effect takes place.
const std::map<QString, Handler>& facilities() {
  // Built once, on first call; handle() looks methods up by their exact name, so an unlisted or
  // differently cased name is answered "not permitted".
  static const std::map<QString, Handler> table = {
      {"process.spawn",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto program = a.string("program");
         auto args = a.strings("args");
         if (a.failed()) return r(error_reply(a.error()));
         // The configuration permits exactly one spawn: the backend sidecar, no arguments.
         if (!args->isEmpty()) return r(error_reply("sidecar arguments not permitted"));
         auto s = h.spawn_sidecar(*program, *args);
         if (!s.error.isEmpty()) return r(error_reply(s.error));
         // The pid goes out as a double, the JSON number type.
         r(ok_reply(QJsonObject{{"pid", static_cast<double>(s.pid)}}));
       }},
      {"process.kill",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto pid = a.integer("pid");
         if (a.failed()) return r(error_reply(a.error()));
         // False from the host means there is no such child; the reply names the pid.
         if (!h.kill_child(*pid))
           return r(error_reply("no child process with pid " + QString::number(*pid)));
         r(ok_reply());
       }},
      {"process.run",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto name = a.string("name");
         if (a.failed()) return r(error_reply(a.error()));
         // Only the configured kill command name is accepted; it runs kill_backend_tree and always
         // reports exit code 0.
         if (*name != QLatin1String(config::kKillCommandName))
           return r(error_reply("command not permitted: " + *name));
         h.kill_backend_tree();
         r(ok_reply(QJsonObject{{"code", 0}}));
       }},
      {"shell.open",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto url = a.string("url");
         if (a.failed()) return r(error_reply(a.error()));
         if (!opener_accepts(*url)) return r(error_reply("address not permitted: " + *url));
         if (!h.open_url(*url)) return r(error_reply("could not open " + *url));
         r(ok_reply());
       }},
      {"dialog.folder",
       [](ShellHost& h, const QString& w, Args& a, const Respond& r) {
         auto title = a.string("title");
         // defaultPath may be absent or null, in which case it is read as an empty start folder.
         auto start = a.optional_string("defaultPath");
         if (a.failed()) return r(error_reply(a.error()));
         auto picked = h.pick_folder(w, *title, *start);
         // When the host returns no folder, the answer is null.
         r(ok_reply(picked ? QJsonValue(*picked) : QJsonValue(QJsonValue::Null)));
       }},
      {"dialog.message",
       [](ShellHost& h, const QString& w, Args& a, const Respond& r) {
         auto message = a.string("message");
         auto title = a.string("title");
         if (a.failed()) return r(error_reply(a.error()));
         h.message(w, *title, *message);
         r(ok_reply());
       }},
      {"dialog.ask",
       [](ShellHost& h, const QString& w, Args& a, const Respond& r) {
         auto message = a.string("message");
         auto title = a.string("title");
         if (a.failed()) return r(error_reply(a.error()));
         // The host's yes or no becomes a JSON boolean.
         r(ok_reply(h.ask(w, *title, *message)));
       }},
      {"fs.mkdir",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         // recursive defaults to true when absent, so missing parent folders are created unless
         // the page says otherwise.
         auto recursive = a.boolean("recursive", true);
         if (a.failed()) return r(error_reply(a.error()));
         if (auto err = h.fs_scope().make_dir(path->toStdString(), *recursive))
           return r(error_reply(QString::fromStdString(*err)));
         r(ok_reply());
       }},
      {"fs.stat",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         if (a.failed()) return r(error_reply(a.error()));
         auto s = h.fs_scope().stat(path->toStdString());
         if (!s.value) return r(error_reply(QString::fromStdString(s.error)));
         // Three outcomes: an error reply, null when nothing exists at the path, or the stat
         // object.
         r(ok_reply(*s.value ? QJsonValue(stat_json(**s.value)) : QJsonValue(QJsonValue::Null)));
       }},
      {"fs.readDir",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         if (a.failed()) return r(error_reply(a.error()));
         auto entries = h.fs_scope().read_dir(path->toStdString());
         if (!entries.value) return r(error_reply(QString::fromStdString(entries.error)));
         QJsonArray out;
         for (const auto& e : *entries.value) {
           // Entries carry only a name and the kind flags, with no size or time.
           out.push_back(QJsonObject{{"name", QString::fromStdString(e.name)},
                                     {"isFile", e.is_file},
                                     {"isDirectory", e.is_directory},
                                     {"isSymlink", e.is_symlink}});
         }
         r(ok_reply(out));
       }},
      {"fs.writeFile",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         auto data = a.string("data");
         if (a.failed()) return r(error_reply(a.error()));
         // The data is decoded before the file is opened, so text that is not base64 leaves the
         // path untouched.
         auto bytes = decode_base64(*data);
         if (!bytes) return r(error_reply("data is not base64"));
         if (auto err = h.fs_scope().write_file(path->toStdString(),
                                                std::string_view(bytes->data(), bytes->size()))) {
           return r(error_reply(QString::fromStdString(*err)));
         }
         r(ok_reply());
       }},
      {"fs.open",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         if (a.failed()) return r(error_reply(a.error()));
         auto handle = h.fs_scope().open_write(path->toStdString());
         if (!handle.value) return r(error_reply(QString::fromStdString(handle.error)));
         // The handle is FsScope's own number, not a file descriptor; fs.write and fs.close take
         // it back.
         r(ok_reply(QJsonObject{{"handle", *handle.value}}));
       }},
      {"fs.write",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto handle = a.integer("handle");
         auto data = a.string("data");
         if (a.failed()) return r(error_reply(a.error()));
         auto bytes = decode_base64(*data);
         if (!bytes) return r(error_reply("data is not base64"));
         if (auto err = h.fs_scope().write(static_cast<int>(*handle),
                                           std::string_view(bytes->data(), bytes->size()))) {
           return r(error_reply(QString::fromStdString(*err)));
         }
         r(ok_reply());
       }},
      {"fs.close",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto handle = a.integer("handle");
         if (a.failed()) return r(error_reply(a.error()));
         if (auto err = h.fs_scope().close(static_cast<int>(*handle)))
           return r(error_reply(QString::fromStdString(*err)));
         r(ok_reply());
       }},
      {"path.join",
       [](ShellHost&, const QString&, Args& a, const Respond& r) {
         auto parts = a.strings("parts");
         if (a.failed()) return r(error_reply(a.error()));
         QString joined;
         for (const auto& p : *parts) {
           // Empty parts are skipped and an absolute part restarts the result:
           // ["/a","b","","/c","d"] gives /a, then /a/b, then /c, then /c/d.
           if (p.isEmpty()) continue;
           joined = (joined.isEmpty() || QDir::isAbsolutePath(p)) ? p : QDir(joined).filePath(p);
         }
         r(ok_reply(joined));
       }},
      {"path.dirname",
       [](ShellHost&, const QString&, Args& a, const Respond& r) {
         auto path = a.string("path");
         if (a.failed()) return r(error_reply(a.error()));
         QString p = *path;
         while (p.size() > 1 && p.endsWith('/')) p.chop(1);
         r(ok_reply(QFileInfo(p).path()));
       }},
      {"event.emit",
       [](ShellHost& h, const QString&, Args& a, const Respond& r) {
         auto name = a.string("event");
         // An absent payload is emitted as null.
         auto payload = a.any("payload");
         if (a.failed()) return r(error_reply(a.error()));
         h.emit_event(*name, *payload);
         r(ok_reply());
       }},
      {"window.show",
       [](ShellHost& h, const QString& w, Args&, const Respond& r) {
         // Window calls ignore their arguments and act on the window the call came from.
         h.show_window(w);
         r(ok_reply());
       }},
      {"window.focus",
       [](ShellHost& h, const QString& w, Args&, const Respond& r) {
         h.focus_window(w);
         r(ok_reply());
       }},
      {"window.devtools",
       [](ShellHost& h, const QString& w, Args&, const Respond& r) {
         h.open_devtools(w);
         r(ok_reply());
       }},
      {"app.version", [](ShellHost&, const QString&, Args&,
                         const Respond& r) { r(ok_reply(QString::fromLatin1(config::kVersion))); }},
  };
  return table;
}

}  // namespace

void CommandSurface::handle(const QString& window, const QString& method, const QJsonValue& args,
                            const Respond& respond) {
  // Null or absent arguments pass this check and become an empty map, so a call without arguments
  // reaches its handler and fails there only on required keys.
  if (!args.isObject() && !args.isNull() && !args.isUndefined()) {
    return respond(
        error_reply("invalid args for " + method + ": expected a map, found " + kind_of(args)));
  }
  QJsonObject obj = args.toObject();
  // The method "invoke" carries {cmd, args} itself, so the whole map is passed on instead of being
  // read through Args.
  if (method == QLatin1String("invoke")) return invoke(obj, respond);
  auto it = facilities().find(method);
  // A method that is not in the table is refused before any handler runs.
  if (it == facilities().end()) return respond(error_reply("not permitted: " + method));
  // The method name becomes the Args label, so errors read "… for command `fs.stat`: …".
  Args a(method, obj);
  it->second(host_, window, a, respond);
}

void CommandSurface::invoke(const QJsonObject& call, const Respond& respond) {
  QJsonValue cmd_v = call.value(QLatin1String("cmd"));
  // cmd must be a string and args, when present, a map; both are checked before any branch runs.
  if (!cmd_v.isString()) return respond(error_reply("invalid command name"));
  QString cmd = cmd_v.toString();
  QJsonValue args_v = call.value(QLatin1String("args"));
  if (!args_v.isObject() && !args_v.isUndefined() && !args_v.isNull()) {
    return respond(error_reply("invalid args for command `" + cmd + "`: expected a map, found " +
                               kind_of(args_v)));
  }
  Args a(cmd, args_v.toObject());
  if (cmd == QLatin1String("app_ready")) {
    // respond is captured by value because the host may answer after handle() has returned, when
    // the caller's reference may no longer be valid.
    host_.app_ready(
        [respond](std::optional<QString> err) { respond(err ? error_reply(*err) : ok_reply()); });
  } else if (cmd == QLatin1String("install_menu_now")) {
    auto err = host_.install_menu();
    respond(err ? error_reply(*err) : ok_reply());
  } else if (cmd == QLatin1String("allow_restore_base")) {
    auto dir = a.string("dir");
    if (a.failed()) return respond(error_reply(a.error()));
    // A successful allow admits dir and everything below it to the fs calls for the rest of the
    // run; a failure is prefixed with "fs_scope allow failed:".
    if (auto err = host_.fs_scope().allow(dir->toStdString())) {
      return respond(error_reply("fs_scope allow failed: " + QString::fromStdString(*err)));
    }
    respond(ok_reply());
  } else if (cmd == QLatin1String("lr_debug_log")) {
    auto line = a.string("line");
    if (a.failed()) return respond(error_reply(a.error()));
    host_.debug_line(*line);
    respond(ok_reply());
  } else if (cmd == QLatin1String("kill_backend_tree")) {
    host_.kill_backend_tree();
    respond(ok_reply());
  } else if (cmd == QLatin1String("clear_backend_pid")) {
    // Answers ok without calling the host.
    respond(ok_reply());
  } else {
    // Unknown names get "command X not found", unlike the facility table's "not permitted".
    respond(error_reply("command " + cmd + " not found"));
  }
}

}  // namespace lr::shell
