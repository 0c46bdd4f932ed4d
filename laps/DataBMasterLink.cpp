// The data module's link to the master's lap feed (client copies).
// - It parses nothing: each read is tested on its own for both lap markers,
//   and nothing is kept between reads (the window's 8-s throttle makes a
//   block split over two reads cost nothing).
// - One socket for the module's life. An attempt is under way from
//   connectToHost until it fails or its session closes; the first of the
//   socket's signals that ends it wins, later ones find no attempt.
// - A failed attempt (refused, unreachable, unresolved, timed out) and a
//   closed session are the same to the window: the link is down, and a new
//   attempt starts after the retry interval. The window hears only changes.
// - Keep-alive probes after 10 s of silence, every 3 s, so a master that
//   vanished without closing is noticed well within a minute.
// - CloseMasterLink (shutdown) unbinds the socket first, so nothing is
//   posted once it has begun.
// - Following the master: a link that goes down, or a refresh of the
//   master's laps that fails, makes the copy "not following" (told once per
//   change). Once the link has held (heldMs up; a feed that takes the copy
//   in and closes it at once does not count) a check runs from the event
//   loop (never inside a handler): the lap table is refreshed, which needs
//   the very cursor the window shows, so it proves more than a fresh
//   request would; when that fails the session and the datasets are made
//   anew. The check does not ask why the session failed (the engine's codes
//   for a lost or refused session may change): any failure leads to the
//   same repair.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QTcpSocket>
#include <algorithm>

#include "laps/DataB.h"
#include "laps/LapFeedText.h"
#include "laps/NetMessages.h"
#include "platform/TickSource.h"

namespace laps {

namespace {

// A read takes at most this much from the socket (Qt's own buffer stops
// there), however much the master sends.
constexpr qint64 kMasterReadLimit = 65536;
constexpr int kKeepAliveIdleS = 10;
constexpr int kKeepAliveIntervalS = 3;

void SetKeepAlive(QTcpSocket& socket) {
  socket.setSocketOption(QAbstractSocket::KeepAliveOption, 1);
  const int fd = static_cast<int>(socket.socketDescriptor());
  if (fd < 0) return;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleS, sizeof kKeepAliveIdleS);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalS, sizeof kKeepAliveIntervalS);
}

}  // namespace

void TDataB::ConnectMaster(platform::MessageTarget* window, const std::string& address) {
  if (!client || address.empty()) return;
  CloseMasterLink();
  masterLapWindow = window;
  masterLink_.address = address;
  WSocketMaster = std::make_unique<QTcpSocket>();
  QTcpSocket* socket = WSocketMaster.get();
  socket->setReadBufferSize(kMasterReadLimit);
  QObject::connect(socket, &QTcpSocket::connected, socket, [this] { WSocketMasterSessionConnected(0); });
  QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [this](QAbstractSocket::SocketError e) {
    const int error = static_cast<int>(e) + 1;
    if (masterLink_.connected) {
      WSocketMasterSessionClosed(error);
    } else {
      WSocketMasterSessionConnected(error);
    }
  });
  QObject::connect(socket, &QAbstractSocket::disconnected, socket, [this] { WSocketMasterSessionClosed(0); });
  QObject::connect(socket, &QIODevice::readyRead, socket, [this] { WSocketMasterDataAvailable(0); });
  masterLink_.retry = std::make_unique<QTimer>();
  masterLink_.retry->setSingleShot(true);
  QObject::connect(masterLink_.retry.get(), &QTimer::timeout, masterLink_.retry.get(),
                   [this] { StartMasterAttempt(); });
  masterLink_.check = std::make_unique<QTimer>();
  masterLink_.check->setSingleShot(true);
  QObject::connect(masterLink_.check.get(), &QTimer::timeout, masterLink_.check.get(),
                   [this] { CheckMasterData(); });
  StartMasterAttempt();
}

void TDataB::StartMasterAttempt() {
  if (!WSocketMaster) return;
  masterLink_.attempt = false;
  WSocketMaster->abort();  // what is left of the last attempt: its signals find no attempt
  masterLink_.attempt = true;
  masterLink_.connected = false;
  WSocketMaster->connectToHost(QString::fromStdString(masterLink_.address), masterLinkOptions.port);
}

void TDataB::WSocketMasterDataAvailable(int) {
  if (!WSocketMaster) return;
  const QByteArray read = WSocketMaster->readAll();
  if (masterLapWindow && HoldsLapMarkers(std::string_view(read.constData(), static_cast<size_t>(read.size()))))
    masterLapWindow->Post(WM_MASTERLAP, 0, kMasterLapArrived);
}

