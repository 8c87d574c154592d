#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A stand-in for a running Lumarest: listens on `socket_path` as user `uid`, answers "ok" to
// the first line it reads and ends.
pid_t start_answerer(const fs::path& socket_path, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string uid_text = std::to_string(uid);
    const char* script =
        "import os, socket, sys\n"
        "uid = int(sys.argv[2])\n"
        "if uid != os.getuid():\n"
        "    os.setgid(uid); os.setuid(uid)\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        "s.bind(sys.argv[1]); s.listen(1)\n"
        "c, _ = s.accept(); c.settimeout(5)\n"
        "c.recv(64); c.sendall(b'ok\\n'); c.close()\n";
    ::execlp("python3", "python3", "-c", script, socket_path.c_str(), uid_text.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && !fs::exists(socket_path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(SingleInstance, OnlyARunningLumarestOfTheSameUserEndsASecondStart) {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  TempDir dir;
  ::chmod(dir.path.c_str(), 0777);

  // Nothing listening: this start goes on.
  EXPECT_FALSE(lr::shell::forward_to_running_instance(
      QString::fromStdString((dir.path / "none").string()), true));

  fs::path own = dir.path / "own";
  pid_t same = start_answerer(own, ::getuid());
  ASSERT_TRUE(fs::exists(own));
  EXPECT_TRUE(lr::shell::forward_to_running_instance(QString::fromStdString(own.string()), true));
  stop(same);

  if (::getuid() != 0) GTEST_SKIP() << "taking another user's place needs root";
  // Someone else's socket under the name: answering "ok" must not make this start end.
  fs::path other = dir.path / "other";
  pid_t stranger = start_answerer(other, 65534);
  ASSERT_TRUE(fs::exists(other));
  EXPECT_FALSE(
      lr::shell::forward_to_running_instance(QString::fromStdString(other.string()), true));
  stop(stranger);
}
