#include "sidecars.h"

#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QStringDecoder>
#include <memory>

#include "config.h"

namespace lr::shell {

Sidecars::Sidecars(QString program_dir, QObject* parent)
    : QObject(parent), program_dir_(std::move(program_dir)) {}

Sidecars::~Sidecars() {
  // A QProcess destroyed while its child runs kills it with SIGKILL and waits. The children
  // were asked to stop (kill_all) and shut down in order on their own; leave them to it.
  for (auto& [pid, proc] : children_) {
    if (proc->state() != QProcess::NotRunning) {
      proc->disconnect();
      proc->setParent(nullptr);
      (void)proc;  // intentionally not deleted
    } else {
      delete proc;
    }
  }
}

std::optional<QString> Sidecars::program_for(const QString& name) const {
  if (name == QLatin1String(config::kSidecarName)) {
    return QDir(program_dir_).filePath(QLatin1String(config::kSidecarProgram));
  }
  return std::nullopt;
}

Sidecars::Spawned Sidecars::spawn(const QString& name, const QStringList& args) {
  auto program = program_for(name);
  if (!program) return {0, QStringLiteral("sidecar not permitted: ") + name};
  auto* proc = new QProcess();
  proc->setProgram(*program);
  proc->setArguments(args);
  proc->setStandardInputFile(QProcess::nullDevice());
  // Its own process group, so that stopping it reaches whatever it started and nothing else.
  proc->setChildProcessModifier([] { ::setpgid(0, 0); });
  proc->start(QIODevice::ReadOnly);
  if (!proc->waitForStarted(10000)) {
    QString err = proc->errorString();
    delete proc;
    return {0, QStringLiteral("failed to spawn ") + name + QStringLiteral(": ") + err};
  }
  qint64 pid = proc->processId();
  children_[pid] = proc;
  // A read can end inside a character (a file name with an accent); each stream's decoder
  // keeps the partial bytes for the next read instead of turning them into U+FFFD.
  auto out_text = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
  auto err_text = std::make_shared<QStringDecoder>(QStringDecoder::Utf8);
  connect(proc, &QProcess::readyReadStandardOutput, this, [this, proc, pid, out_text] {
    QString chunk = out_text->decode(proc->readAllStandardOutput());
    if (!chunk.isEmpty()) emit output(pid, QStringLiteral("stdout"), chunk);
  });
  connect(proc, &QProcess::readyReadStandardError, this, [this, proc, pid, err_text] {
    QString chunk = err_text->decode(proc->readAllStandardError());
    if (!chunk.isEmpty()) emit output(pid, QStringLiteral("stderr"), chunk);
  });
  connect(proc, &QProcess::finished, this,
          [this, proc, pid](int code, QProcess::ExitStatus status) {
            emit exited(pid, status == QProcess::NormalExit ? code : -1);
            children_.erase(pid);
            proc->deleteLater();
          });
  return {pid, {}};
}

bool Sidecars::kill(qint64 pid) {
  auto it = children_.find(pid);
  if (it == children_.end() || it->second->state() == QProcess::NotRunning) return false;
  // The child made itself the leader of group `pid`; signal the group, then the child in
  // case it left the group.
  ::kill(-static_cast<pid_t>(pid), SIGTERM);
  ::kill(static_cast<pid_t>(pid), SIGTERM);
  return true;
}

void Sidecars::kill_all() {
  for (auto& [pid, proc] : children_) {
    if (proc->state() != QProcess::NotRunning) kill(pid);
  }
}

QList<qint64> Sidecars::running() const {
  QList<qint64> out;
  for (auto& [pid, proc] : children_) {
    if (proc->state() != QProcess::NotRunning) out.push_back(pid);
  }
  return out;
}

}  // namespace lr::shell
