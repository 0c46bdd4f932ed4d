// The lap feed: a TCP server (port 6648 by default) that sends every client
// each new lap (`LAP_FREE`) and today's category best laps (`RECORD_FREE`)
// as text blocks ended by 0x03, and reports its client count to the main
// window with WM_NETSTATUS.
//
// Invariants:
// - Window thread only: the sockets run in the Qt event loop of the thread
//   that made the object, and nothing here waits. A send only queues.
// - Clients are kept in accept order; a client stays counted until its
//   disconnected signal, which posts (count - 1, kNetClientLeft) first.
// - Each block carries `blockCounter`, which then moves on with a wrap at
//   2^31. A lap block is numbered per client; a record block once.
// - No client queues more than `outputCap` bytes: one that would is aborted
//   (and counted). A peer outside the allow list is closed before a byte
//   is sent, and neither counted nor reported to the window.
// - At most `maxPerAddress` connections per peer address and `maxClients`
//   in all. A newcomer whose address is at its bound replaces that
//   address's oldest. When every place is taken, the client that has earned
//   its place least gives way: one that takes nothing of what it was sent,
//   then one whose address keeps coming back the moment it is closed
//   (FeedChurn), then one whose address holds the most places, then the
//   newest. A newcomer is turned away only when it has earned less than
//   every client there (its address churns more); so neither idle sockets
//   nor churning ones can keep a copy out or push it off (see MakeRoomFor).
// - A newcomer's arrival sends the whole category list to every client, but
//   to the others at most kRecordsBurst times at once and then once a
//   second; arrivals beyond that owe them one block, sent when the second is
//   up. A client turned away gets its own block and "Sorry, too many
//   clients", and costs the others nothing.
// - A client that has taken none of what it was sent for `unreadMs` (it
//   does not read, or is gone without a word) is closed.
// - Refusals, evictions and closures go to Log through a FeedEventLog, so a
//   flood of one kind from one address costs the log two lines.
// - What a client sends is cut into lines of at most 1000 bytes; only the
//   last line is kept (never shown or logged).
//
// How the main window uses it (on its thread):
//   auto net = std::make_unique<laps::TDataNet>(*DataB, settings);
//   net->SetNotifyWindow(&mainWindowTarget);
//   try { if (!DataB->client) net->SetActive(true); }      // first showing
//   catch (const std::exception& e) { /* show e.what(); run without a feed */ }
//   ...
//   net->SetActive(false);                                  // on close
// The lap engine calls SendLap and SendCategoryRecords through LapBroadcast.
#pragma once

#include <QObject>
#include <QTcpSocket>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "laps/FeedAllowList.h"
#include "laps/FeedChurn.h"
#include "laps/FeedEventLog.h"
#include "laps/LapBroadcast.h"
#include "laps/LapFeedText.h"
#include "laps/LapRing.h"
#include "laps/LapState.h"
#include "platform/MessageTarget.h"
#include "platform/SettingsSource.h"

class QTcpServer;
class QTimer;

namespace laps {

class TDataB;

struct TDataNetOptions {
  std::string listenAddress = "0.0.0.0";
  uint16_t port = 6648;          // 0: the system picks one (tests)
  std::string allowedClients;    // see FeedAllowList; empty admits everyone
  int32_t maxClients = 30;
  int32_t maxPerAddress = 2;     // connections of one peer address
  uint32_t unreadMs = 60000;     // a client taking nothing this long is closed
  int64_t outputCap = 1 << 20;   // bytes queued per client
};

// netListenAddress, netAllowedClients, netClientsPerAddress (1 or more) and
// netUnreadSeconds (1 to 86400); the port, the client limit and the cap keep
// their defaults.
TDataNetOptions ReadLapFeedOptions(const platform::SettingsSource& settings);

// One connection of the feed.
class TTcpSrvClient : public QTcpSocket {
 public:
  explicit TTcpSrvClient(QObject* parent) : QTcpSocket(parent) {}
  // The last line the client sent, trimmed.
  const std::string& lastLine() const { return input.LastLine(); }
  int64_t connectTime = 0;  // wall clock, ms since 1899-12-30
  ClientLineAssembler input;
  std::string address;      // the peer, in PlainPeerAddress form
  int64_t written = 0;      // bytes handed to the socket
  int64_t takenSeen = 0;    // bytes the peer had taken at the last progress
  uint32_t takenTick = 0;   // the tick of that progress
  bool recordsOwed = false; // a later arrival's records block is yet to come
};

class TDataNet : public QObject, public LapBroadcast {
 public:
  // `records` gives the category list (it may give null: no entries).
  TDataNet(const LapRing& ring, std::function<TCategoryRecords*()> records, TDataNetOptions options = {});
  // The data module's ring and category list, options from the settings.
  TDataNet(TDataB& db, const platform::SettingsSource& settings);
  ~TDataNet() override;

