// TThSerAMBrc: reads AMBrc decoders (type 3) over a serial line (9600 8N2) or
// over USB (a character device, see UsbDevice.h). The decoder sends framed
// text lines with a CRC (AMBrcLine.h); passing times are decoder time minus
// the clock value the decoder reports after StartTiming (record kind 10).
//
// Invariants:
// - Every command line is built in a local buffer and written whole under one
//   mutex per reader, so commands sent from the window thread and from the
//   reader thread never interleave on the line.
// - All read state is per instance; USB reads are non-blocking.
// - TimeBase, DecoderId and Initialised are atomics; VersionInfo goes through
//   the base's guarded accessor. No passing goes out before the first kind-10
//   reply after StartTiming, at elapsed 0 or below, with timing stopped, for
//   transponder 0, or with hours beyond the record's 16 bits.
// - The silence status (connected false) goes out once per silence of more
//   than 7000 ms, counted from the loop's start, and again only after a new
//   complete line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "decoders/AMBrcLine.h"
#include "decoders/Seriale.h"
#include "decoders/UsbDevice.h"

namespace decoders {

// Selects the USB variant: the index of the device among those the
// "usbDecoder" setting lists.
struct TUsbIndex {
  int index = 0;
};

class TThSerAMBrc : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint32_t kSilenceMs = 7000;
  static constexpr uint32_t kInitWaitMs = 3000;

  // Serial variant.
  TThSerAMBrc(int decoderType, const platform::PortRef& port, int portRole, const TReaderEnv& env);
  // USB variant.
  TThSerAMBrc(int decoderType, TUsbIndex device, int portRole, const TReaderEnv& env);
  ~TThSerAMBrc() override;

  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;
  void SendCommand(const std::string& text) override;
  std::string GetPortDescription() override;

  bool IsUsb() const { return UsbMode; }
  bool IsInitialised() const { return Initialised.load(); }
  uint8_t GetDecoderId() const { return DecoderId.load(); }

  // Received bytes through line assembly and line handling (the loop, tests
  // and the fuzz target use it; no port needed).
  void HandleBytes(const uint8_t* data, size_t size);

 protected:
  void Execute() override;
  void HandleLine(const std::string& line);
  // Builds "?;id;0;text;" with its CRC and writes the line whole.
  void SendAMBrcCommand(std::string_view text);
  bool HandleOpen() const { return UsbMode ? Usb.IsOpen() : IsPortOpen(); }

  const bool UsbMode;
  std::atomic<bool> Initialised{false};
  std::atomic<int64_t> TimeBase{-1};  // decoder milliseconds; -1 = none
  std::atomic<uint8_t> DecoderId{0};  // 0 until learned

 private:
  void HandleRecord(const ambrc::Fields& fields);

  TUsbDevice Usb;
  std::mutex commandMutex_;
  TLineAssembler Lines{std::string(1, '\x01')};
};

}  // namespace decoders
