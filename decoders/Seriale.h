// TThSeriale: the base of every decoder reader thread, and the one message,
// WM_DECODER, by which readers hand passings, status, clock, raw records and
// discovery lists to a window (a platform::MessageTarget).
//
// Invariants:
// - The thread never starts in a constructor: the owner constructs, then calls
//   Start(). A reader whose port failed is terminated before it starts.
// - Every reader's destructor calls StopThread() first (set the terminate flag,
//   wake the loop, cancel the reader's sends and hand-overs, join) and only
//   then releases what its loop uses; the base destructor repeats it as a
//   safety net. Whoever calls StopThread first (the owner, as TDecoder does,
//   or the reader's own destructor), every hand-over is cancelled before the
//   join, so a thread blocked handing a message to the deleting window ends.
// - Fields shared with the window thread are atomics; VersionInfo and NameInfo
//   sit under a mutex and are handed out as copies.
// - Each send fills a fresh zeroed record, then the values of its kind; the
//   record lives on the sender's stack and is valid only during the handler.
// - Times are integer milliseconds: elapsed = uint32_t(now - StartTick).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/DecoderFields.h"
#include "platform/HostResolver.h"
#include "platform/MessageTarget.h"
#include "platform/SerialPort.h"
#include "platform/SettingsSource.h"
#include "platform/UserNotifier.h"
#include "platform/WakeEvent.h"

namespace decoders {

// The window message of every reader; WParam is a TDecoderMsgKind, LParam the
// address of the record (kind 4: of a TStringList).
constexpr uint32_t WM_DECODER = 1579;

enum TDecoderMsgKind : uint32_t {
  dmkPassing = 0,
  dmkStatus = 1,
  dmkClock = 2,
  dmkRaw = 3,
  dmkDiscovery = 4,
};

// Kinds 0, 1 and 2 share this layout; a receiver reads only its kind's fields.
struct TDecoderRecord {
  uint32_t role;
  uint32_t transponder;  // 0xFFFFFFFF = race start signal
  uint16_t hours;        // not wrapped at 24
  uint16_t minutes;
  uint16_t seconds;
  uint16_t milliseconds;
  uint32_t passingNumber;  // 0xFFFFFFFF = none
  uint32_t hits;           // 0xFFFFFFFF = none
  uint32_t strength;       // 0xFFFFFFFF = none
  int32_t noise;           // -1 = none
  int32_t satellites;      // -1 = none
  float inputVoltage;      // -1.0 = none
  float transponderVoltage;
  float temperature;
  float transponderTemperature;
  bool batteryLow;
  bool connected;
  bool satelliteData;
  uint32_t decoderFlags;
  uint32_t extraValue;
  bool resendEnd;
};
using TPassingRecord = TDecoderRecord;
using TDecoderStatusRecord = TDecoderRecord;
using TDecoderClockRecord = TDecoderRecord;

constexpr uint32_t kNoValue = 0xFFFFFFFFu;
constexpr uint32_t kStartSignal = 0xFFFFFFFFu;
constexpr size_t kRawRecordBytes = 2000;

// Kind 3: a record of a binary protocol kept for diagnostics.
struct TDecoderRawRecord {
  uint32_t role = 0;
  uint32_t recordType = 0;
  uint32_t length = 0;         // the record's full length
  std::string text;            // "<tag = value,"text">" items
  std::vector<uint8_t> bytes;  // the first kRawRecordBytes bytes at most
};

// Kind 4: one line per decoder found.
using TStringList = std::vector<std::string>;

// ---- Time helpers: integer milliseconds only (the split is DecoderFields'). ----

// Milliseconds from `startTick` to `now`, across the 32-bit wrap.
inline uint32_t ElapsedMs(uint32_t startTick, uint32_t now) {
  return now - startTick;
}
// The passing or clock time of a record as milliseconds (for receivers).
int64_t RecordTimeMs(const TDecoderRecord& r);

// ---- Line assembly shared by the text readers. ----

// A start byte restarts the line at position 0, LF ends it, and a line that
// reaches kMaxLine bytes without LF is discarded.
class TLineAssembler {
 public:
  static constexpr size_t kMaxLine = 2000;
  explicit TLineAssembler(std::string startBytes) : starts_(std::move(startBytes)) {}
  // Takes one byte; true when it completed a line (ending with LF), which
  // stays in Line() until the next byte.
  bool Feed(uint8_t b);
  const std::string& Line() const { return line_; }
  void Reset() { line_.clear(); }
  // Feeds `size` bytes and hands each line they complete to `onLine`: the
  // byte loop of every text reader's HandleBytes.
  template <class OnLine>
  void FeedAll(const uint8_t* data, size_t size, OnLine&& onLine) {
    for (size_t i = 0; i < size; ++i)
      if (Feed(data[i])) onLine(line_);
  }
  // Lines discarded for length.
  uint64_t Overflows() const { return overflows_; }

