// The executable and the in-process lifecycle: the one ready line, clean exit on SIGTERM,
// state that survives a restart on the same data folder, and repeated start/stop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support.h"

namespace devcloud_test {
namespace {

namespace fs = std::filesystem;

// Runs the devcloud binary as a child process, and the DevCloud class in process, to check the
// startup line, exit on SIGTERM, state kept across restarts on one data folder, and repeated
// start/stop. TempDir gives each run a fresh folder that is removed afterwards. spawn_devcloud
// starts the binary with its stdout piped back and waits for the first line. stop_process sends
// SIGTERM and turns the wait into an exit code. The base URL comes from the printed line, since
// the binary is started with port 0.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "devcloud-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside tmpl's own buffer, so tmpl must be writable.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Runs the binary; returns its pid and the first line it prints (empty on time-out).
std::pair<pid_t, std::string> spawn_devcloud(const std::string& data_dir) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout becomes the pipe's write end, and both original ends are closed.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(LR_DEVCLOUD_BIN, LR_DEVCLOUD_BIN, "--port", "0", "--data", data_dir.c_str(),
          "--ingest-key", "k", static_cast<char*>(nullptr));
    // Reached only if execl failed.
    _exit(127);
  }
  // The parent closes its write end so read sees end of file once the child closes stdout or
  // exits.
  close(fds[1]);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Polling in 100 ms slices lets the 10 s deadline be checked even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // 0 means the child closed its output; whatever was read so far is returned.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  return {pid, line};
}

int stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  // A child that never exits is killed and reaped so it leaves no zombie, and -1 is returned.
  if (!done) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  // Death by a signal also gives -1, so only a normal exit with status 0 returns 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Executable, PrintsItsBaseUrlServesAndExitsOnSigterm) {
  TempDir dir;
  auto [pid, line] = spawn_devcloud(dir.path.string());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
  ASSERT_EQ(line.back(), '\n');
  // Only one newline may have been read, and it must be last.
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "exactly one line: " << line;
  const std::string base = line.substr(0, line.size() - 1);

  HttpResult info = http({.url = base + "/__devcloud/info"});
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.json_body()["base_url"], base);
  // The binary was started with an ingest key, so signatures are required.
  EXPECT_EQ(info.json_body()["ingest_signature_required"], true);
  HttpResult seeded =
      http({.method = "POST",
            .url = base + "/__devcloud/objects",
            .body = json({{"name", "user_1/kept.jpg"}, {"content", "kept"}}).dump()});
  EXPECT_EQ(seeded.status, 200);
  EXPECT_EQ(stop_process(pid), 0);

  // A second run on the same folder still has the object.
  auto [pid2, line2] = spawn_devcloud(dir.path.string());
  ASSERT_GT(pid2, 0);
  ASSERT_FALSE(line2.empty());
  const std::string base2 = line2.substr(0, line2.size() - 1);
  json files = http({.url = base2 + "/__devcloud/objects"}).json_body()["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["fileName"], "user_1/kept.jpg");
  EXPECT_EQ(stop_process(pid2), 0);
}

TEST(Lifecycle, RepeatedStartAndStopWhileServing) {
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A new cloud each round; port() is checked only after start().
    devcloud::DevCloud cloud(devcloud::Options{});
    cloud.start();
    ASSERT_GT(cloud.port(), 0);
    EXPECT_EQ(cloud.base_url(), "http://127.0.0.1:" + std::to_string(cloud.port()));
    // A second thread makes a request at the same time, so stopping or destruction follows
    // concurrent serving.
    std::thread client([&] { http({.url = cloud.base_url() + "/api/lumarest/public/plans"}); });
    EXPECT_EQ(http({.url = cloud.base_url() + "/api/lumarest/public/plans"}).status, 200);
    client.join();
    if (i % 2 == 0) cloud.stop();  // the destructor stops the others
  }
}

TEST(Lifecycle, RefusesNonLoopbackHost) {
  devcloud::Options o;
  o.host = "0.0.0.0";
  devcloud::DevCloud cloud(o);
  // start(), not the constructor, rejects the host.
  EXPECT_THROW(cloud.start(), std::runtime_error);
}

}  // namespace
}  // namespace devcloud_test
