/*
 * Drives the command surface through a fake host and compares each reply, serialized compactly,
 * with an exact JSON text. The fake records every effect the surface asks for, such as printed
 * lines, opened addresses, spawned programs, kills and emitted events. It answers with fixed
 * values such as pid 1234, so tests can check both the reply and that a refused request caused no
 * effect. Commands reach the surface either as a named method or wrapped in an invoke call
 * carrying cmd and args. Each table case builds a fresh host, so effects never carry over between
 * cases.
 */
#include "commands.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace lr::shell;

namespace {

// Records calls instead of acting; the optional error fields let a test make app_ready or
// install_menu fail with a chosen message.
class FakeHost : public ShellHost {
 public:
  std::optional<QString> menu_error;
  std::optional<QString> ready_error;
  int menus = 0, kills = 0, ready = 0;
  QStringList lines, opened, events;
  QList<QPair<QString, QStringList>> spawned;
  // A real scope, so allow_restore_base and the fs.* methods share its state within one host.
  FsScope fs;

  void app_ready(std::function<void(std::optional<QString>)> done) override {
    ++ready;
    done(ready_error);
  }
  std::optional<QString> install_menu() override {
    ++menus;
    return menu_error;
  }
  FsScope& fs_scope() override { return fs; }
  void debug_line(const QString& line) override { lines << line; }
  void kill_backend_tree() override { ++kills; }
  Spawned spawn_sidecar(const QString& name, const QStringList& args) override {
    spawned.push_back({name, args});
    // Every spawn reports pid 1234, which is also the only pid kill_child accepts, so a kill
    // succeeds only for the process this fake started.
    return {1234, {}};
  }
  bool kill_child(qint64 pid) override { return pid == 1234; }
  bool open_url(const QString& url) override {
    opened << url;
    return true;
  }
  std::optional<QString> pick_folder(const QString&, const QString&, const QString& start) override {
    // The answer depends on the start folder so tests can see whether defaultPath reached the
    // host: an empty start gives /picked, and /x gives /x/picked.
    return start.isEmpty() ? QStringLiteral("/picked") : start + "/picked";
  }
  void message(const QString&, const QString&, const QString& text) override {
    lines << "alert:" + text;
  }
  bool ask(const QString&, const QString&, const QString&) override { return true; }
  void emit_event(const QString& name, const QJsonValue& payload) override {
    // Each event is logged as name=[payload]; wrapping the payload in an array makes a missing
    // payload show as null instead of vanishing.
    events << name + "=" +
                  QString::fromUtf8(
                      QJsonDocument(QJsonArray{payload}).toJson(QJsonDocument::Compact));
  }
  void show_window(const QString&) override {}
  void focus_window(const QString&) override {}
  void open_devtools(const QString&) override {}
};

QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

// Sends one request as window main and returns the reply; the reply must arrive before handle
// returns, and the count check fails the test if it answers zero times or more than once.
QJsonObject run(FakeHost& host, const QString& method, const QJsonValue& args) {
  CommandSurface surface(host);
  QJsonObject answer;
  int answers = 0;
  surface.handle("main", method, args, [&](const QJsonObject& r) {
    answer = r;
    ++answers;
  });
  EXPECT_EQ(answers, 1) << method.toStdString();
  return answer;
}

QJsonObject invoke(FakeHost& host, const char* cmd, const QJsonValue& args) {
  // Puts the command name under cmd and its arguments under args, the shape the invoke method
  // reads.
  return run(host, "invoke", QJsonObject{{"cmd", cmd}, {"args", args}});
}

std::string text(const QJsonObject& o) {
  // QJsonObject keeps its keys sorted, which is why every expected text lists error before ok.
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

TEST(Commands, OwnCommandsAnswerAndCheckTheirArguments) {
  struct Case {
    const char* name;
    const char* cmd;
    const char* args;
    const char* reply;
  };
  // Argument errors name the key, the command and the JSON type found, so a missing key, a number
  // and a boolean each give a different message.
  const Case cases[] = {
      {"debug line", "lr_debug_log", R"({"line":"x"})", R"({"ok":true,"value":null})"},
      {"debug line missing", "lr_debug_log", "{}",
       R"({"error":"invalid args `line` for command `lr_debug_log`: command lr_debug_log missing required key line","ok":false})"},
      {"debug line number", "lr_debug_log", R"({"line":5})",
       R"({"error":"invalid args `line` for command `lr_debug_log`: invalid type: number, expected a string","ok":false})"},
      {"allow relative", "allow_restore_base", R"({"dir":"photos"})",
       R"({"error":"fs_scope allow failed: path is not absolute: photos","ok":false})"},
      {"allow missing", "allow_restore_base", "{}",
       R"({"error":"invalid args `dir` for command `allow_restore_base`: command allow_restore_base missing required key dir","ok":false})"},
      {"allow bool", "allow_restore_base", R"({"dir":true})",
       R"({"error":"invalid args `dir` for command `allow_restore_base`: invalid type: boolean `true`, expected a string","ok":false})"},
      {"allow absolute", "allow_restore_base", R"({"dir":"/tmp/lr-restore-target"})",
       R"({"ok":true,"value":null})"},
      {"clear pid", "clear_backend_pid", "{}", R"({"ok":true,"value":null})"},
      {"unknown", "rm_rf", "{}", R"({"error":"command rm_rf not found","ok":false})"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(text(invoke(host, c.cmd, obj(c.args))), c.reply) << c.name;
    // Only a successful lr_debug_log should print, and its one line is the x from the first case;
    // every other case must leave the list empty.
    bool printed = std::string(c.cmd) == "lr_debug_log" &&
                   std::string(c.reply).find("true") != std::string::npos;
    EXPECT_EQ(host.lines, printed ? QStringList{"x"} : QStringList{}) << c.name;
  }
}

TEST(Commands, AllowRestoreBaseOpensTheFolderToTheFileSystemCalls) {
  FakeHost host;
  // The same path is refused before allow_restore_base and accepted after it, which shows the
  // command widens the scope that fs.stat checks.
  EXPECT_EQ(text(run(host, "fs.stat", QJsonObject{{"path", "/tmp/lr-never"}})),
            R"({"error":"path not allowed: /tmp/lr-never","ok":false})");
  invoke(host, "allow_restore_base", QJsonObject{{"dir", "/tmp/lr-never"}});
  EXPECT_EQ(text(run(host, "fs.stat", QJsonObject{{"path", "/tmp/lr-never"}})),
            R"({"ok":true,"value":null})");
}

TEST(Commands, AppReadyAndMenuPassTheirErrorsThrough) {
  FakeHost host;
  host.ready_error = "menu broke";
  // app_ready reports its result through a callback, and the reply carries that error text
  // unchanged.
  EXPECT_EQ(text(invoke(host, "app_ready", QJsonObject{})), R"({"error":"menu broke","ok":false})");
  host.menu_error = "no menu bar";
  EXPECT_EQ(text(invoke(host, "install_menu_now", QJsonValue())),
            R"({"error":"no menu bar","ok":false})");
  host.menu_error.reset();
  EXPECT_EQ(text(invoke(host, "install_menu_now", QJsonValue())), R"({"ok":true,"value":null})");
  // Both install_menu_now calls reached the host, including the failing one.
  EXPECT_EQ(host.menus, 2);
  EXPECT_EQ(text(invoke(host, "kill_backend_tree", QJsonObject{})), R"({"ok":true,"value":null})");
  EXPECT_EQ(host.kills, 1);
}

TEST(Commands, FacilitiesOnlyDoWhatThePagesArePermitted) {
  struct Case {
    const char* name;
    const char* method;
    const char* args;
    const char* reply;
  };
  // Each facility is narrowed: spawn takes no arguments, kill accepts only a pid the host started,
  // run accepts only the named kill, and open accepts https and mailto but refuses file and
  // javascript addresses.
  const Case cases[] = {
      {"spawn sidecar", "process.spawn", R"({"program":"bin/lumarest-backend","args":[]})",
       R"({"ok":true,"value":{"pid":1234}})"},
      {"spawn with arguments", "process.spawn",
       R"({"program":"bin/lumarest-backend","args":["--port","1"]})",
       R"({"error":"sidecar arguments not permitted","ok":false})"},
      {"spawn args not strings", "process.spawn",
       R"({"program":"bin/lumarest-backend","args":[1]})",
       R"({"error":"invalid args `args` for command `process.spawn`: invalid type: number, expected a string","ok":false})"},
      {"kill ours", "process.kill", R"({"pid":1234})", R"({"ok":true,"value":null})"},
      {"kill a stranger", "process.kill", R"({"pid":1})",
       R"({"error":"no child process with pid 1","ok":false})"},
      {"kill fractional pid", "process.kill", R"({"pid":1.5})",
       R"({"error":"invalid args `pid` for command `process.kill`: invalid type: number, expected an integer","ok":false})"},
      {"named kill", "process.run", R"({"name":"pkill_backend"})",
       R"({"ok":true,"value":{"code":0}})"},
      {"other program", "process.run", R"({"name":"/bin/sh"})",
       R"({"error":"command not permitted: /bin/sh","ok":false})"},
      {"open https", "shell.open", R"({"url":"https://lumarest.app/"})",
       R"({"ok":true,"value":null})"},
      {"open mailto", "shell.open", R"({"url":"mailto:help@lumarest.app"})",
       R"({"ok":true,"value":null})"},
      {"open file", "shell.open", R"({"url":"file:///etc/passwd"})",
       R"({"error":"address not permitted: file:///etc/passwd","ok":false})"},
      {"open javascript", "shell.open", R"({"url":"javascript:void 0"})",
       R"({"error":"address not permitted: javascript:void 0","ok":false})"},
      {"join", "path.join", R"({"parts":["/restore","2024","a.jpg"]})",
       R"({"ok":true,"value":"/restore/2024/a.jpg"})"},
      {"join absolute part", "path.join", R"({"parts":["/restore","/etc"]})",
       R"({"ok":true,"value":"/etc"})"},
      {"dirname", "path.dirname", R"({"path":"/restore/2024/a.jpg"})",
       R"({"ok":true,"value":"/restore/2024"})"},
      {"dirname trailing slash", "path.dirname", R"({"path":"/restore/2024/"})",
       R"({"ok":true,"value":"/restore"})"},
      {"version", "app.version", "{}", R"({"ok":true,"value":"1.0.1"})"},
      {"folder picker", "dialog.folder", R"({"title":"Restore to"})",
       R"({"ok":true,"value":"/picked"})"},
      {"folder picker from a folder", "dialog.folder", R"({"title":"Select","defaultPath":"/home/ana"})",
       R"({"ok":true,"value":"/home/ana/picked"})"},
      {"folder picker from nowhere", "dialog.folder", R"({"title":"Select","defaultPath":null})",
       R"({"ok":true,"value":"/picked"})"},
      {"folder picker from a number", "dialog.folder", R"({"title":"Select","defaultPath":5})",
       R"({"error":"invalid args `defaultPath` for command `dialog.folder`: invalid type: number, expected a string","ok":false})"},
      {"confirm", "dialog.ask", R"({"message":"Sure?","title":"Lumarest"})",
       R"({"ok":true,"value":true})"},
      {"not a facility", "fs.remove", R"({"path":"/"})",
       R"({"error":"not permitted: fs.remove","ok":false})"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(text(run(host, c.method, obj(c.args))), c.reply) << c.name;
    // Cases named open* also check that the host opened an address exactly when the reply
    // succeeded, and never on refusal.
    if (std::string(c.name).rfind("open", 0) == 0) {
      EXPECT_EQ(host.opened.size(), std::string(c.reply).find("true") != std::string::npos ? 1 : 0)
          << c.name;
    }
    // The named run is carried out through kill_backend_tree, counted by kills, and reports exit
    // code 0.
    if (std::string(c.name) == "named kill") {
      EXPECT_EQ(host.kills, 1);
    }
  }
}

TEST(Commands, ArgumentsThatAreNotAMapAreRefusedBeforeAnyEffect) {
  FakeHost host;
  // An argument that is not an object is refused by the surface before shell.open reaches the
  // host; the message names the JSON kind that was found.
  EXPECT_EQ(
      text(run(host, "shell.open", QJsonArray{"https://x"})),
      R"({"error":"invalid args for shell.open: expected a map, found sequence","ok":false})");
  EXPECT_EQ(
      text(run(host, "invoke", QJsonObject{{"cmd", "lr_debug_log"}, {"args", "x"}})),
      R"({"error":"invalid args for command `lr_debug_log`: expected a map, found string","ok":false})");
  // Neither refused call left a trace in the host.
  EXPECT_TRUE(host.opened.isEmpty());
  EXPECT_TRUE(host.lines.isEmpty());
}

TEST(Commands, EmitPassesThePayloadToEveryWindow) {
  FakeHost host;
  run(host, "event.emit", QJsonObject{{"event", "nav"}, {"payload", "queue"}});
  // No payload is given here, and it reaches the host as null.
  run(host, "event.emit", QJsonObject{{"event", "refresh"}});
  EXPECT_EQ(host.events, (QStringList{R"(nav=["queue"])", R"(refresh=[null])"}));
}
