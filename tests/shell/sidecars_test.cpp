/*
 * Checks the launcher that starts permitted programs from a given folder, reports their output and
 * exits through signals, and stops them on request. Each test writes an executable shell script
 * into a temporary folder and builds a Sidecars on that folder. It connects lambdas to the output
 * and exited signals to collect text and count exits. It then spawns the script and polls with
 * wait_for, which runs pending Qt events between checks. The cases cover pid reporting, stopping a
 * whole process group while sparing an outside process, refusing other names and foreign pids, and
 * rebuilding text whose bytes arrive in two reads.
 */
#include "sidecars.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "temp_dir.h"

namespace fs = std::filesystem;
using lr::shell::Sidecars;

namespace {

// Builds a single application object on first use and never destroys it, so every test in the
// binary shares it. The argc and argv are static because QCoreApplication keeps references to them
// for its whole life.
QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "shell_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = new QCoreApplication(argc, argv);
  return *a;
}

// Signal 0 delivers nothing. kill only reports whether the pid exists and may be signalled.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

template <typename F>
bool wait_for(F predicate, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  // Each round runs events for up to 20 ms, checks the predicate, then sleeps 10 ms. One last
  // check after the deadline still counts a predicate that turned true during the final sleep.
  while (t.elapsed() < ms) {
    // Pumping events here lets the lambdas connected to the output and exited signals run between
    // checks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// A stand-in backend: prints a line, writes the pid of a child it starts, then waits.
void write_fake_backend(const fs::path& dir) {
  // The script prints its own pid via $$ so the test can compare it with the pid that spawn
  // returns. It writes one line to stderr and starts a background sleep whose pid goes into
  // grandchild.pid next to the script. It then waits, so it stays alive until it is stopped.
  fs::path p = dir / "lumarest-backend";
  std::ofstream(p) << "#!/bin/sh\n"
                      "echo \"started $$\"\n"
                      "echo oops >&2\n"
                      "sleep 300 &\n"
                      "echo $! > \"$(dirname \"$0\")/grandchild.pid\"\n"
                      "wait\n";
  // Setting owner_all replaces the file's permission bits and makes the script executable for its
  // owner.
  fs::permissions(p, fs::perms::owner_all);
}

// Leaves 0 when the file is missing or does not hold a number, and the ASSERT_GT below catches
// that.
pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

}  // namespace

TEST(Sidecars, SpawnsTheBackendAndStopsItsWholeGroupButNothingElse) {
  app();
  TempDir dir;
  write_fake_backend(dir.path);
  // An unrelated process whose command line names the backend: the old name-based kill would hit
  // it.
  pid_t bystander = ::fork();
  // The forked child execs a sleep whose argv[0], set by exec -a, begins with the backend's name.
  // _exit(127) runs only if execlp fails, and it ends the child without running the parent's
  // cleanup.
  if (bystander == 0) {
    ::execlp("bash", "bash", "-c", "exec -a lumarest-backend-viewer sleep 300", nullptr);
    ::_exit(127);
  }
  Sidecars sidecars(QString::fromStdString(dir.path.string()));
  QString out, err;
  int exits = 0;
  QObject::connect(&sidecars, &Sidecars::output,
                   [&](qint64, const QString& stream, const QString& chunk) {
                     (stream == "stderr" ? err : out) += chunk;
                   });
  QObject::connect(&sidecars, &Sidecars::exited, [&](qint64, int) { ++exits; });

  auto s = sidecars.spawn("bin/lumarest-backend", {});
  ASSERT_TRUE(s.error.isEmpty()) << s.error.toStdString();
  // Both conditions are needed: the pid file must exist before read_pid, and the first stdout line
  // must have arrived before it is compared.
  ASSERT_TRUE(
      wait_for([&] { return fs::exists(dir.path / "grandchild.pid") && out.contains("started"); }));
  pid_t grandchild = read_pid(dir.path / "grandchild.pid");
  ASSERT_GT(grandchild, 0);
  // trimmed drops the newline from echo. The equality holds only if the pid from spawn is the
  // shell running the script.
  EXPECT_EQ(out.trimmed(), QStringLiteral("started %1").arg(s.pid));
  EXPECT_TRUE(wait_for([&] { return err.contains("oops"); }));
  EXPECT_EQ(sidecars.running(), QList<qint64>{s.pid});

  // Afterwards there must be exactly one exit signal. The background sleep must die as well, and
  // the bystander, which the launcher never started, must survive.
  sidecars.kill_all();
  EXPECT_TRUE(wait_for([&] { return exits == 1; }));
  EXPECT_TRUE(wait_for([&] { return !alive(grandchild); }));
  EXPECT_TRUE(alive(bystander));
  EXPECT_TRUE(sidecars.running().isEmpty());

  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, nullptr, 0);
}