  // Clients connected now.
  int32_t GetClientCount() const { return static_cast<int32_t>(clients_.size()); }
  // true: listen (raises platform::Exception naming the address, port and
  // reason when it cannot); false: stop listening and close every client.
  void SetActive(bool active);
  bool Active() const;
  // The port listened on (the system's pick for port 0), 0 when inactive.
  uint16_t ListeningPort() const;
  // Receives WM_NETSTATUS; null posts nothing.
  void SetNotifyWindow(platform::MessageTarget* window) { notifyWindow_ = window; }

  void SendLap(int slot) override;
  void SendCategoryRecords(int index) override;
  // The LAP_FREE text of ring slot `slot`, numbered with `blockCounter`,
  // which moves on; empty, with the counter unchanged, for a slot outside
  // 0..14.
  std::string FormatLapBlock(int slot);

  int32_t blockCounter = 0;

  struct Counters {
    uint64_t discardedLines = 0;   // client lines over the limit
    uint64_t overCapAborts = 0;    // clients aborted at the output cap
    int64_t peakQueuedBytes = 0;   // the most any client had queued
  };
  Counters GetCounters() const;
  // The connections in accept order.
  const std::vector<TTcpSrvClient*>& Clients() const { return clients_; }
  // One line per event worth keeping; stderr by default (the data module's
  // log with the module's constructor). A bad allow-list entry is reported
  // here at the first SetActive(true).
  std::function<void(const std::string&)> Log;

 private:
  class Server;
  void WSocketServer1ClientConnect(qintptr descriptor);
  void WSocketServer1ClientDisconnect(TTcpSrvClient* client);
  void WSocketServer1BgException();
  void ClientDataAvailable(TTcpSrvClient* client);
  void ClientBgException(TTcpSrvClient* client);
  // False when the newcomer from `address` is the one to turn away.
  bool MakeRoomFor(const std::string& address);
  void TurnAway(qintptr descriptor, const std::string& address);
  // How long `client` has taken nothing while something waited for it (0
  // when nothing waits); notes its progress.
  uint32_t StillFor(TTcpSrvClient* client, uint32_t now);
  void CloseClientsNotTaking();
  // The RECORD_FREE text of `index` (see SendCategoryRecords), numbered.
  std::string RecordsBlock(int index);
  void SendRecordsOnArrival(TTcpSrvClient* newcomer);
  bool TakeRecordsCredit();
  void SendOwedRecords();
  // Closes `client` now; the disconnect handler runs before this returns.
  void Drop(TTcpSrvClient* client);
  bool Queue(TTcpSrvClient* client, const std::string& block);
  void AbortOverCap(const std::vector<TTcpSrvClient*>& clients);
  void Post(platform::WParam w, platform::LParam l);
  bool FitsCap(const TTcpSrvClient* client, size_t bytes) const;

  const LapRing& ring_;
  std::function<TCategoryRecords*()> records_;
  TDataNetOptions options_;
  FeedAllowList allowed_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<QTimer> check_;  // CloseClientsNotTaking and the event log's counts
  std::unique_ptr<QTimer> owed_;   // SendOwedRecords
  int32_t recordsCredits_;         // arrivals that may still send the list to everyone at once
  uint32_t recordsCreditTick_ = 0; // credits are earned from here
  FeedChurn churn_;
  FeedEventLog events_;
  std::vector<TTcpSrvClient*> clients_;  // owned through Qt parenthood by the server
  platform::MessageTarget* notifyWindow_ = nullptr;
  Counters counters_;
  uint64_t discardedByGone_ = 0;  // lines discarded by clients that have left
  std::vector<std::string> badAllowEntries_;  // reported once, then cleared
};

}  // namespace laps
