// Decoder start-up, antenna panels and the start-timing request; see
// DecoderBoard.h for the rules. The start-up keeps the settings' role order:
// each decoder's constructor runs its reader's own start-up exchange, which
// waits on the window thread (seconds for some models), and messages delivered
// meanwhile see only the decoders made before it.
#include "laps/DecoderBoard.h"

#include <cmath>
#include <cstdio>
#include <exception>

#include "decoders/SerAMBrc3.h"
#include "decoders/SerX2.h"
#include "laps/DataB.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"

namespace laps {

namespace {

bool ValidRole(int role) { return role >= 1 && role <= DecoderBoard::kRoles; }

std::string PortKey(int role) { return platform::PortSettingKey(role); }

std::string Format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A value the reader did not have (negative) or could not read (not finite).
bool Unknown(float value) { return !std::isfinite(value) || value < 0; }

}  // namespace

DecoderBoard::DecoderBoard(TDataB& data, const platform::SettingsSource& settings,
                           platform::UserNotifier& notifier, LapWindow& window,
                           platform::MessageTarget& target, const TsiLang& texts,
                           std::span<const decoders::TReaderMakerRow> makers)
    : data_(data),
      settings_(settings),
      notifier_(notifier),
      window_(window),
      target_(target),
      texts_(texts),
      makers_(makers),
      alive_(std::make_shared<DecoderBoard*>(this)) {}

DecoderBoard::~DecoderBoard() {
  alive_.reset();
  // Owned readers stop and join in their destructors; no handler of ours is
  // running when the board itself goes.
  for (auto& d : decoders_) d.reset();
}

bool DecoderBoard::HasDecoder(int role) const {
  return ValidRole(role) && decoders_[role - 1] != nullptr;
}

void DecoderBoard::SetMaster(const std::array<bool, kRoles>& ports, int decoderType) {
  masterPorts_ = ports;
  masterDecoderType_ = decoderType;
}

bool DecoderBoard::MayFree() {
  if (target_.WaitDepth() == 0 && !target_.HandlingToken().has_value()) return true;
  ++counters_.destroyRefused;
  return false;
}

void DecoderBoard::FreeDecoders(int roles) {
  const auto chosen = [&](int i) { return (roles & 1 << i) != 0 && decoders_[i]; };
  for (int i = 0; i < kRoles; ++i)
    if (chosen(i)) decoders_[i]->BeginFinalDelivery();
  const auto done = [&] {
    for (int i = 0; i < kRoles; ++i)
      if (chosen(i) && !decoders_[i]->FinalDeliveryDone()) return false;
    return true;
  };
  // Only the window's thread can deliver; elsewhere the readers just stop.
  if (target_.IsOwnerThread()) target_.WaitUntil(done, kFinalDeliveryMs);
  for (int i = 0; i < kRoles; ++i)
    if (chosen(i)) decoders_[i].reset();
}

bool DecoderBoard::DestroyDecoders() {
  if (!MayFree()) return false;
  FreeDecoders((1 << kRoles) - 1);
  ++generation_;
  return true;
}

void DecoderBoard::StartDecoders() {
  if (DestroyDecoders()) StartMissingDecoders();
}

DecoderBoard::LoopSettings DecoderBoard::ReadLoopSettings(int role) const {
  LoopSettings loop;
  loop.decoderType = settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault);
  loop.portText = settings_.GetString(PortKey(role), "");
  loop.portNumber = decoders::PortNumberFromText(loop.portText);
  loop.name = settings_.GetString(platform::DecoderNameKey(role), platform::DefaultDecoderName(role));
  const decoders::TX2Login login = decoders::ReadX2Login(&settings_);
  loop.user = login.user;
  loop.password = login.password;
  return loop;
}

