/*
 * Installs the login item that starts Lumarest with the user's session. `MacLaunchAgent` writes
 * its property list and loads it through a `CommandRunner`, and `XdgAutostart` writes a desktop
 * entry through a temporary file. `ensure` returns an error text instead of throwing, and
 * `register_login_item` prints that text under the item's prefix. `ProcessRunner` is the real
 * runner and can be swapped out in tests.
 */
#include "login_item.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

// Passed to `posix_spawnp` so that launchctl inherits the shell's environment.
extern char** environ;

namespace lr::shell {

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " +
         std::to_string(err) + ")";
}

class ProcessRunner : public CommandRunner {
 public:
  Result run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // `posix_spawnp` returns its error number instead of setting errno, so `rc` itself is turned
    // into the text.
    int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return {.started = false, .error = errno_text(rc)};
    int status = 0;
    // A wait interrupted by a signal is retried; any other wait failure reports a started program
    // with status -1.
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return {.started = true, .exit_status = -1};
    }
    // A child killed by a signal reports 128 plus the signal number, so SIGTERM (15) gives 143 and
    // is never mistaken for success.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {.started = true, .exit_status = code};
  }
};

// Writes the whole content into a file created or truncated with 0666 before the mask.
std::optional<std::string> write_file(const std::filesystem::path& path,
                                      const std::string& content) {
  // O_CLOEXEC keeps the descriptor out of programs spawned later, such as launchctl.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "create(" + path.string() + "): " + errno_text(errno);
  size_t done = 0;
  // `write` may accept fewer bytes than asked for, so the loop resumes at `done` until everything
  // is written.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before `close`, which may overwrite it.
      int err = errno;
      ::close(fd);
      return "write(" + path.string() + "): " + errno_text(err);
    }
    done += static_cast<size_t>(n);
  }
  // A failing `close` can report a write error that showed up late, so it is not ignored.
  if (::close(fd) != 0) return "write(" + path.string() + "): " + errno_text(errno);
  return std::nullopt;
}

std::optional<std::string> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  // `create_directories` also creates missing parents, and succeeds without a change when the
  // folder already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return "create_dir_all(" + dir.string() + "): " + ec.message() + " (os error " +
           std::to_string(ec.value()) + ")";
  return std::nullopt;
}

}  // namespace

std::unique_ptr<CommandRunner> make_process_runner() { return std::make_unique<ProcessRunner>(); }

// The content is fixed: unlike the Linux entry, it does not depend on where this program was
// started from.
std::string MacLaunchAgent::plist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.brissendel.lumarest.app</string>\n"
         "\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>/Applications/Lumarest.app/Contents/MacOS/lumarest-app</string>\n"
         "  </array>\n"
         "\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "\n"
         "  <key>ProcessType</key>\n"
         "  <string>Foreground</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::optional<std::string> MacLaunchAgent::ensure() {
  auto home = env_("HOME");
  if (!home) return "HOME not set";
  std::filesystem::path dir = std::filesystem::path(*home) / "Library" / "LaunchAgents";
  if (!std::filesystem::is_directory(dir)) {
    if (auto err = make_dirs(dir)) return err;
  }
  std::filesystem::path file = dir / kFileName;
  // The file is rewritten at every start, so a changed or deleted agent is restored.
  if (auto err = write_file(file, plist())) return err;
  // "-w" loads the agent even if it had been marked disabled, and makes the load persist.
  auto r = runner_.run("launchctl", {"load", "-w", file.string()});
  if (!r.started) return "launchctl load \"" + file.string() + "\": " + r.error;
  if (r.exit_status != 0)
    return "launchctl load returned non-zero exit status: " + std::to_string(r.exit_status);
  return std::nullopt;
}

namespace {

// Desktop-entry quoting of one Exec argument: inside double quotes, escape " ` $ and \.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // '%' starts a field code in Exec, so it is doubled rather than escaped with a backslash.
    // Example: a"b% becomes "a\"b%%".
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string XdgAutostart::desktop_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lumarest\n"
         "Comment=Back up your picture folders\n"
         "Exec=" +
         exec_quote(program.string()) +
         " -m\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> XdgAutostart::ensure() {
  std::filesystem::path config;
  // Only an absolute XDG_CONFIG_HOME is used; an empty or relative value falls back to
  // HOME/.config.
  if (auto xdg = env_("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    config = *xdg;
  } else if (auto home = env_("HOME")) {
    config = std::filesystem::path(*home) / ".config";
  } else {
    return "HOME not set";
  }
  // A path with a line break would end the Exec line and add keys of its own.
  if (program_.string().find_first_of("\r\n") != std::string::npos)
    return "program path holds a line break";
  std::filesystem::path dir = config / "autostart";
  if (auto err = make_dirs(dir)) return err;
  std::filesystem::path file = dir / kFileName;
  // The entry is written beside the target and renamed over it, so a reader never sees a
  // half-written file.
  std::filesystem::path tmp = dir / (std::string(kFileName) + ".tmp");
  if (auto err = write_file(tmp, desktop_entry(program_))) return err;
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return "rename(" + file.string() + "): " + ec.message();
  }
  return std::nullopt;
}

void register_login_item(LoginItem& item) {
  if (auto err = item.ensure()) {
    // The text is built first and written in one piece, so the report stays on a single line.
    std::string line = item.failure_prefix() + *err + "\n";
    std::cerr << line << std::flush;
  }
}

}  // namespace lr::shell
