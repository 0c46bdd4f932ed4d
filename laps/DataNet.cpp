// The lap feed's server. A connection is accepted in four steps, in this
// order, so that a new client reads its RECORD_FREE block before the banner:
//  1. the peer is checked against the allow list (refused: closed, nothing
//     sent, nothing counted, the refusal logged); room is made for it
//     (MakeRoomFor), or it is turned away (its records block and the
//     too-busy banner, then closed; nothing counted or posted); the
//     connection joins the client list with its connect time, and its
//     signals are bound;
//  2. (count, kNetClientConnected) is posted;
//  3. the category records go to every client, the new one included (the
//     others' share bounded, SendRecordsOnArrival);
//  4. the client gets the banner.
// A send only queues into the socket (the event loop writes it out). A
// client whose queue would pass the cap is aborted after the send loop, so
// the list is never changed while it is walked; the abort reaches the
// normal disconnect handler.
#include "laps/DataNet.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "laps/DataB.h"
#include "laps/NetMessages.h"
#include "platform/Exceptions.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"
#include "platform/WallClock.h"

namespace laps {

namespace {

const char kBanner[] = "Welcome to KorvexSplindar\r\n";
const char kBannerTooBusy[] = "Sorry, too many clients";
constexpr int kAcceptRetryMs = 1000;
// A client with something waiting that has taken nothing for this long
// (more than a check interval) does not read: it gives way first.
constexpr uint32_t kStillMs = 3000;
// Arrivals that send the category list to everyone at once, and the time in
// which one more is earned (and owed blocks are sent).
constexpr int32_t kRecordsBurst = 4;
constexpr uint32_t kRecordsCreditMs = 1000;
// Qt reads at most this much of a client's input ahead of the assembler.
constexpr qint64 kClientReadChunk = 65536;

// The peer of an accepted descriptor; null when the system does not say.
QHostAddress PeerOf(qintptr descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(static_cast<int>(descriptor), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return QHostAddress();
  return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

// Bytes the system holds for the peer that it has not acknowledged (sent or
// not); 0 when the system does not say.
int64_t UnacknowledgedBytes(const QTcpSocket& socket) {
  int bytes = 0;
  if (::ioctl(static_cast<int>(socket.socketDescriptor()), SIOCOUTQ, &bytes) != 0) return 0;
  return bytes;
}

// A setting from `least` to `most`; another value is of the wrong form.
int RangeSetting(const platform::SettingsSource& settings, const char* key, int def, int least, int most) {
  const int value = settings.GetInt(key, def);
  if (value >= least && value <= most) return value;
  settings.ReportWrongForm(key);
  return def;
}

std::string SecondsText(uint32_t ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

// Hands every accepted descriptor to the data module, so that the client
// list is the module's own and no pending-connection queue builds up.
class TDataNet::Server : public QTcpServer {
 public:
  explicit Server(TDataNet& owner) : owner_(owner) {}

 protected:
  void incomingConnection(qintptr descriptor) override { owner_.WSocketServer1ClientConnect(descriptor); }

 private:
  TDataNet& owner_;
};

TDataNetOptions ReadLapFeedOptions(const platform::SettingsSource& settings) {
  TDataNetOptions options;
  options.listenAddress = settings.GetString(platform::kNetListenAddressKey, platform::kNetListenAddressDefault);
  options.allowedClients = settings.GetString(platform::kNetAllowedClientsKey, "");
  options.maxPerAddress = RangeSetting(settings, platform::kNetClientsPerAddressKey,
                                       platform::kNetClientsPerAddressDefault, 1, options.maxClients);
  options.unreadMs = 1000u * static_cast<uint32_t>(RangeSetting(settings, platform::kNetUnreadSecondsKey,
                                                                platform::kNetUnreadSecondsDefault, 1, 86400));
  return options;
}

TDataNet::TDataNet(const LapRing& ring, std::function<TCategoryRecords*()> records, TDataNetOptions options)
    : ring_(ring),
      records_(std::move(records)),
      options_(std::move(options)),
      recordsCredits_(kRecordsBurst),
      recordsCreditTick_(platform::GetTickCount()),
      events_([this](const std::string& line) {
        if (Log) Log(line);
      }) {
  Log = [](const std::string& line) { std::fprintf(stderr, "korvex: %s\n", line.c_str()); };
  allowed_ = FeedAllowList(options_.allowedClients,
                           [this](const std::string& entry) { badAllowEntries_.push_back(entry); });
  server_ = std::make_unique<Server>(*this);
  QObject::connect(server_.get(), &QTcpServer::acceptError, this, [this] { WSocketServer1BgException(); });
  check_ = std::make_unique<QTimer>();
  check_->setInterval(static_cast<int>(std::clamp<uint32_t>(options_.unreadMs / 4, 50, 1000)));
  QObject::connect(check_.get(), &QTimer::timeout, this, [this] {
    CloseClientsNotTaking();
    events_.Flush(false);
  });
  owed_ = std::make_unique<QTimer>();
  owed_->setSingleShot(true);
  QObject::connect(owed_.get(), &QTimer::timeout, this, [this] { SendOwedRecords(); });
}

TDataNet::TDataNet(TDataB& db, const platform::SettingsSource& settings)
    : TDataNet(db.lapRing, [&db] { return db.categoryRecords.get(); }, ReadLapFeedOptions(settings)) {
  Log = [&db](const std::string& line) {
    if (db.Log) db.Log(line);
  };
}

TDataNet::~TDataNet() {
  notifyWindow_ = nullptr;
  check_.reset();
  owed_.reset();
  server_->close();
  for (TTcpSrvClient* client : clients_) {
    QObject::disconnect(client, nullptr, this, nullptr);
    delete client;
  }
  clients_.clear();
}

void TDataNet::SetActive(bool active) {
  if (!active) {
    check_->stop();
    owed_->stop();
    server_->close();
    const std::vector<TTcpSrvClient*> open = clients_;
    for (TTcpSrvClient* client : open) client->abort();
    events_.Flush(true);
    return;
  }
  if (server_->isListening()) return;
  for (const std::string& entry : badAllowEntries_)
    if (Log) Log("lap feed: \"" + entry + "\" in netAllowedClients is neither an address nor a prefix; it admits nobody");
  badAllowEntries_.clear();
  const QHostAddress address(QString::fromStdString(options_.listenAddress));
  const bool listening = !address.isNull() && server_->listen(address, options_.port);
  if (!listening) {
    const std::string reason = address.isNull() ? "not an address" : server_->errorString().toStdString();
    throw platform::Exception("The lap feed cannot listen on " + options_.listenAddress + ":" +
                              std::to_string(options_.port) + ": " + reason);
  }
  check_->start();
}

bool TDataNet::Active() const { return server_->isListening(); }

uint16_t TDataNet::ListeningPort() const { return server_->isListening() ? server_->serverPort() : 0; }

void TDataNet::Post(platform::WParam w, platform::LParam l) {
  if (notifyWindow_) notifyWindow_->Post(WM_NETSTATUS, w, l);
}

void TDataNet::WSocketServer1ClientConnect(qintptr descriptor) {
  const QHostAddress peer = PlainPeerAddress(PeerOf(descriptor));
  const std::string address = peer.toString().toStdString();
  if (!allowed_.Admits(peer)) {
    ::close(static_cast<int>(descriptor));
    events_.Event("refused", address, "lap feed: refused " + address + " (not in netAllowedClients)");
    return;
  }
  if (!MakeRoomFor(address)) {
    TurnAway(descriptor, address);
    return;
  }
  auto* client = new TTcpSrvClient(this);
  if (!client->setSocketDescriptor(descriptor)) {
    ::close(static_cast<int>(descriptor));
    delete client;
    churn_.Left(address, platform::GetTickCount());
    return;
  }
  client->setReadBufferSize(kClientReadChunk);
  client->connectTime = platform::LocalNowMs();
  client->address = address;
  client->takenTick = platform::GetTickCount();
  clients_.push_back(client);
  QObject::connect(client, &QTcpSocket::readyRead, this, [this, client] { ClientDataAvailable(client); });
  QObject::connect(client, &QAbstractSocket::errorOccurred, this, [this, client] { ClientBgException(client); });
  QObject::connect(client, &QAbstractSocket::disconnected, this,
                   [this, client] { WSocketServer1ClientDisconnect(client); });

  Post(static_cast<platform::WParam>(clients_.size()), kNetClientConnected);
  SendRecordsOnArrival(client);
  // The records' send may have aborted this client at its cap.
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) return;
  if (!Queue(client, kBanner)) AbortOverCap({client});
}

// One from an address at its bound takes the place of that address's
// oldest connection: a copy that connects again after a network break
// replaces the socket it left behind. When every place is taken, the
// standings decide (greater gives way first): whether the client takes
// nothing of what waits for it, its address's churn, the places its address
// holds, and then the newest goes. A newcomer stands as one that takes what
// it is sent, with its own address's place counted. It wins a tie, so a
// copy gets in beside sockets that only hold places; sockets that come back
// the moment they are closed lose every tie after their first return, so
// they push out only each other and soon only turn themselves away, while
// a copy waits seconds before it tries again and never churns. A newcomer
// that stands worse than every client there takes its own address's oldest
// place when it has one, and is turned away when it has none.
bool TDataNet::MakeRoomFor(const std::string& address) {
  const uint32_t now = platform::GetTickCount();
  churn_.Came(address, now);
  const size_t perAddress = static_cast<size_t>(std::max(options_.maxPerAddress, 1));
  std::vector<TTcpSrvClient*> same;
  for (TTcpSrvClient* client : clients_)
    if (client->address == address) same.push_back(client);
  size_t kept = 0;  // same[kept..] are still open
  for (; kept + perAddress <= same.size(); ++kept) {
    events_.Event("replaced an older connection of", address,
                  "lap feed: a new connection from " + address + " replaced its oldest (netClientsPerAddress " +
                      std::to_string(perAddress) + ")");
    Drop(same[kept]);
  }
  if (clients_.empty() || clients_.size() < static_cast<size_t>(std::max(options_.maxClients, 1))) return true;
  std::map<std::string, size_t> held;
  for (const TTcpSrvClient* client : clients_) ++held[client->address];
  using Standing = std::tuple<bool, uint32_t, size_t>;
  TTcpSrvClient* worst = nullptr;
  Standing worstStanding;
  for (TTcpSrvClient* client : clients_) {
    const Standing standing{StillFor(client, now) >= kStillMs, churn_.Count(client->address, now),
                            held[client->address]};
    if (!worst || standing >= worstStanding) {  // ties: the newer
      worst = client;
      worstStanding = standing;
    }
  }
  const Standing newcomer{false, churn_.Count(address, now), held[address] + 1};
  const std::string count = " (" + std::to_string(clients_.size()) + " clients)";
  if (newcomer <= worstStanding) {
    events_.Event("made room for", address,
                  "lap feed: made room for " + address + " by closing a connection of " + worst->address + count);
    Drop(worst);
    return true;
  }
  if (kept < same.size()) {
    events_.Event("replaced an older connection of", address,
                  "lap feed: a new connection from " + address + " replaced its oldest (every place taken)");
    Drop(same[kept]);
    return true;
  }
  return false;
}

// What a full feed sends before it closes a connection: the records block
// and the too-busy banner, each with the line end. Both fit the new
// connection's empty send buffer; what would not is lost with it.
void TDataNet::TurnAway(qintptr descriptor, const std::string& address) {
  const std::string bytes = RecordsBlock(-1) + kFeedLineEnd + kBannerTooBusy + kFeedLineEnd;
  const int fd = static_cast<int>(descriptor);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);  // see above
  ::close(fd);
  churn_.Left(address, platform::GetTickCount());
  events_.Event("turned away", address,
                "lap feed: turned away " + address + ": every place is held (" + std::to_string(clients_.size()) +
                    " clients) and it comes back at once when closed, more often than any of them");
}

uint32_t TDataNet::StillFor(TTcpSrvClient* client, uint32_t now) {
  const int64_t waiting = client->bytesToWrite() + UnacknowledgedBytes(*client);
  const int64_t taken = client->written - waiting;
  if (waiting == 0 || taken > client->takenSeen) {
    client->takenSeen = taken;
    client->takenTick = now;
    return 0;
  }
  return platform::TicksSince(client->takenTick, now);
}

// Taken = handed to the socket minus what Qt and the system still hold for
// the peer. A client whose taken count has not moved while something was
// waiting for it, for `unreadMs`, does not read or is gone.
void TDataNet::CloseClientsNotTaking() {
  const uint32_t now = platform::GetTickCount();
  std::vector<TTcpSrvClient*> stalled;
  for (TTcpSrvClient* client : clients_)
    if (StillFor(client, now) >= options_.unreadMs) stalled.push_back(client);
  for (TTcpSrvClient* client : stalled) {
    events_.Event("closed unread", client->address,
                  "lap feed: closed " + client->address + ": it took nothing of what it was sent for " +
                      SecondsText(options_.unreadMs));
    Drop(client);
  }
}

void TDataNet::Drop(TTcpSrvClient* client) {
  client->abort();
  WSocketServer1ClientDisconnect(client);  // nothing left to do when the abort ran it
}

void TDataNet::WSocketServer1ClientDisconnect(TTcpSrvClient* client) {
  const auto it = std::find(clients_.begin(), clients_.end(), client);
  if (it == clients_.end()) return;
  churn_.Left(client->address, platform::GetTickCount());
  Post(static_cast<platform::WParam>(clients_.size() - 1), kNetClientLeft);
  clients_.erase(it);
  discardedByGone_ += client->input.DiscardedLines();
  QObject::disconnect(client, nullptr, this, nullptr);
  client->deleteLater();
}

// An error of the listening socket (out of descriptors, say) leaves it
// listening. Qt pauses accepting after one; accepting resumes a second later,
// so a lasting cause does not turn into a busy loop.
void TDataNet::WSocketServer1BgException() {
  if (Log) Log("lap feed: accepting a connection failed: " + server_->errorString().toStdString());
  QTimer::singleShot(kAcceptRetryMs, server_.get(), [this] { server_->resumeAccepting(); });
}

void TDataNet::ClientDataAvailable(TTcpSrvClient* client) {
  const QByteArray bytes = client->readAll();
  client->input.Feed(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
}

void TDataNet::ClientBgException(TTcpSrvClient* client) { client->abort(); }

bool TDataNet::FitsCap(const TTcpSrvClient* client, size_t bytes) const {
  return client->bytesToWrite() + static_cast<int64_t>(bytes) <= options_.outputCap;
}

// Queues `block` and the line end; false, with nothing queued, when that
// would pass the cap (the caller then aborts the client).
bool TDataNet::Queue(TTcpSrvClient* client, const std::string& block) {
  if (!FitsCap(client, block.size() + 1)) return false;
  std::string line = block;
  line += kFeedLineEnd;
  const qint64 queued = client->write(line.data(), static_cast<qint64>(line.size()));
  if (queued > 0) client->written += queued;
  counters_.peakQueuedBytes = std::max<int64_t>(counters_.peakQueuedBytes, client->bytesToWrite());
  return true;
}

void TDataNet::AbortOverCap(const std::vector<TTcpSrvClient*>& over) {
  // A client the send loop left is listed until dropped here; the pointer
  // stays valid after (the socket is deleted later).
  for (TTcpSrvClient* client : over) {
    if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) continue;
    ++counters_.overCapAborts;
    events_.Event("closed over its output cap", client->address,
                  "lap feed: closed " + client->address + ": it left more than " +
                      std::to_string(options_.outputCap) + " bytes unread");
    Drop(client);
  }
}

std::string TDataNet::FormatLapBlock(int slot) {
  if (slot < 0 || slot >= kLapRingSize) return std::string();
  std::string block = LapBlockText(ring_[static_cast<size_t>(slot)], blockCounter);
  blockCounter = NextBlockNumber(blockCounter);
  return block;
}

void TDataNet::SendLap(int slot) {
  const std::vector<TTcpSrvClient*> snapshot = clients_;
  std::vector<TTcpSrvClient*> over;
  for (TTcpSrvClient* client : snapshot) {
    // A block that is not sent gives its number back, so the clients that
    // read see consecutive ids.
    const int32_t number = blockCounter;
    if (!Queue(client, FormatLapBlock(slot))) {
      blockCounter = number;
      over.push_back(client);
    }
  }
  AbortOverCap(over);
}

std::string TDataNet::RecordsBlock(int index) {
  // An index below -1 or beyond the list chooses no entry.
  std::string block;
  TCategoryRecords* records = records_ ? records_() : nullptr;
  if (!records) {
    block = RecordBlockText({}, blockCounter);
  } else {
    auto locked = records->Lock();
    std::vector<const TDatiRecord*> chosen;
    for (size_t i = 0; i < locked->size(); ++i)
      if (index == -1 || static_cast<size_t>(index) == i) chosen.push_back((*locked)[i].get());
    block = RecordBlockText(chosen, blockCounter);
  }
  blockCounter = NextBlockNumber(blockCounter);
  return block;
}

void TDataNet::SendCategoryRecords(int index) {
  const std::string block = RecordsBlock(index);
  const std::vector<TTcpSrvClient*> snapshot = clients_;
  std::vector<TTcpSrvClient*> over;
  for (TTcpSrvClient* client : snapshot) {
    if (index == -1) client->recordsOwed = false;
    if (!Queue(client, block)) over.push_back(client);
  }
  AbortOverCap(over);
}

// Arrivals come in bursts when copies start together, and without end when
// sockets churn: the others get the list at once while credits last, and
// otherwise one block for all the arrivals of the next second.
void TDataNet::SendRecordsOnArrival(TTcpSrvClient* newcomer) {
  if (TakeRecordsCredit()) {
    SendCategoryRecords(-1);
    return;
  }
  for (TTcpSrvClient* client : clients_)
    if (client != newcomer) client->recordsOwed = true;
  if (!Queue(newcomer, RecordsBlock(-1))) AbortOverCap({newcomer});
  if (!owed_->isActive()) owed_->start(static_cast<int>(kRecordsCreditMs));
}

bool TDataNet::TakeRecordsCredit() {
  const uint32_t now = platform::GetTickCount();
  const uint32_t earned = platform::TicksSince(recordsCreditTick_, now) / kRecordsCreditMs;
  if (earned > 0) {
    recordsCredits_ = static_cast<int32_t>(std::min<uint32_t>(kRecordsBurst, recordsCredits_ + earned));
    recordsCreditTick_ += earned * kRecordsCreditMs;
  }
  if (recordsCredits_ == 0) return false;
  if (recordsCredits_ == kRecordsBurst) recordsCreditTick_ = now;  // a full purse earns nothing
  --recordsCredits_;
  return true;
}

void TDataNet::SendOwedRecords() {
  std::vector<TTcpSrvClient*> owed;
  for (TTcpSrvClient* client : clients_)
    if (client->recordsOwed) owed.push_back(client);
  if (owed.empty()) return;
  const std::string block = RecordsBlock(-1);
  std::vector<TTcpSrvClient*> over;
  for (TTcpSrvClient* client : owed) {
    client->recordsOwed = false;
    if (!Queue(client, block)) over.push_back(client);
  }
  AbortOverCap(over);
}

TDataNet::Counters TDataNet::GetCounters() const {
  Counters c = counters_;
  c.discardedLines = discardedByGone_;
  for (const TTcpSrvClient* client : clients_) c.discardedLines += client->input.DiscardedLines();
  return c;
}

}  // namespace laps
