// TDecoder: variant choice, the maker table, forwarding; ListSerialPorts.
// See Decoder.h for the invariants.
#include "decoders/Decoder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "decoders/SerAMB20.h"
#include "decoders/SerAMBrc.h"
#include "decoders/SerAMBrc3.h"
#include "decoders/SerCompNT.h"
#include "decoders/SerMyWer.h"
#include "decoders/SerTranX.h"
#include "decoders/SerX2.h"
#include "decoders/SerdHXtra.h"
#include "decoders/Tastiera.h"

namespace decoders {

namespace {

// Serial readers take the decoder type, port, role and environment.
template <class Reader>
std::unique_ptr<TThSeriale> MakeSerial(const TReaderArgs& a) {
  return std::make_unique<Reader>(a.decoderType, a.port, a.portRole, a.env);
}

// Network readers take the host instead of the port; with an empty host the
// P3 and MyWer readers serve discovery only.
template <class Reader>
std::unique_ptr<TThSeriale> MakeNetwork(const TReaderArgs& a) {
  return std::make_unique<Reader>(a.decoderType, a.host, a.portRole, a.env);
}

std::unique_ptr<TThSeriale> MakeAMBrcUsb(const TReaderArgs& a) {
  return std::make_unique<TThSerAMBrc>(a.decoderType, TUsbIndex{a.port.number}, a.portRole, a.env);
}

std::unique_ptr<TThSeriale> MakeX2(const TReaderArgs& a) {
  return std::make_unique<TThSerX2>(a.decoderType, a.host, a.portRole, a.decoderName, a.user,
                                    a.password, a.env);
}

// The readers of this build. The table is explicit on purpose: a reader that
// registered itself from its own file would be dropped by the linker, since
// nothing else references that object file of the static library.
//
// A new reader type adds one row per variant it has, for example
//   {4, TReaderVariant::Serial, MakeSerial<TThSerAMBrc3>},
//   {4, TReaderVariant::Network, MakeNetwork<TThSerAMBrc3>},
// MakeSerial and MakeNetwork serve readers whose constructors take the usual
// fields of TReaderArgs (serial readers: decoderType, port, portRole, env;
// network readers: host instead of port); others get a small Make... function
// above (USB: port.number is the device index; X2: host, decoderName, user,
// password). A type without a row falls back to the keyboard reader.
constexpr TReaderMakerRow kReaderMakers[] = {
    {1, TReaderVariant::Serial, MakeSerial<TThSerCompNT>},
    {2, TReaderVariant::Serial, MakeSerial<TThSerAMB20>},
    {3, TReaderVariant::Serial, MakeSerial<TThSerAMBrc>},
    {3, TReaderVariant::Usb, MakeAMBrcUsb},
    {4, TReaderVariant::Serial, MakeSerial<TThSerAMBrc3>},
    {4, TReaderVariant::Network, MakeNetwork<TThSerAMBrc3>},
    {5, TReaderVariant::Serial, MakeSerial<TThSerTranX>},
    {6, TReaderVariant::X2, MakeX2},
    {7, TReaderVariant::Serial, MakeSerial<TThSerdHXtra>},
    {8, TReaderVariant::Serial, MakeSerial<TThSerMyWer>},
    {8, TReaderVariant::Network, MakeNetwork<TThSerMyWer>},
};

bool IsPathText(const std::string& host) {
  return !host.empty() && host[0] == '/';
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

[[noreturn]] void RaiseInvalidPort() {
  throw EInvalidPortNumber("Invalid port number (0)!");
}

}  // namespace

std::span<const TReaderMakerRow> DefaultReaderMakers() {
  return kReaderMakers;
}

TReaderMaker FindReaderMaker(std::span<const TReaderMakerRow> table, int decoderType,
                             TReaderVariant variant) {
  for (const TReaderMakerRow& row : table)
    if (row.decoderType == decoderType && row.variant == variant) return row.make;
  return nullptr;
}

TReaderChoice ChooseReaderVariant(int decoderType, const std::string& host, int port) {
  const bool path = IsPathText(host);
  const platform::PortRef serial =
      path ? platform::PortRef::Path(host) : platform::PortRef::Number(port);
  switch (decoderType) {
    case 1:
    case 2:
    case 5:
    case 7:
      if (!path && port == 0) RaiseInvalidPort();
      return {TReaderVariant::Serial, serial};
    case 3:
      if (Lower(host) == "usb") return {TReaderVariant::Usb, platform::PortRef::Number(port)};
      if (!path && port == 0) RaiseInvalidPort();
      return {TReaderVariant::Serial, serial};
    case 4:
    case 8:
      if (path) return {TReaderVariant::Serial, serial};
      if ((!host.empty() && port == 0) || (host.empty() && port == -1))
        return {TReaderVariant::Network, platform::PortRef{}};
      if (port == 0) RaiseInvalidPort();
      return {TReaderVariant::Serial, serial};
    case 6:
      return {TReaderVariant::X2, platform::PortRef{}};
    default:
      return {TReaderVariant::Keyboard, platform::PortRef{}};
  }
}

int PortNumberFromText(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  const size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits || i != text.size() || i - digits > 9) return 0;
  return std::stoi(text.substr(start));
}

// ---------------------------------------------------------------- TDecoder

TDecoder::TDecoder(platform::MessageTarget* window, const std::string& host, int port,
                   int decoderType, int portRole, const std::string& decoderName,
                   const std::string& user, const std::string& password, const TReaderEnv& env)
    : TDecoder(window, host, port, decoderType, portRole, decoderName, user, password, env,
               DefaultReaderMakers()) {}

TDecoder::TDecoder(platform::MessageTarget* window, const std::string& host, int port,
                   int decoderType, int portRole, const std::string& decoderName,
                   const std::string& user, const std::string& password, const TReaderEnv& env,
                   std::span<const TReaderMakerRow> makers) {
  Env = env;
  // Raises for a missing port before any fallback is considered.
  const TReaderChoice choice = ChooseReaderVariant(decoderType, host, port);
  if (choice.variant != TReaderVariant::Keyboard) {
    if (TReaderMaker make = FindReaderMaker(makers, decoderType, choice.variant)) {
      TReaderArgs args;
      args.decoderType = decoderType;
      args.variant = choice.variant;
      args.port = choice.port;
      args.host = host;
      args.portRole = portRole;
      args.decoderName = decoderName;
      args.user = user;
      args.password = password;
      args.env = env;
      Reader = make(args);
    } else if (env.notifier) {
      char text[128];
      std::snprintf(text, sizeof text,
                    "Decoder type %d is not available in this build: manual passings only",
                    decoderType);
      env.notifier->Notify(platform::NoticeKind::Warning, text);
    }
  }
  if (!Reader) Reader = std::make_unique<TThTastiera>(env);
  Reader->Start();
  Reader->SetWindow(window);
  Reader->InitDecoder();
}

TDecoder::~TDecoder() {
  if (Reader) Reader->StopThread();
  Reader.reset();
}

void TDecoder::BeginFinalDelivery() {
  Reader->BeginFinalDelivery();
}
bool TDecoder::FinalDeliveryDone() const {
  return Reader->FinalDeliveryDone();
}
void TDecoder::SetManualTransponder(uint32_t transponder) {
  Reader->SetManualTransponder(transponder);
}
uint64_t TDecoder::StartTiming() {
  return Reader->StartTiming();
}
void TDecoder::StopTiming() {
  Reader->StopTiming();
}
void TDecoder::SendCommand(const std::string& text) {
  Reader->SendCommand(text);
}
bool TDecoder::RequestResend(uint32_t from, uint32_t to, bool useTo, uint64_t timeReference,
                             std::istream* stream) {
  return Reader->RequestResend(from, to, useTo, timeReference, stream);
}
std::string TDecoder::GetPortDescription() {
  return Reader->GetPortDescription();
}
std::string TDecoder::GetVersionInfo() {
  return Reader->GetVersionInfo();
}
std::string TDecoder::GetNameInfo() {
  return Reader->GetNameInfo();
}
void TDecoder::DiscoverDecoders() {
  Reader->DiscoverDecoders();
}
void TDecoder::SetNetworkSettings(const uint8_t macTail[3], const uint8_t address[4],
                                  const uint8_t mask[4]) {
  Reader->SetNetworkSettings(macTail, address, mask);
}
void TDecoder::SetSensitivityLevel(int32_t sensitivity, int32_t level) {
  Reader->SetSensitivityLevel(sensitivity, level);
}
void TDecoder::GetSensitivityLevel(int32_t& sensitivity, int32_t& level) {
  Reader->GetSensitivityLevel(sensitivity, level);
}
void TDecoder::GetStatusValues(int32_t& v1, int32_t& v2, int32_t& v3, float& v4, int32_t& v5) {
  Reader->GetStatusValues(v1, v2, v3, v4, v5);
}
bool TDecoder::IsConnected() const {
  return Reader->IsConnected();
}
bool TDecoder::IsTimeSynchronised() const {
  return Reader->IsTimeSynchronised();
}
int TDecoder::GetDecoderType() const {
  return Reader->GetDecoderType();
}
int TDecoder::GetErrorCode() const {
  return Reader->GetErrorCode();
}
TReaderCounters TDecoder::GetCounters() const {
  return Reader->GetCounters();
}

// ---------------------------------------------------------------- ports

void ListSerialPorts(TStringList& list, const platform::SettingsSource* settings, const std::string& sysRoot,
                     const std::string& devRoot, const platform::DeviceExists& exists) {
  for (const platform::SerialPortInfo& p : platform::EnumerateSerialPorts(settings, sysRoot, devRoot, exists)) {
    std::string description = p.path;
    if (!p.product.empty()) description += " " + p.product;
    list.push_back(std::to_string(p.number) + ";" + description);
  }
}

// A device path holds no blank: the description is the path, a blank and
// the product name.
TPortEntry ParsePortEntry(const std::string& entry) {
  const size_t semicolon = entry.find(';');
  if (semicolon == std::string::npos) return {};
  const std::string description = entry.substr(semicolon + 1);
  return {PortNumberFromText(entry.substr(0, semicolon)), description.substr(0, description.find(' '))};
}

}  // namespace decoders
