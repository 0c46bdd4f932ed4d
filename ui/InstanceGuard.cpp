// InstanceGuard; see InstanceGuard.h.
#include "ui/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstring>

#include "ui/Prompts.h"

namespace ui {
namespace {

// Settles by a file lock whether this process is the first copy, and lets a later copy call the
// first one forward over a local socket. Acquire fixes the socket path, then tries the lock: the
// winner goes on to Listen, a loser to AskFirstCopy. The lock alone decides the result; a
// connection carries no data, since connecting is itself the request.
constexpr char kLockName[] = "korvex.lock";
constexpr char kSocketName[] = "korvex-splindar.sock";

// A folder of the user's own with mode 0700, or empty when one cannot be had
// (it exists but belongs to someone else or others can enter it).
QString PrivateFolder(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  // EEXIST is accepted because the checks below judge the folder whoever made it.
  if (mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return QString();
  struct stat st {};
  // lstat does not follow a symbolic link, so a link fails S_ISDIR. Mode 0750 & 077 leaves 050 and
  // is refused; 0700 leaves 0.
  if (lstat(p.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return QString();
  return path;
}

}  // namespace

InstanceGuard::InstanceGuard(QObject* parent) : QObject(parent) {}

InstanceGuard::~InstanceGuard() {
  // The socket goes before the lock, so a copy that takes the lock next cannot have its own new
  // socket removed here.
  if (server_) server_->close();
  if (lockFd_ >= 0) close(lockFd_);
}

QString InstanceGuard::DefaultSocketPath() {
  QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (folder.isEmpty() || !QDir::isAbsolutePath(folder))
    folder = PrivateFolder(QDir::tempPath() + "/korvex-" + QString::number(geteuid()));
  if (folder.isEmpty()) return QString();
  return folder + "/" + kSocketName;
}

QString InstanceGuard::AlreadyStartedText() {
  return "\"" + QString::fromUtf8(kAppTitle) + "\" was already started...";
}

InstanceGuard::Result InstanceGuard::Acquire(const std::string& lockFolder,
                                             const QString& socketPath) {
  socketPath_ = socketPath.isEmpty() ? DefaultSocketPath() : socketPath;
  QDir().mkpath(QString::fromStdString(lockFolder));
  const std::string lockPath = lockFolder + "/" + kLockName;
  // O_CLOEXEC keeps a started child program from inheriting the descriptor, which would hold the
  // lock after this copy ended.
  lockFd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0) {
    error_ = QString::fromLocal8Bit(std::strerror(errno));
    return Result::kFailed;
  }
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Kept because close may overwrite errno.
    const int e = errno;
    close(lockFd_);
    lockFd_ = -1;
    if (e != EWOULDBLOCK) {
      error_ = QString::fromLocal8Bit(std::strerror(e));
      return Result::kFailed;
    }
    AskFirstCopy(socketPath_);
    return Result::kAlreadyRunning;
  }
  // Without a socket the copy still runs alone; it only cannot be raised.
  Listen();
  return Result::kFirst;
}

bool InstanceGuard::Listen() {
  if (socketPath_.isEmpty()) return false;
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Under the lock no other copy listens: a socket left there is stale.
  QLocalServer::removeServer(socketPath_);
  if (!server_->listen(socketPath_)) {
    error_ = server_->errorString();
    server_.reset();
    return false;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      // Connected before the disconnect, which may emit the signal at once.
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      s->disconnectFromServer();
      emit raiseRequested();
    }
  });
  return true;
}

void InstanceGuard::AskFirstCopy(const QString& socketPath) {
  if (socketPath.isEmpty()) return;
  QLocalSocket s;
  s.connectToServer(socketPath);
  // Blocks for at most two seconds; without an answer the caller still reports kAlreadyRunning.
  if (s.waitForConnected(2000)) s.disconnectFromServer();
}

}  // namespace ui