int DecoderBoard::FreeChangedDecoders() {
  if (!MayFree()) return -1;
  int changed = 0;
  for (int role = 1; role <= kRoles; ++role) {
    const LoopSettings now = ReadLoopSettings(role);
    const bool same = decoders_[role - 1] ? madeFrom_[role - 1] == now : !now.Configured();
    if (!same) changed |= 1 << (role - 1);
  }
  if ((changed & kTimingLoops) != 0) changed |= kTimingLoops;
  int freed = 0;
  for (int role = 1; role <= kRoles; ++role)
    if ((changed & 1 << (role - 1)) != 0 && decoders_[role - 1]) freed |= 1 << (role - 1);
  FreeDecoders(freed);
  if (freed != 0) ++generation_;
  return changed;
}

int DecoderBoard::StartMissingDecoders() {
  data_.lapRowRole = HasDecoder(2) ? 2 : 1;
  int made = 0;
  for (int role = 1; role <= kRoles; ++role) {
    if (decoders_[role - 1]) continue;
    const LoopSettings loop = ReadLoopSettings(role);
    if (!loop.Configured()) continue;
    MakeDecoder(role, loop);
    if (decoders_[role - 1]) made |= 1 << (role - 1);
  }
  ++generation_;
  TellP3AuthMissing(settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault));
  for (int role = 1; role <= kRoles; ++role) {
    if (decoders_[role - 1]) {
      window_.SetAddressLabel(role, decoders_[role - 1]->GetPortDescription());
    } else {
      panels_[role - 1].visible = false;
      window_.SetAntennaPanel(role, panels_[role - 1]);
    }
  }
  return made;
}

void DecoderBoard::TellP3AuthMissing(int decoderType) {
  bool any = false;
  for (const auto& d : decoders_) any = any || d != nullptr;
  decoders::TeaKey key{};
  uint32_t programId = 0;
  const bool missing = decoderType == 4 && any && !decoders::ParseP3AuthSettings(&settings_, key, programId);
  if (missing) {
    // Logged once a run; the panel shows it after every start that has it.
    data_.ShowNotice("IDS_6", !p3AuthNoteLogged_);
    p3AuthNoteLogged_ = true;
  } else if (p3AuthNoteShown_) {
    data_.ShowNotice("");
  }
  p3AuthNoteShown_ = missing;
}

void DecoderBoard::MakeDecoder(int role, const LoopSettings& loop) {
  try {
    decoders::TReaderEnv env{&settings_, &notifier_};
    // On the reader's thread: TDataB::Log takes lines from any thread.
    env.log = [&data = data_](const std::string& line) {
      if (data.Log) data.Log(line);
    };
    decoders_[role - 1] = std::make_unique<decoders::TDecoder>(&target_, loop.portText, loop.portNumber,
                                                               loop.decoderType, role, loop.name, loop.user,
                                                               loop.password, env, makers_);
    madeFrom_[role - 1] = loop;
    if (role == 2) data_.lapRowRole = 2;
  } catch (const std::exception& e) {
    // Left out; the other loops work. Outside a delivery, so the box is direct.
    const std::string key = "IDS_" + std::to_string(role + 2);
    window_.ShowError(texts_.GetText(key) + e.what());
  }
}

void DecoderBoard::UpdateLapColumns() {
  const int type = settings_.GetInt(platform::kTipoTranspKey, platform::kTipoTranspDefault);
  LapColumns columns;
  columns.interm1 = HasDecoder(2) || masterPorts_[1];
  columns.interm2And3 = HasDecoder(3) || masterPorts_[2];
  columns.tipo = HasDecoder(4) || HasDecoder(5) || masterPorts_[3] || masterPorts_[4];
  columns.transponderTempVolt = type == 4 || masterDecoderType_ == 4;
  window_.SetLapColumns(columns);
}