TEST(Sidecars, RefusesOtherNamesAndStrangers) {
  app();
  TempDir dir;
  write_fake_backend(dir.path);
  Sidecars sidecars(QString::fromStdString(dir.path.string()));
  // The error echoes the requested name. Both another program under bin/ and the bare name without
  // the bin/ prefix are refused.
  EXPECT_EQ(sidecars.spawn("bin/sh", {}).error, QStringLiteral("sidecar not permitted: bin/sh"));
  EXPECT_EQ(sidecars.spawn("lumarest-backend", {}).error,
            QStringLiteral("sidecar not permitted: lumarest-backend"));
  // kill returns false for pids this launcher did not start, here the test process itself and pid
  // 1.
  EXPECT_FALSE(sidecars.kill(::getpid()));
  EXPECT_FALSE(sidecars.kill(1));

  TempDir empty;
  // The name passes the permission check but nothing exists to run. pid stays 0 and the error
  // begins with the requested name.
  Sidecars none(QString::fromStdString(empty.path.string()));
  auto missing = none.spawn("bin/lumarest-backend", {});
  EXPECT_EQ(missing.pid, 0);
  EXPECT_TRUE(missing.error.startsWith("failed to spawn bin/lumarest-backend: "))
      << missing.error.toStdString();
}

TEST(Sidecars, KillOneChildLeavesTheOthers) {
  app();
  TempDir dir;
  write_fake_backend(dir.path);
  Sidecars sidecars(QString::fromStdString(dir.path.string()));
  // Two copies of the same script run side by side with different pids.
  auto a = sidecars.spawn("bin/lumarest-backend", {});
  auto b = sidecars.spawn("bin/lumarest-backend", {});
  ASSERT_GT(a.pid, 0);
  ASSERT_GT(b.pid, 0);
  EXPECT_TRUE(sidecars.kill(a.pid));
  EXPECT_TRUE(wait_for([&] { return sidecars.running() == QList<qint64>{b.pid}; }));
  // A second kill of the same pid returns false once it has left the running list.
  EXPECT_FALSE(sidecars.kill(a.pid));
  sidecars.kill_all();
  EXPECT_TRUE(wait_for([&] { return sidecars.running().isEmpty(); }));
}

TEST(Sidecars, ACharacterSplitAcrossTwoReadsArrivesWhole) {
  app();
  TempDir dir;
  fs::path p = dir.path / "lumarest-backend";
  // "Café" on standard output and "naïve" on standard error, each cut inside its accented
  // letter with a pause between the halves, so that they come in two reads.
  std::ofstream(p) << "#!/bin/sh\n"
                      "printf 'Caf\\303'; printf 'na\\303' >&2\n"
                      "sleep 0.4\n"
                      "printf '\\251\\n'; printf '\\257ve\\n' >&2\n";
  fs::permissions(p, fs::perms::owner_all);
  Sidecars sidecars(QString::fromStdString(dir.path.string()));
  QStringList out, err;
  int exits = 0;
  // Chunks are kept apart, so the last loop can check that no empty chunk was emitted.
  QObject::connect(&sidecars, &Sidecars::output,
                   [&](qint64, const QString& stream, const QString& chunk) {
                     (stream == "stderr" ? err : out).push_back(chunk);
                   });
  QObject::connect(&sidecars, &Sidecars::exited, [&](qint64, int) { ++exits; });
  ASSERT_TRUE(sidecars.spawn("bin/lumarest-backend", {}).error.isEmpty());
  // Waiting for the exit gives the script time to print both halves on both streams before the
  // text is compared.
  ASSERT_TRUE(wait_for([&] { return exits == 1; }));
  // The joined chunks must give the whole text. On failure, the message shows the chunk boundaries
  // as '|'.
  EXPECT_EQ(out.join(QString()), QStringLiteral("Caf\u00e9\n")) << out.join('|').toStdString();
  EXPECT_EQ(err.join(QString()), QStringLiteral("na\u00efve\n")) << err.join('|').toStdString();
  // No chunk may be empty, so a read that ended inside a character must not produce an empty
  // emission of its own.
  for (const auto& chunk : out + err) EXPECT_FALSE(chunk.isEmpty());
}
