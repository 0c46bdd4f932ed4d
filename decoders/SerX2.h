// TThSerX2: reads X2 timing systems (type 6) through the vendor SDK
// (platform/X2Sdk.h). One X2 system has several timing loops; each reader
// serves one port role and receives the records of the loop whose name
// equals its decoder name.
//
// Connection and table:
// - All X2 readers share one reference-counted connection (the SDK handles,
//   the owner's StartUtc). The first reader built while no owner exists
//   opens it and pumps the SDK's message queue on its own thread; the others
//   hold references. The last reference disconnects and releases the handles
//   in the SDK's order, so a secondary outliving the owner still makes valid
//   (if silent) calls. A failed construction leaves no owner and no entry.
// - The table of 12 readers sits behind one mutex. A callback looks up the
//   entry under the lock, takes a strong reference to that reader's delivery
//   state and hands over after releasing it: the window may create or
//   destroy readers meanwhile.
// - The owner's thread delivers every record in SDK order (splits depend on
//   loops arriving in decoder order). Each hand-over uses a token of its own;
//   stopping its target reader or the owner (StopThread, whoever calls it
//   first) cancels it before any join.
// - Passing times: (passing UTC - owner's StartUtc) / 1000 in int64 ms;
//   passings before StartUtc, while it is 0, or beyond 16-bit hours are
//   dropped. Signal levels are scaled in integers.
//
// The login: the settings "x2User" and "x2Password", both defaulting to the
// built-in login word. The password is never logged or shown; the port
// description is the host only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "decoders/Seriale.h"
#include "platform/SettingKeys.h"
#include "platform/SettingsSource.h"
#include "platform/X2Sdk.h"

namespace decoders {

using platform::kX2DefaultLogin;
using platform::kX2PasswordKey;
using platform::kX2UserKey;

struct TX2Login {
  std::string user;
  std::string password;
};
// The login from the settings (defaults when a key is missing or no settings).
TX2Login ReadX2Login(const platform::SettingsSource* settings);

// The construction failures' leading texts.
inline constexpr char kX2HandlesFailed[] = "Failed to get the necessary handles to the MTA!";
inline constexpr char kX2ConnectionFailed[] = "Error creating X2 connection!";

// Signal scale 20/7 x level + 284, truncated, 0 when negative, in integers:
// strength in hundredths of a level; noise from the raw byte of level -n/2.
uint32_t X2StrengthScale(int32_t hundredths);
uint32_t X2NoiseScale(uint16_t flags, uint8_t noise1, uint8_t noise2);

struct TX2Connection;
struct TX2Delivery;

class TThSerX2 : public TThSeriale {
 public:
  static constexpr size_t kTableSize = 12;
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint32_t kFirstDataMs = 5000;
  static constexpr uint32_t kSilenceMs = 65000;

  // Raises platform::Exception starting with kX2HandlesFailed or
  // kX2ConnectionFailed when this reader had to open the connection and could not.
  TThSerX2(int decoderType, const std::string& host, int portRole, const std::string& decoderName,
           const std::string& user, const std::string& password, const TReaderEnv& env);
  ~TThSerX2() override;

  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;
  std::string GetPortDescription() override;
  bool IsConnected() const override;

  bool IsOwner() const { return owner_; }
  bool IsSecondary() const { return !owner_; }
  bool HasEntry() const { return entry_ >= 0; }
  // The time reference passings count from (the owner's).
  uint64_t GetOwnerStartUtc() const;

 protected:
  void Execute() override;
  void StopSignals() override;

 private:
  std::atomic<uint64_t>& StartUtc();
  void SyncWindow();

  std::string Host;
  bool owner_ = false;
  int entry_ = -1;
  std::atomic<uint64_t> ownStartUtc_{0};  // a secondary's own reference (unused for times)
  std::shared_ptr<TX2Connection> conn_;
  std::shared_ptr<TX2Delivery> delivery_;
};

}  // namespace decoders