void DecoderBoard::ShowDecoderStatus(const decoders::TDecoderStatusRecord& status) {
  const int role = static_cast<int>(status.role <= kRoles ? status.role : 0);
  if (!HasDecoder(role)) {
    ++counters_.statusIgnored;
    return;
  }
  try {
    decoders::TDecoder& decoder = *decoders_[role - 1];
    AntennaPanel& panel = panels_[role - 1];
    panel.visible = true;
    panel.hint = decoder.GetVersionInfo();
    const bool connected = decoder.IsConnected();
    const bool synchronised = decoder.IsTimeSynchronised();
    if (connected && synchronised) {
      ShowStatusValues(panel, status);
    } else {
      panel.temperature = panel.input = panel.noise = "?";
      panel.noiseColour = AntennaPanel::NoiseColour::kTransparent;
      panel.satelliteVisible = false;
      window_.SetTransponderLabel(role, "");
      if (connected) ScheduleReinit(role);
    }
    window_.SetAntennaPanel(role, panel);
  } catch (const std::exception&) {
    // A panel that cannot be updated keeps its last texts; the passing flow
    // must not stop for it.
  }
}

void DecoderBoard::ShowStatusValues(AntennaPanel& panel,
                                    const decoders::TDecoderStatusRecord& status) {
  panel.temperature = Unknown(status.temperature) ? "-" : Format("%.0f\xB0", status.temperature);
  panel.input = Unknown(status.inputVoltage) ? "-" : Format("%4.1f V", status.inputVoltage);
  panel.noise = status.noise >= 0 ? std::to_string(status.noise) : "-";
  panel.noiseColour = status.noise < 30    ? AntennaPanel::NoiseColour::kTransparent
                      : status.noise < 100 ? AntennaPanel::NoiseColour::kOrange
                                           : AntennaPanel::NoiseColour::kRed;
  panel.satelliteVisible = status.satelliteData;
  panel.satelliteHint = status.satelliteData ? "Sat: " + std::to_string(status.satellites) : "";
}

void DecoderBoard::ClearAntennaPanels() {
  try {
    for (int role = 1; role <= kRoles; ++role) {
      AntennaPanel& panel = panels_[role - 1];
      panel.hint.clear();
      panel.temperature = panel.input = panel.noise = "-";
      panel.satelliteVisible = false;
      window_.SetAntennaPanel(role, panel);
      window_.SetAddressLabel(role, "-");
      window_.SetTransponderLabel(role, "-");
    }
  } catch (const std::exception&) {  // panels are shown on a best-effort basis
  }
}

void DecoderBoard::ScheduleReinit(int role) {
  // The status arrives inside the reader's own delivery, where a start-timing
  // exchange would wait for replies that reader cannot parse: defer it.
  if (reinitQueued_[role - 1] || reinitRunning_ == role) return;
  if (reinitDone_[role - 1] &&
      platform::TicksSince(reinitEndTick_[role - 1], platform::Ticks().Now()) < kReinitIntervalMs)
    return;
  reinitQueued_[role - 1] = true;
  std::weak_ptr<DecoderBoard*> alive = alive_;
  const uint64_t generation = generation_;
  window_.Defer([alive, role, generation] {
    if (auto board = alive.lock()) (*board)->RunReinit(role, generation);
  });
}

void DecoderBoard::RunReinit(int role, uint64_t generation) {
  reinitQueued_[role - 1] = false;
  if (reinitRunning_ != 0 || generation != generation_ || !decoders_[role - 1]) return;
  decoders::TDecoder& decoder = *decoders_[role - 1];
  if (!decoder.IsConnected() || decoder.IsTimeSynchronised()) return;
  reinitRunning_ = role;
  ++counters_.reinitRequests;
  try {
    // TDecoder's own InitDecoder does nothing (the reader's ran at start-up);
    // the reader's is never called again from here.
    decoder.InitDecoder();
    decoder.StartTiming();
  } catch (const std::exception&) {  // the next status after the interval asks again
  }
  reinitRunning_ = 0;
  reinitDone_[role - 1] = true;
  reinitEndTick_[role - 1] = platform::Ticks().Now();
}

}  // namespace laps
