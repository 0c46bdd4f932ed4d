// The decoders of the five timing loops and their antenna panels: made from
// the settings, freed on request, their status shown, and a decoder that is
// connected but not synchronised asked again to start timing.
//
// Invariants:
// - `Decoders[r - 1]` is role r's decoder or null; `Generation()` changes
//   whenever the array is refilled or emptied, so deferred work can tell a
//   decoder it was scheduled for from a newer one at the same place.
// - Decoders are freed only where no handler of the window's target runs and
//   no wait is on its stack: a handler freeing the reader that waits for it
//   would hang in the reader's join.
// - The start-timing request never runs inside a decoder's delivery: it is
//   deferred, at most one runs at a time, and a role is asked at most once per
//   `kReinitIntervalMs` counted from the end of its previous attempt.
// - The X2 login goes only to the decoders; panel texts are plain text.
// - P3 decoders without their authentication settings are told to the
//   operator in the notice panel, never in a box (a start must not wait for
//   a click): logged once a run, shown after every start that has them.
// - A restart from the settings frees only the decoders whose loop changed
//   (port, type, name or login); the timing loops 1 to 3 share one time
//   frame, so when one of them changes all three are made again. A decoder
//   kept runs on untouched: its timing and running laps go on.
// - A decoder freed by a restart or by DestroyDecoders first delivers what it
//   has in hand (held passings, records unread on its line); the window
//   delivers meanwhile, all of them at once, for at most kFinalDeliveryMs.
//   The board's own destructor frees without it (the lap engine may be gone).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "decoders/Decoder.h"
#include "laps/LapWindow.h"
#include "laps/Translations.h"
#include "platform/MessageTarget.h"
#include "platform/SettingsSource.h"
#include "platform/UserNotifier.h"

namespace laps {

class TDataB;

class DecoderBoard {
 public:
  static constexpr int kRoles = 5;
  // The roles 1 to 3 as bits (role r is bit r - 1): the loops that time laps.
  static constexpr int kTimingLoops = 0b00111;
  static constexpr uint32_t kReinitIntervalMs = 10000;
  static constexpr uint32_t kFinalDeliveryMs = 10000;

  struct Counters {
    uint64_t statusIgnored = 0;    // a role outside 1..5 or without a decoder
    uint64_t reinitRequests = 0;   // start-timing requests made
    uint64_t destroyRefused = 0;   // DestroyDecoders called inside a handler or wait
  };

  // `target` is the window's message target the decoders deliver to.
  DecoderBoard(TDataB& data, const platform::SettingsSource& settings,
               platform::UserNotifier& notifier, LapWindow& window, platform::MessageTarget& target,
               const TsiLang& texts,
               std::span<const decoders::TReaderMakerRow> makers = decoders::DefaultReaderMakers());
  ~DecoderBoard();
  DecoderBoard(const DecoderBoard&) = delete;
  DecoderBoard& operator=(const DecoderBoard&) = delete;

  // Frees any decoders left (see DestroyDecoders), then makes one per
  // configured role in role order; a decoder that cannot be made is reported
  // in an error box and left out. Sets `lapRowRole`, the address labels and
  // hides the panels of roles without a decoder.
  void StartDecoders();
  // Frees every decoder; false, freeing nothing, inside a handler of the
  // window's target or a wait on it.
  bool DestroyDecoders();
  // The restart's first half: the roles whose loop is no longer the one the
  // settings name, as bits (all of roles 1 to 3 when one of them changed),
  // their decoders freed; -1, freeing nothing, where DestroyDecoders refuses.
  int FreeChangedDecoders();
  // Makes a decoder for every configured role that has none, as
  // StartDecoders does, and returns the roles made as bits.
  int StartMissingDecoders();
  // Shows the optional lap-grid columns the configured loops make sense for.
  void UpdateLapColumns();
  // One status message of a decoder.
  void ShowDecoderStatus(const decoders::TDecoderStatusRecord& status);
  void ClearAntennaPanels();

  bool HasDecoder(int role) const;
  const std::array<std::unique_ptr<decoders::TDecoder>, kRoles>& Decoders() const { return decoders_; }
  uint64_t Generation() const { return generation_; }

  // On a client copy the master's loops and decoder type decide the columns.
  const std::array<bool, kRoles>& masterPorts() const { return masterPorts_; }
  int masterDecoderType() const { return masterDecoderType_; }
  void SetMaster(const std::array<bool, kRoles>& ports, int decoderType);

  const Counters& Stats() const { return counters_; }

 private:
  // What a role's decoder is made from; equal settings make the same loop.
  struct LoopSettings {
    int decoderType = 0;
    std::string portText;
    int portNumber = 0;
    std::string name;
    std::string user;
    std::string password;
    bool Configured() const { return portNumber != 0 || !portText.empty(); }
    bool operator==(const LoopSettings&) const = default;
  };
  LoopSettings ReadLoopSettings(int role) const;
  // False (counted) inside a handler of the window's target or a wait on it.
  bool MayFree();
  // Frees the decoders of `roles` (bits) after their final delivery.
  void FreeDecoders(int roles);
  void MakeDecoder(int role, const LoopSettings& loop);
  void TellP3AuthMissing(int decoderType);
  void ShowPanel(int role);
  void ShowStatusValues(AntennaPanel& panel, const decoders::TDecoderStatusRecord& status);
  void ScheduleReinit(int role);
  void RunReinit(int role, uint64_t generation);

  TDataB& data_;
  const platform::SettingsSource& settings_;
  platform::UserNotifier& notifier_;
  LapWindow& window_;
  platform::MessageTarget& target_;
  const TsiLang& texts_;
  std::span<const decoders::TReaderMakerRow> makers_;

  std::array<std::unique_ptr<decoders::TDecoder>, kRoles> decoders_;
  std::array<LoopSettings, kRoles> madeFrom_;  // the settings of each decoder
  uint64_t generation_ = 0;
  std::array<AntennaPanel, kRoles> panels_;
  std::array<bool, kRoles> masterPorts_{};
  int masterDecoderType_ = 0;

  // Start-timing requests: queued per role, the role being asked now (0:
  // none), the end of each role's last attempt.
  std::array<bool, kRoles> reinitQueued_{};
  int reinitRunning_ = 0;
  std::array<bool, kRoles> reinitDone_{};
  std::array<uint32_t, kRoles> reinitEndTick_{};
  // Deferred tasks hold a weak copy: a task outliving the board does nothing.
  std::shared_ptr<DecoderBoard*> alive_;
  Counters counters_;
  bool p3AuthNoteLogged_ = false;
  bool p3AuthNoteShown_ = false;
};

}  // namespace laps
