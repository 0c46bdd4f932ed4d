// InstanceGuard: one running copy per user. The first copy holds an exclusive
// flock on a lock file in the data folder for its whole run (the kernel frees
// it on any end, a crash included) and listens on a local socket; a later
// copy fails the lock, connects to that socket (which raises the first
// copy's window) and ends.
// - The socket is an absolute path in $XDG_RUNTIME_DIR, else in a 0700
//   folder of the user's own under the temporary folder; it is reachable by
//   its user only. A stale socket is removed only while holding the lock.
// - Taken before the data module exists, so a second copy never opens a
//   table or a port.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <string>

class QLocalServer;

namespace ui {

class InstanceGuard : public QObject {
  Q_OBJECT

 public:
  enum class Result { kFirst, kAlreadyRunning, kFailed };

  explicit InstanceGuard(QObject* parent = nullptr);
  ~InstanceGuard() override;

  // Takes the lock file `lockFolder`/korvex.lock (folder made when missing)
  // and, when first, listens on `socketPath` (empty: DefaultSocketPath()).
  // kAlreadyRunning: another copy holds it and was asked to come forward.
  Result Acquire(const std::string& lockFolder, const QString& socketPath = QString());
  QString SocketPath() const { return socketPath_; }
  QString Error() const { return error_; }

  static QString DefaultSocketPath();
  // The text the second copy shows.
  static QString AlreadyStartedText();

 signals:
  // Another copy asked this one to come forward.
  void raiseRequested();

 private:
  bool Listen();
  static void AskFirstCopy(const QString& socketPath);

  int lockFd_ = -1;
  QString socketPath_;
  QString error_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace ui