void TDataB::WSocketMasterSessionConnected(int error) {
  if (!masterLink_.attempt) return;
  if (error != 0) {
    MasterLinkLost();
    return;
  }
  masterLink_.connected = true;
  masterLink_.connectedTick = platform::GetTickCount();
  SetKeepAlive(*WSocketMaster);
  PostMasterLink(TMasterLinkState::Link::Up);
  if (!masterLink_.following) ScheduleMasterCheck(masterLinkOptions.heldMs);
}

void TDataB::WSocketMasterSessionClosed(int) {
  if (masterLink_.attempt) MasterLinkLost();
}

void TDataB::MasterLinkLost() {
  masterLink_.attempt = false;
  masterLink_.connected = false;
  PostMasterLink(TMasterLinkState::Link::Down);
  NotFollowingMaster("the link to the master's lap feed is down");
  if (masterLink_.check) masterLink_.check->stop();  // checked again once the link is up
  if (masterLink_.retry) masterLink_.retry->start(masterLinkOptions.retryMs);
}

void TDataB::MasterDataFailed(const std::string& reason) {
  if (!masterLapWindow) return;  // no master link: not a copy that follows one
  NotFollowingMaster("the master's laps could not be refreshed: " + reason);
  if (masterLink_.connected) ScheduleMasterCheck(0);
}

void TDataB::NotFollowingMaster(const std::string& why) {
  if (!masterLink_.following) return;
  masterLink_.following = false;
  ShowNotice("IDS_4", false);
  LogLine(Text("IDS_4") + " (" + why + ")");
}

void TDataB::ScheduleMasterCheck(int32_t delayMs) {
  if (masterLink_.check && !masterLink_.check->isActive()) masterLink_.check->start(delayMs);
}

void TDataB::CheckMasterData() {
  if (masterLink_.following || !masterLink_.connected) return;
  const uint32_t up = platform::TicksSince(masterLink_.connectedTick, platform::GetTickCount());
  if (up < static_cast<uint32_t>(std::max(masterLinkOptions.heldMs, 0))) {
    ScheduleMasterCheck(static_cast<int32_t>(static_cast<uint32_t>(masterLinkOptions.heldMs) - up));
    return;
  }
  // Only a session on a server loses what it had open when that server
  // goes; reopened datasets show what the master stored meanwhile.
  if (DBSession1->SessionType() == ostraktb::stRemote) {
    try {
      if (!MasterDataAnswers()) ReconnectDatabase();
    } catch (const std::exception& e) {
      LogLine(std::string("the master's database could not be reached again: ") + e.what());
      ScheduleMasterCheck(masterLinkOptions.retryMs);
      return;
    }
  }
  masterLink_.following = true;
  ShowNotice("", false);
  LogLine(Text("IDS_5"));
}

bool TDataB::MasterDataAnswers() {
  if (!DBSession1->Active() || !DBDatabase1->Connected() || !giri->Active()) return false;
  // Being edited (not on a client copy's lap table, but a refresh would
  // cancel it): taken as answering; the next refresh tells.
  if (giri->State() != datalayer::dsBrowse) return true;
  try {
    giri->Refresh();
    return true;
  } catch (const std::exception& e) {
    LogLine(std::string("the lap table does not answer: ") + e.what());
    return false;
  }
}

void TDataB::ReconnectDatabase() {
  // The datasets open now and those an earlier attempt closed and could not
  // reopen, in the module's order (the start-up's).
  std::vector<datalayer::TDataSet*> open;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* d = dynamic_cast<datalayer::TDataSet*>(Components(i));
    if (d && (d->Active() || std::find(toReopen_.begin(), toReopen_.end(), d) != toReopen_.end()))
      open.push_back(d);
  }
  toReopen_ = open;
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    try {
      (*it)->Close();
    } catch (const std::exception&) {
      // Its cursor was on a session the server no longer has: there is
      // nothing left to close over there.
    }
  }
  try {
    DBDatabase1->SetConnected(false);
  } catch (const std::exception&) {  // likewise: the server's side is gone
  }
  DBSession1->SetActive(false);  // a logout that cannot reach the server only ends here
  DBSession1->SetActive(true);
  DBDatabase1->SetConnected(true);
  for (datalayer::TDataSet* d : open) {
    if (d == Q_nomeTransp)
      ReopenDrivers();
    else
      d->Open();
  }
  toReopen_.clear();
}

void TDataB::PostMasterLink(TMasterLinkState::Link state) {
  if (state == masterLink_.posted) return;
  masterLink_.posted = state;
  if (masterLapWindow)
    masterLapWindow->Post(WM_NETSTATUS, state == TMasterLinkState::Link::Up ? 1 : 0, kNetMasterLink);
}

void TDataB::CloseMasterLink() {
  masterLapWindow = nullptr;
  if (WSocketMaster) {
    QObject::disconnect(WSocketMaster.get(), nullptr, WSocketMaster.get(), nullptr);
    WSocketMaster->abort();
    WSocketMaster.reset();
  }
  masterLink_ = TMasterLinkState{};
}

}  // namespace laps
