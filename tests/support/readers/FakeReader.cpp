/*
 * Plays a decoder reader for tests by turning scripted values into the messages a real reader
 * would send its window. Code under test builds readers through the row from MakerRow, whose maker
 * notes the arguments and may throw on request. Each reader enters itself in a shared registry
 * when constructed and leaves it when destroyed, so a test can find by role the one it wants to
 * drive. The registry outlives single tests, so its notes and its throw setting last until Reset.
 */
#include "tests/support/readers/FakeReader.h"

#include <mutex>

#include "platform/Exceptions.h"

namespace readertest {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<FakeReader*> live;
  std::vector<decoders::TReaderArgs> made;
  int throwRole = 0;
  std::string throwMessage;
};

Registry& Reg() {
  static Registry r;
  return r;
}

// The lock ends before the reader is built, because the FakeReader constructor takes the same
// mutex and would deadlock. The arguments are noted before the throw, so MadeArgs also lists
// attempts that failed.
std::unique_ptr<decoders::TThSeriale> Make(const decoders::TReaderArgs& a) {
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    r.made.push_back(a);
    if (r.throwRole != 0 && r.throwRole == a.portRole) throw platform::Exception(r.throwMessage);
  }
  return std::make_unique<FakeReader>(a.decoderType, a.portRole);
}

}  // namespace

FakeReader::FakeReader(int decoderType, int role)
    : TThSeriale(decoderType, platform::PortRef{}, 9600, 'N', 8, 1, role, decoders::TReaderEnv{}) {
  std::lock_guard lock(Reg().mu);
  Reg().live.push_back(this);
}

FakeReader::~FakeReader() {
  // The thread is stopped while the object is still a whole FakeReader, and before the registry
  // lock is taken.
  StopThread();
  std::lock_guard lock(Reg().mu);
  auto& live = Reg().live;
  std::erase(live, this);
}

// Splits the time into the fields SendPassing takes: 3723004 ms gives 1 h, 2 min, 3 s and 4 ms.
// Hours have no modulo, so 90000000 ms gives hour 25.
bool FakeReader::Passing(const FakePassing& p) {
  const auto ms = static_cast<uint64_t>(p.timeMs);
  return SendPassing(p.role, p.transponder, static_cast<uint16_t>(ms / 3600000),
                     static_cast<uint16_t>(ms / 60000 % 60), static_cast<uint16_t>(ms / 1000 % 60),
                     static_cast<uint16_t>(ms % 1000), decoders::kNoValue, p.hits, p.strength,
                     p.batteryLow, 0, p.voltage, p.temperature, 0, p.resendEnd);
}

bool FakeReader::Status(bool connected, int32_t noise, float temperature, float inputVoltage,
                        bool satelliteData, int32_t satellites) {
  return SendDecoderStatus(static_cast<uint32_t>(PortRole), connected, noise, temperature,
                           inputVoltage, satelliteData, satellites);
}

// The record lives on this stack frame and is passed by address, so the handler must not keep the
// pointer. Without a window nothing is sent.
bool FakeReader::Raw(uint32_t kind) {
  decoders::TDecoderRecord r{};
  r.role = static_cast<uint32_t>(PortRole);
  platform::MessageTarget* target = GetWindow();
  if (!target) return false;
  return target->Send(target->NewSenderToken(), decoders::WM_DECODER, kind,
                      reinterpret_cast<platform::LParam>(&r));
}

void FakeReader::InitDecoder() {
  ++initCalls;
  windowAtInit = GetWindow();
}

uint64_t FakeReader::StartTiming() {
  // The hook runs before the count goes up, so a test that sees the new count knows the hook has
  // returned.
  if (onStartTiming) onStartTiming(*this);
  ++startTimingCalls;
  return 1234;
}

decoders::TReaderMakerRow FakeReader::MakerRow(int decoderType, decoders::TReaderVariant variant) {
  return {decoderType, variant, Make};
}

std::vector<decoders::TReaderArgs> FakeReader::MadeArgs() {
  std::lock_guard lock(Reg().mu);
  return Reg().made;
}

// The pointer is not owned, and the lock no longer covers it after the return: the caller must
// know that the reader stays alive. If two share a role, the one constructed first is found.
FakeReader* FakeReader::OfRole(int role) {
  std::lock_guard lock(Reg().mu);
  for (FakeReader* r : Reg().live)
    if (r->GetPortRole() == role) return r;
  return nullptr;
}

void FakeReader::ThrowForRole(int role, const std::string& message) {
  std::lock_guard lock(Reg().mu);
  Reg().throwRole = role;
  Reg().throwMessage = message;
}

// The live list is left alone, since readers still alive take themselves out of it.
void FakeReader::Reset() {
  std::lock_guard lock(Reg().mu);
  Reg().made.clear();
  Reg().throwRole = 0;
  Reg().throwMessage.clear();
}

}  // namespace readertest
