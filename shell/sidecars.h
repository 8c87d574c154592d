// The sidecar processes the pages start (the backend), each in a process group of its own.
// Stopping them signals exactly these groups: never a process found by its name.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <optional>

class QProcess;

namespace lr::shell {

class Sidecars : public QObject {
  Q_OBJECT
 public:
  // `program_dir` holds the programs the sidecar names map to (beside lumarest-app).
  explicit Sidecars(QString program_dir, QObject* parent = nullptr);
  ~Sidecars() override;

  struct Spawned {
    qint64 pid = 0;
    QString error;  // set when nothing was started
  };
  // Starts the named sidecar with no standard input and both output streams piped; answers
  // once the child runs. Only configured names are accepted.
  Spawned spawn(const QString& name, const QStringList& args);

  // SIGTERM to the child's process group when the child is one we started; false otherwise.
  bool kill(qint64 pid);
  // SIGTERM to the process group of every child we started that still runs; does not wait.
  void kill_all();

  // The programs a sidecar name maps to.
  std::optional<QString> program_for(const QString& name) const;
  QList<qint64> running() const;

 signals:
  void output(qint64 pid, const QString& stream, const QString& chunk);
  void exited(qint64 pid, int code);

 private:
  QString program_dir_;
  std::map<qint64, QProcess*> children_;
};

}  // namespace lr::shell