 private:
  std::string starts_;
  std::string line_;
  bool complete_ = false;
  uint64_t overflows_ = 0;
};

// What the readers need from the program: settings (port devices), the
// message boxes, the host-name lookup of the network readers and a log for
// what a reader does on its own (a passing it drops, a new time base). Each
// may be null (no settings: defaults; no notifier: silent; no resolver: the
// system's; no log: standard error). The log is called on the reader thread:
// it must be safe to call from any thread.
struct TReaderEnv {
  const platform::SettingsSource* settings = nullptr;
  platform::UserNotifier* notifier = nullptr;
  platform::HostResolver* resolver = nullptr;
  std::function<void(const std::string&)> log = nullptr;
};

struct TReaderCounters {
  uint64_t malformed = 0;  // lines or records dropped as unreadable
  uint64_t checksum = 0;   // records that failed their checksum
  uint64_t dropped = 0;    // passings dropped (out of window, no time base, ...)
};

class TThSeriale {
 public:
  // Error codes kept in ErrorCode.
  static constexpr int kErrInvalidHandle = -2;
  static constexpr int kErrNotSerial = -3;
  static constexpr int kErrCrc = -5;

  // Nothing opened, role and type 0 (the proxy).
  TThSeriale();
  // Opens `port` unless it is none (number 0 and no path).
  TThSeriale(int decoderType, const platform::PortRef& port, int baud, char parity, int dataBits,
             int stopBits, int portRole, const TReaderEnv& env);
  // Role 0 (the keyboard reader).
  TThSeriale(int decoderType, const platform::PortRef& port, int baud, char parity, int dataBits,
             int stopBits, const TReaderEnv& env);
  virtual ~TThSeriale();
  TThSeriale(const TThSeriale&) = delete;
  TThSeriale& operator=(const TThSeriale&) = delete;

  // Starts the thread running Execute (nothing when already terminated).
  void Start();
  // Sets the terminate flag and wakes the loop.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Terminates, cancels the pending send and every hand-over of the reader
  // (StopSignals), joins. Safe to call again, from any destructor.
  void StopThread();

  // The target of WM_DECODER (null sends nothing). Set once, before InitDecoder.
  void SetWindow(platform::MessageTarget* window);
  platform::MessageTarget* GetWindow() const { return Window.load(std::memory_order_acquire); }

  // ---- The operations the windows call (through TDecoder). ----
  virtual void SetManualTransponder(uint32_t transponder);
  virtual void InitDecoder() {}
  virtual uint64_t StartTiming() { return 0; }
  virtual void StopTiming() {}
  virtual void SendCommand(const std::string& /*text*/) {}
  // Without a stream asks the decoder to resend passings; with one replays it.
  virtual bool RequestResend(uint32_t /*from*/, uint32_t /*to*/, bool /*useTo*/,
                             uint64_t /*timeReference*/, std::istream* /*stream*/) {
    return false;
  }
  virtual std::string GetPortDescription();
  virtual std::string GetVersionInfo();
  virtual std::string GetNameInfo();
  virtual void DiscoverDecoders() {}
  virtual void SetNetworkSettings(const uint8_t /*macTail*/[3], const uint8_t /*address*/[4],
                                  const uint8_t /*mask*/[4]) {}
  virtual void SetSensitivityLevel(int32_t /*sensitivity*/, int32_t /*level*/) {}
  virtual void GetSensitivityLevel(int32_t& /*sensitivity*/, int32_t& /*level*/) {}
  virtual void GetStatusValues(int32_t& /*v1*/, int32_t& /*v2*/, int32_t& /*v3*/, float& /*v4*/,
                               int32_t& /*v5*/) {}

