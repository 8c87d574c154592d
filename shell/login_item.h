// The login item: Lumarest starts with the user's session, in the background ("-m").
// macOS: a per-user launch agent loaded with launchctl. Linux: an XDG autostart entry.
// Both write their file at every start; errors are reported, never fatal.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity.h"

namespace lr::shell {

// Runs a program found through the search path and waits for it.
class CommandRunner {
 public:
  struct Result {
    bool started = false;
    int exit_status = 0;  // meaningful when started
    std::string error;    // the system error when it could not be started
  };
  virtual ~CommandRunner() = default;
  virtual Result run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// posix_spawnp + waitpid; the child shares our standard streams.
std::unique_ptr<CommandRunner> make_process_runner();

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Writes the entry (and loads it where the platform wants that); the error text on failure.
  virtual std::optional<std::string> ensure() = 0;
  // The line prefix under which a failure is reported on standard error.
  virtual std::string failure_prefix() const = 0;
};

// ~/Library/LaunchAgents/com.brissendel.lumarest.app.plist + "launchctl load -w <path>".
class MacLaunchAgent : public LoginItem {
 public:
  MacLaunchAgent(EnvLookup env, CommandRunner& runner) : env_(std::move(env)), runner_(runner) {}
  std::optional<std::string> ensure() override;
  std::string failure_prefix() const override { return "[lr-mac] ensure_launch_agents failed: "; }

  static std::string plist();
  static constexpr const char* kFileName = "com.brissendel.lumarest.app.plist";

 private:
  EnvLookup env_;
  CommandRunner& runner_;
};

// $XDG_CONFIG_HOME/autostart/lumarest-app.desktop (default ~/.config/autostart) starting
// `program` with "-m".
class XdgAutostart : public LoginItem {
 public:
  XdgAutostart(EnvLookup env, std::filesystem::path program)
      : env_(std::move(env)), program_(std::move(program)) {}
  std::optional<std::string> ensure() override;
  std::string failure_prefix() const override { return "[lr-autostart] ensure_autostart failed: "; }

  static std::string desktop_entry(const std::filesystem::path& program);
  static constexpr const char* kFileName = "lumarest-app.desktop";

 private:
  EnvLookup env_;
  std::filesystem::path program_;
};

// Runs the login item and reports a failure as one line on standard error.
void register_login_item(LoginItem& item);

}  // namespace lr::shell
