// One copy per user, across real processes: a later start sees the first,
// shows the text and ends with 0 after asking the first to come forward; a
// killed first copy leaves nothing that stops the next start; the socket is
// its user's only.
#include "ui/InstanceGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QString>

#include "tests/support/TempFolder.h"
#include "tests/support/TestPaths.h"

namespace {

QString Probe() { return QString(korvextest::BinaryDir()) + "/tests/ui/instance_guard_probe"; }

struct Copy {
  QProcess process;
  QString output;

  void Start(const std::string& folder, const std::string& socket) {
    process.start(Probe(), {QString::fromStdString(folder), QString::fromStdString(socket)});
    ASSERT_TRUE(process.waitForStarted(30000));
  }
  // Reads until `text` appears; false after a generous bound.
  bool WaitFor(const QString& text) {
    for (int i = 0; i < 600 && !output.contains(text); ++i) {
      process.waitForReadyRead(100);
      output += QString::fromUtf8(process.readAllStandardOutput());
    }
    return output.contains(text);
  }
};

TEST(InstanceGuard, SecondCopyShowsTextRaisesFirstAndEnds) {
  korvextest::TempFolder dir;
  const std::string socket = dir.Path("run/k.sock");
  mkdir(dir.Path("run").c_str(), 0700);
  Copy first;
  first.Start(dir.Path("data"), socket);
  ASSERT_TRUE(first.WaitFor("first"));

  Copy second;
  second.Start(dir.Path("data"), socket);
  ASSERT_TRUE(second.process.waitForFinished(60000));
  second.output += QString::fromUtf8(second.process.readAllStandardOutput());
  EXPECT_EQ(second.process.exitCode(), 0);
  EXPECT_EQ(second.output, "box: \"Korvex Splindar\" was already started...\n");
  EXPECT_TRUE(first.WaitFor("raise"));
  EXPECT_EQ(first.output.count("raise"), 1);

  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

  // Killed without a chance to clean up: the next start is first again.
  first.process.kill();
  ASSERT_TRUE(first.process.waitForFinished(30000));
  Copy third;
  third.Start(dir.Path("data"), socket);
  EXPECT_TRUE(third.WaitFor("first"));
  third.process.kill();
  third.process.waitForFinished(30000);
}

TEST(InstanceGuard, SocketFolderFallsBackToAPrivateOne) {
  const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
  qunsetenv("XDG_RUNTIME_DIR");
  const QString path = ui::InstanceGuard::DefaultSocketPath();
  qputenv("XDG_RUNTIME_DIR", saved);
  ASSERT_FALSE(path.isEmpty());
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(path.section('/', 0, -2)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(st.st_uid, geteuid());
}

}  // namespace