  // Before the reader is freed: it delivers what it has in hand (passings it
  // holds, records unread on its transport) and then reads no more. This asks
  // and returns at once; the window keeps delivering until FinalDeliveryDone
  // (bounded by the caller), then frees it. A reader that holds nothing
  // between its rounds (the default) is done at once.
  virtual void BeginFinalDelivery() {}
  virtual bool FinalDeliveryDone() const { return true; }

  virtual bool IsConnected() const { return Connected.load(); }
  virtual bool IsTimeSynchronised() const { return TimeSynchronised.load(); }
  virtual int GetDecoderType() const { return DecoderType; }
  virtual int GetErrorCode() const { return ErrorCode.load(); }
  virtual TReaderCounters GetCounters() const;
  int GetPortRole() const { return PortRole; }

  // ---- CRC-16 (polynomial 0x1021, initial 0xFFFF, byte entering after the
  // table step, no reflection, no final XOR). ----
  uint16_t Crc16Buffer(const uint8_t* bytes, long length) const;
  // Stops at the first NUL; characters enter sign-extended (0x80 -> 0xFF80).
  uint16_t Crc16Text(const char* text) const;
  uint16_t Crc16Text(const std::string& text) const { return Crc16Text(text.c_str()); }
  void BuildCrcTable();

 protected:
  // The reader loop; the base has none.
  virtual void Execute() {}
  // Called by StopThread once the terminate flag is set, before the join:
  // a reader with hand-overs or wake-ups of its own cancels and signals them
  // here. Runs on the stopping thread; may run more than once.
  virtual void StopSignals() {}

  // ---- Senders: no-ops while Window is null; true when the handler ran. ----
  bool SendPassing(uint32_t role, uint32_t transponder, uint16_t hours, uint16_t minutes,
                   uint16_t seconds, uint16_t milliseconds, uint32_t passingNumber, uint32_t hits,
                   uint32_t strength, bool batteryLow, uint32_t decoderFlags,
                   float transponderVoltage, float transponderTemperature, uint32_t extraValue,
                   bool resendEnd);
  bool SendDecoderStatus(uint32_t role, bool connected, int32_t noise, float temperature,
                         float inputVoltage, bool satelliteData, int32_t satellites);
  bool SendDecoderClock(uint32_t role, uint16_t hours, uint16_t minutes, uint16_t seconds,
                        uint16_t milliseconds);
  bool SendRawRecord(uint32_t role, uint32_t recordType, uint32_t length, const uint8_t* bytes,
                     const std::string& text);
  bool SendDiscoveryList(const TStringList& list);

  // A passing without decoder data at `elapsedMs` (markers for every value).
  bool SendManualPassing(uint32_t transponder, uint32_t elapsedMs);
  // A status without data: connected as given, every value unknown.
  bool SendNoDataStatus(bool connected);
  // One round of the common timing work: while TimingRunning a clock message
  // on each new second of elapsed time (as `clock` says), and the queued
  // manual transponder taken with exchange(0) (so a number queued during the
  // delivery is kept) and sent while timing runs or when `manualAlways`;
  // otherwise discarded.
  enum class TClockMessages {
    kNone,          // the reader forwards the decoder's own clock instead
    kElapsed,       // the elapsed time with its milliseconds
    kWholeSeconds,  // the elapsed time with milliseconds 0 (the keyboard reader)
  };
  void TimingRound(TClockMessages clock, bool manualAlways);
  // Timing starts now: elapsed time counts from here and the next round
  // sends a clock message.
  void BeginTiming();

