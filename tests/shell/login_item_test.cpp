/*
 * Tests the two login-item writers and the process runner. MacLaunchAgent writes a launch-agent
 * plist under HOME and then runs launchctl load through an injected CommandRunner. XdgAutostart
 * writes a desktop entry under the XDG config folder, and make_process_runner runs real programs.
 * A fake runner records each call and returns a preset result, and env_of turns a map into the
 * environment lookup both writers take.
 */
#include "login_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace lr::shell;

namespace {

// A result for a program that started and exited with the given status.
CommandRunner::Result ran(int status) {
  CommandRunner::Result r;
  r.started = true;
  r.exit_status = status;
  return r;
}

// A result for a program that never started, carrying the system's error text.
CommandRunner::Result not_started(std::string error) {
  CommandRunner::Result r;
  r.started = false;
  r.error = std::move(error);
  return r;
}

class FakeRunner : public CommandRunner {
 public:
  // Defaults to a clean exit, so tests that do not set it see launchctl succeed.
  Result next = ran(0);
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
  Result run(const std::string& program, const std::vector<std::string>& args) override {
    calls.emplace_back(program, args);
    return next;
  }
};

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after the caller's map is gone.
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The exact text expected on disk, compared byte for byte, blank lines and the trailing newline
// included.
const char* kExpectedPlist =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>com.brissendel.lumarest.app</string>

  <key>ProgramArguments</key>
  <array>
    <string>/Applications/Lumarest.app/Contents/MacOS/lumarest-app</string>
  </array>

  <key>RunAtLoad</key>
  <true/>

  <key>ProcessType</key>
  <string>Foreground</string>
</dict>
</plist>
)";

}  // namespace

TEST(MacLaunchAgent, WritesThePlistAndLoadsItAtEveryStart) {
  TempDir home;
  FakeRunner runner;
  MacLaunchAgent agent(env_of({{"HOME", home.path.string()}}), runner);
  fs::path file = home.path / "Library" / "LaunchAgents" / "com.brissendel.lumarest.app.plist";
  // Running ensure twice checks that the plist is rewritten with the same text and that launchctl
  // load runs on every start, giving two recorded calls.
  for (int start = 0; start < 2; ++start) {
    EXPECT_EQ(agent.ensure(), std::nullopt);
    EXPECT_EQ(read(file), kExpectedPlist);
  }
  ASSERT_EQ(runner.calls.size(), 2u);
  for (const auto& [program, args] : runner.calls) {
    EXPECT_EQ(program, "launchctl");
    EXPECT_EQ(args, (std::vector<std::string>{"load", "-w", file.string()}));
  }
}

TEST(MacLaunchAgent, ErrorTexts) {
  TempDir home;
  fs::path agents = home.path / "Library" / "LaunchAgents";
  fs::path file = agents / "com.brissendel.lumarest.app.plist";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    CommandRunner::Result result;
    std::string want_prefix;
  };
  // Each error text is compared whole: a program that did not start quotes the plist path and the
  // system error, and a non-zero exit reports its status.
  const Case cases[] = {
      {"no HOME", {}, ran(0), "HOME not set"},
      {"launchctl missing",
       {{"HOME", home.path.string()}},
       not_started("No such file or directory (os error 2)"),
       "launchctl load \"" + file.string() + "\": No such file or directory (os error 2)"},
      {"launchctl fails",
       {{"HOME", home.path.string()}},
       ran(3),
       "launchctl load returned non-zero exit status: 3"},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.next = c.result;
    MacLaunchAgent agent(env_of(c.env), runner);
    auto err = agent.ensure();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(*err, c.want_prefix) << c.name;
  }
}

TEST(MacLaunchAgent, FolderThatCannotBeCreatedIsReported) {
  TempDir home;
  // A plain file named Library blocks creating the folder, so ensure reports the failed path and
  // launchctl is never called.
  std::ofstream(home.path / "Library") << "a file where the folder should be";
  FakeRunner runner;
  MacLaunchAgent agent(env_of({{"HOME", home.path.string()}}), runner);
  auto err = agent.ensure();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(
      err->rfind("create_dir_all(" + (home.path / "Library" / "LaunchAgents").string() + "): ", 0),
      0u)
      << *err;
  EXPECT_TRUE(runner.calls.empty());
}

TEST(LoginItem, FailureIsOneLineOnStandardError) {
  FakeRunner runner;
  // An empty environment makes ensure fail with HOME not set, and register_login_item must print
  // that as one prefixed line on standard error.
  MacLaunchAgent agent(env_of({}), runner);
  testing::internal::CaptureStderr();
  register_login_item(agent);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[lr-mac] ensure_launch_agents failed: HOME not set\n");
}

TEST(XdgAutostart, WritesADesktopEntryStartingTheProgramInTheBackground) {
  struct Case {
    const char* name;
    bool xdg_config_home;
    std::string program;
    std::string exec_line;
  };
  // The program path is wrapped in double quotes, with inner quotes and dollar signs escaped by a
  // backslash and percent signs doubled, so a /100%/ folder becomes /100%%/.
  const Case cases[] = {
      {"home config", false, "/opt/lumarest/lumarest-app",
       "Exec=\"/opt/lumarest/lumarest-app\" -m"},
      {"XDG_CONFIG_HOME", true, "/opt/lumarest/lumarest-app",
       "Exec=\"/opt/lumarest/lumarest-app\" -m"},
      {"quoting", false, "/opt/my \"apps\"/$x/100%/lumarest-app",
       "Exec=\"/opt/my \\\"apps\\\"/\\$x/100%%/lumarest-app\" -m"},
  };
  for (const auto& c : cases) {
    TempDir home;
    std::map<std::string, std::string> vars{{"HOME", home.path.string()}};
    fs::path config = home.path / ".config";
    if (c.xdg_config_home) {
      config = home.path / "xdg";
      vars["XDG_CONFIG_HOME"] = config.string();
    }
    XdgAutostart item(env_of(vars), c.program);
    EXPECT_EQ(item.ensure(), std::nullopt) << c.name;
    std::string entry = read(config / "autostart" / "lumarest-app.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << c.name;
    EXPECT_NE(entry.find("\n" + c.exec_line + "\n"), std::string::npos) << c.name << "\n" << entry;
    // A leftover .tmp file beside the entry fails the case, so the write must not leave one
    // behind.
    EXPECT_FALSE(fs::exists(config / "autostart" / "lumarest-app.desktop.tmp")) << c.name;
  }
}

TEST(XdgAutostart, RefusesAProgramPathThatWouldAddLines) {
  TempDir home;
  // A line break in the program path could add lines such as a second Exec key to the entry, so
  // ensure refuses it and writes no file.
  XdgAutostart item(env_of({{"HOME", home.path.string()}}), "/opt/x\nExec=/bin/evil");
  EXPECT_EQ(item.ensure(), std::optional<std::string>("program path holds a line break"));
  EXPECT_FALSE(fs::exists(home.path / ".config" / "autostart" / "lumarest-app.desktop"));
}

TEST(ProcessRunner, ReportsExitStatusAndMissingPrograms) {
  auto runner = make_process_runner();
  EXPECT_EQ(runner->run("sh", {"-c", "exit 7"}).exit_status, 7);
  EXPECT_EQ(runner->run("true", {}).exit_status, 0);
  // A program that cannot be found is reported as not started, with the system's error text in the
  // form shown.
  auto missing = runner->run("lumarest-no-such-program", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.error, "No such file or directory (os error 2)");
}
