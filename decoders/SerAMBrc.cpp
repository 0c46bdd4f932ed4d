// TThSerAMBrc: see SerAMBrc.h.
#include "decoders/SerAMBrc.h"

#include "decoders/AMBrcLine.h"
#include "decoders/DecoderFields.h"
#include "platform/TickSource.h"

namespace decoders {

TThSerAMBrc::TThSerAMBrc(int decoderType, const platform::PortRef& port, int portRole,
                         const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 2, portRole, env), UsbMode(false) {
  // DecoderId is still 0 here, so the line goes out with id 0; HandleRecord repeats the command
  // once it has learned the id.
  if (IsPortOpen()) SendAMBrcCommand("37;0");
}

TThSerAMBrc::TThSerAMBrc(int decoderType, TUsbIndex device, int portRole, const TReaderEnv& env)
    : TThSeriale(decoderType, platform::PortRef{}, 9600, 'N', 8, 2, portRole, env), UsbMode(true) {
  if (Usb.Open(TUsbDevice::DevicePathFor(env.settings, device.index)))
    SendAMBrcCommand("37;0");
  else
    Terminate();  // no device: the loop ends at once
}

TThSerAMBrc::~TThSerAMBrc() {
  // The order matters: the command needs the handle still open, and the thread must end before Usb
  // closes, because Execute reads from it. Stopping it here, not in the base, also keeps Execute
  // and HandleLine from running on members that are already destroyed.
  if (HandleOpen()) SendAMBrcCommand("0");
  StopThread();
  Usb.Close();
  ClosePort();
  Initialised = false;
}

void TThSerAMBrc::SendAMBrcCommand(std::string_view text) {
  if (!HandleOpen()) return;
  // The id is loaded afresh for each command. Body and line are local, so only the write itself
  // needs the mutex. A failed write is not reported to the caller.
  const std::string body = ambrc::CommandBody(DecoderId.load(), text);
  const std::string line = ambrc::CommandLine(body, Crc16Text(body));
  std::lock_guard<std::mutex> guard(commandMutex_);
  if (UsbMode)
    (void)Usb.Write(line.data(), line.size());
  else
    (void)Port.Write(line);
}

void TThSerAMBrc::InitDecoder() {
  if (!HandleOpen()) return;
  // Keeps delivering this reader's messages while it waits, so a reader that
  // is handing a status over can go on and parse the acknowledgement.
  WaitOnWindow([this] { return Initialised.load(); }, kInitWaitMs);
  // Both commands go out even when the wait ran out without an acknowledgement.
  SendAMBrcCommand("33");
  SendAMBrcCommand("10");
}

uint64_t TThSerAMBrc::StartTiming() {
  if (!HandleOpen()) return 0;
  // Cleared before the request: done afterwards, it could wipe out a reply the reader thread had
  // already stored, and the passings that follow would be dropped for want of a base.
  TimeBase = -1;
  SendAMBrcCommand("10");
  BeginTiming();
  return 0;
}

void TThSerAMBrc::StopTiming() {
  if (!HandleOpen()) return;
  // Nothing is sent to the decoder; HandleLine ignores its passing lines from here on.
  TimingRunning = false;
}

void TThSerAMBrc::SendCommand(const std::string& text) {
  SendAMBrcCommand(text);
}

std::string TThSerAMBrc::GetPortDescription() {
  if (UsbMode) return "USB";
  return SerialDescription();
}

void TThSerAMBrc::HandleBytes(const uint8_t* data, size_t size) {
  Lines.FeedAll(data, size, [this](const std::string& line) { HandleLine(line); });
}

void TThSerAMBrc::HandleLine(const std::string& line) {
  const auto text = ambrc::LineText(line);
  if (!text) {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  // Noted ahead of the CRC check, so a line with a wrong CRC still counts as received data, while
  // one that LineText refuses does not.
  NoteData(now);

  // A line that carries no CRC is accepted; only one that is present and differs is refused.
  const ambrc::CrcParts crc = ambrc::SplitCrc(*text);
  // Crc16Text stops at a NUL, as the decoder's own sum does.
  if (crc.present && !ambrc::CrcTextMatches(Crc16Text(std::string(crc.covered)), crc.crcText)) {
    ErrorCode = kErrCrc;
    CountChecksum();
    return;
  }
  const ambrc::Fields fields(*text);
  const uint32_t role = static_cast<uint32_t>(PortRole);
  switch (fields.Kind()) {
    case '#': {
      const auto status = ambrc::ParseStatus(fields);
      if (!status) {
        CountMalformed();
        return;
      }
      SendDecoderStatus(role, Connected.load(), status->noise, -1.0f, -1.0f, false, -1);
      return;
    }
    case '$':
      HandleRecord(fields);
      return;
    case '@': {
      // Tested before parsing, so passings that arrive while timing is stopped are not counted as
      // malformed or dropped.
      if (!TimingRunning.load()) return;
      const auto passing = ambrc::ParsePassing(fields);
      if (!passing) {
        CountMalformed();
        return;
      }
      // Decoder time 125500 with base 60000 is 65500 ms, sent as 0 h, 1 min, 5 s, 500 ms.
      const auto t = PassingTime(passing->decoderTime, TimeBase.load());
      if (!t) {
        CountDropped();
        return;
      }
      SendPassing(role, passing->transponder, static_cast<uint16_t>(t->hours), t->minutes,
                  t->seconds, t->milliseconds, passing->passingNumber, passing->hits,
                  passing->strength, (passing->flags & 1u) != 0, passing->flags, -1.0f, -1.0f, 0,
                  false);
      return;
    }
    default:
      return;
  }
}

void TThSerAMBrc::HandleRecord(const ambrc::Fields& fields) {
  const auto record = ambrc::ParseRecord(fields);
  if (!record) {
    CountMalformed();
    return;
  }
  if (record->recordKind == ambrc::kRecordVersion) SetVersionInfo(record->version);
  // Learned once: after an id with a nonzero low byte is stored, later records leave it alone.
  if (DecoderId.load() == 0) {
    DecoderId = static_cast<uint8_t>(record->decoderId);  // its low byte
    SendAMBrcCommand("37;0");
  }
  // The acknowledgement only marks the decoder ready: the line stays 8N2.
  if (record->recordKind == ambrc::kRecordAcknowledge && record->value == 0) Initialised = true;
  // The base and StartTick are taken together, so decoder time and the reader's own ticks count
  // from the same moment.
  if (record->recordKind == ambrc::kRecordClock) {
    TimeBase = record->value;
    StartTick = platform::Ticks().Now();
    TimeSynchronised = true;
  }
}

void TThSerAMBrc::Execute() {
  LastDataTick = platform::Ticks().Now();
  std::vector<uint8_t> buffer(4096);
  while (!Terminated() && HandleOpen()) {
    try {
      size_t n = 0;
      if (UsbMode) {
        n = Usb.Read(buffer.data(), buffer.size());
      } else {
        // The copy relies on ReadQueued returning no more than the buffer.size() bytes asked for.
        const std::vector<uint8_t> bytes = ReadQueued(buffer.size());
        n = bytes.size();
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
      }
      if (n > 0) HandleBytes(buffer.data(), n);
      CheckSilence(kSilenceMs);
      TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);
      // Waits only when nothing was read, so a backlog is drained without pauses; the limit of
      // kPeriodMs keeps the silence check and the timing round running on a quiet line.
      if (n == 0) {
        if (UsbMode)
          Usb.WaitReadable(WakeFd(), kPeriodMs);
        else
          IdleWait(kPeriodMs);
      }
    } catch (...) {
      // One bad line or delivery must not end the reader; the loop goes on.
    }
  }
}

}  // namespace decoders