  // Waits up to `periodMs` for port input, a wake-up or `extraWakeFd` (-1:
  // none; a reader's command wake-up); true when the port has input. Without
  // a port it waits for the wake-ups only.
  bool IdleWait(uint32_t periodMs, int extraWakeFd = -1);
  // Reads what is queued on the port (at most `max` bytes); empty when nothing.
  std::vector<uint8_t> ReadQueued(size_t max = 4096);
  // The loop of the serial readers that poll their port: while not terminated
  // and the port is open, hands what is queued to `onBytes`, runs `round`
  // (also between reads, so a steady stream holds nothing back) and idles
  // `periodMs` when nothing came. `guarded`: an exception ends only its round;
  // otherwise it ends the thread.
  void RunPortLoop(uint32_t periodMs, bool guarded,
                   const std::function<void(const uint8_t*, size_t)>& onBytes,
                   const std::function<void()>& round);
  bool IsPortOpen() const { return Port.IsOpen(); }
  // Start ran and the thread is not yet joined (owner's view).
  bool ThreadStarted() const { return thread_.joinable(); }
  // "Com. <port>" while the port is open, else empty: the serial readers'
  // port description.
  std::string SerialDescription() const;
  // Readable once Terminate ran: readers that poll descriptors of their own
  // (sockets) add it to their poll so the destructor never waits a period.
  int WakeFd() const { return wake_.Fd(); }
  // RTS of the port; a virtual seam so tests can record the order.
  virtual void SetRts(bool on);
  // A wait of the window thread for the reader: keeps delivering messages to
  // the window while it waits (never a plain sleep on the owner thread).
  bool WaitOnWindow(const std::function<bool()>& pred, uint32_t timeoutMs);

  void SetVersionInfo(const std::string& text);
  void SetNameInfo(const std::string& text);
  // ---- Silence bookkeeping (reader thread). ----
  // Data came from the decoder at `now`: connected, and a silence after it is
  // reported again.
  void NoteData(uint32_t now);
  // Once per silence of more than `silenceMs` since the last data (or the
  // loop's start): connected false and a no-data status, whether or not the
  // reader was connected before.
  void CheckSilence(uint32_t silenceMs);
  // While connected, a silence of more than `silenceMs` ends the connection:
  // true when it did just now (the caller then sends the no-data status).
  bool SilenceEndsConnection(uint32_t silenceMs);

  // One line to the environment's log (standard error without one).
  void LogLine(const std::string& line) const;

  void CountMalformed() { malformed_.fetch_add(1); }
  void CountChecksum() { checksum_.fetch_add(1); }
  void CountDropped() { dropped_.fetch_add(1); }

  void OpenComPort(int decoderType, const platform::PortRef& port, int baud, char parity,
                   int dataBits, int stopBits, int portRole);
  void ClosePort();

  // ---- State, as the windows and readers see it. ----
  TReaderEnv Env;
  std::atomic<platform::MessageTarget*> Window{nullptr};
  uint16_t CrcTable[256] = {};
  platform::SerialPort Port;
  platform::PortRef ComNumber;  // the open port; none when closed
  std::atomic<int> ErrorCode{0};
  std::atomic<bool> Connected{false};
  std::atomic<bool> TimingRunning{false};
  std::atomic<bool> TimeSynchronised{false};
  std::atomic<uint32_t> ManualTransponder{0};
  int PortRole = 0;
  bool LogMode = false;
  int DecoderType = 0;
  std::atomic<uint32_t> StartTick{0};
  std::atomic<uint32_t> LastDataTick{0};
  std::atomic<int32_t> LastSecond{-1};

 private:
  bool Deliver(uint32_t kind, const void* record);
  void ThreadMain();

  std::mutex infoMutex_;
  std::string versionInfo_;
  std::string nameInfo_;
  std::atomic<platform::SenderToken> token_{0};
  std::atomic<bool> terminated_{false};
  platform::WakeEvent wake_;
  std::thread thread_;
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> checksum_{0};
  std::atomic<uint64_t> dropped_{0};
  bool silenceSent_ = false;  // reader thread only
};

}  // namespace decoders
