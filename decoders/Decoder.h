// TDecoder: the object the windows hold for one port role. Its constructor
// picks the reader's variant from the decoder type and the port text, builds
// the reader through an explicit maker table, starts it, points it at the
// window and runs the reader's start-up exchange once. Every other operation
// is forwarded to the reader. Also: ListSerialPorts for the settings dialog.
//
// Invariants: `Reader` is never null after construction; the order is always
// construct, Start(), set Window, InitDecoder; a type without a maker row gets
// the keyboard reader (and a notice), but an invalid port number is raised first.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "decoders/Seriale.h"
#include "platform/Exceptions.h"

namespace decoders {

// Raised when a type that needs a port gets none ("Invalid port number (0)!").
class EInvalidPortNumber : public platform::Exception {
 public:
  using platform::Exception::Exception;
};

enum class TReaderVariant { Keyboard, Serial, Network, Usb, X2 };

// Everything a maker may need. `port` is the serial port (number or path) for
// the serial variant and the device index (as number) for the USB variant.
struct TReaderArgs {
  int decoderType = 0;
  TReaderVariant variant = TReaderVariant::Keyboard;
  platform::PortRef port;
  std::string host;
  int portRole = 0;
  std::string decoderName;
  std::string user;
  std::string password;
  TReaderEnv env;
};

using TReaderMaker = std::unique_ptr<TThSeriale> (*)(const TReaderArgs&);

struct TReaderMakerRow {
  int decoderType;
  TReaderVariant variant;
  TReaderMaker make;
};

// The readers of this build, one row per (type, variant).
std::span<const TReaderMakerRow> DefaultReaderMakers();
// The maker of (type, variant) in `table`, or null.
TReaderMaker FindReaderMaker(std::span<const TReaderMakerRow> table, int decoderType,
                             TReaderVariant variant);

struct TReaderChoice {
  TReaderVariant variant;
  platform::PortRef port;
};
// Step one of the factory: the variant and port for (type, host text, port
// number). A host text starting with "/" is a device path and selects the
// serial variant of every type that has one. Raises EInvalidPortNumber.
TReaderChoice ChooseReaderVariant(int decoderType, const std::string& host, int port);

// The port setting's text read as a whole number, 0 when it is none
// ("3" -> 3, "192.168.1.20", "usb", "/dev/ttyUSB0" -> 0).
int PortNumberFromText(const std::string& text);

class TDecoder : public TThSeriale {
 public:
  // `user` and `password` reach only the X2 reader; callers read them from
  // the settings (x2User, x2Password) and never show or log them.
  TDecoder(platform::MessageTarget* window, const std::string& host, int port, int decoderType,
           int portRole, const std::string& decoderName, const std::string& user,
           const std::string& password, const TReaderEnv& env);
  // The same with another maker table (tests).
  TDecoder(platform::MessageTarget* window, const std::string& host, int port, int decoderType,
           int portRole, const std::string& decoderName, const std::string& user,
           const std::string& password, const TReaderEnv& env,
           std::span<const TReaderMakerRow> makers);
  ~TDecoder() override;

  void SetManualTransponder(uint32_t transponder) override;
  // The reader's own InitDecoder ran in the constructor; this one does nothing.
  void InitDecoder() override {}
  uint64_t StartTiming() override;
  void StopTiming() override;
  void SendCommand(const std::string& text) override;
  bool RequestResend(uint32_t from, uint32_t to, bool useTo, uint64_t timeReference,
                     std::istream* stream) override;
  std::string GetPortDescription() override;
  std::string GetVersionInfo() override;
  std::string GetNameInfo() override;
  void DiscoverDecoders() override;
  void SetNetworkSettings(const uint8_t macTail[3], const uint8_t address[4],
                          const uint8_t mask[4]) override;
  void SetSensitivityLevel(int32_t sensitivity, int32_t level) override;
  void GetSensitivityLevel(int32_t& sensitivity, int32_t& level) override;
  void GetStatusValues(int32_t& v1, int32_t& v2, int32_t& v3, float& v4, int32_t& v5) override;
  void BeginFinalDelivery() override;
  bool FinalDeliveryDone() const override;

  bool IsConnected() const override;
  bool IsTimeSynchronised() const override;
  int GetDecoderType() const override;
  int GetErrorCode() const override;
  TReaderCounters GetCounters() const override;

  TThSeriale& GetReader() { return *Reader; }

 private:
  std::unique_ptr<TThSeriale> Reader;
};

// Appends "%d;%s" per serial port with hardware (platform::EnumerateSerialPorts
// gives the numbers), then its path and product name.
void ListSerialPorts(TStringList& list, const platform::SettingsSource* settings,
                     const std::string& sysRoot = "/sys/class/tty", const std::string& devRoot = "/dev",
                     const platform::DeviceExists& exists = platform::SystemDeviceExists());

// An entry of that list: its number and device path (0 and empty where it
// holds no ";").
struct TPortEntry {
  int number = 0;
  std::string path;
};
TPortEntry ParsePortEntry(const std::string& entry);

}  // namespace decoders
