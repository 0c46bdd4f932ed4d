// TFormMain's race page (race button, race clock, automatic close, race
// print) and the antenna panels' sensitivity setting. Tick differences are
// unsigned, so the clocks hold across the 32-bit wrap.
#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "laps/DecoderBoard.h"
#include "laps/LapEngine.h"
#include "laps/LapFormat.h"
#include "platform/TextEncoding.h"
#include "platform/TickSource.h"
#include "platform/WallClock.h"
#include "ui/GuiTargets.h"
#include "ui/MainWindow.h"
#include "ui/Prompts.h"
#include "ui/RaceBar.h"
#include "ui/TextFormat.h"

namespace ui {

void TFormMain::ACT_garaExecute() {
  laps::LapEngine& engine = *engine_;
  if (engine.RaceRunning()) {
    if (raceTag_ != 1) {
      // The question is about this race: while it is open the race may end
      // by itself (or close automatically) and another may start; a Yes
      // then stops nothing.
      const uint64_t race = raceResets_;
      const bool yes = prompts_.Show(platform::NoticeKind::Warning, Text("IDS_30"),
                                     platform::TButtons::YesNo) == platform::TAnswer::Yes;
      const bool same = race == raceResets_ && engine.RaceRunning();
      if (yes && !same) prompts_.Show(platform::NoticeKind::Information, Text("GaraFinita"), platform::TButtons::Ok);
      if (!yes || !same) {
        engine.ShowRaceState();
        emit raceStateShown();
        return;
      }
    }
    closeTimer_.stop();
    engine.SetRaceRunning(false);
    actGara_->setText(Text("IDS_31"));
    if (AutoPrintChecked() && raceTag_ == 1) PrintRace(PreviewChecked());
  } else {
    engine.ResetRace();
    engine.SetRaceRunning(true);
    // The finish line's reader sends the start signal back as a passing.
    if (const auto& finish = board_->Decoders()[0]) finish->SetManualTransponder(0xFFFFFFFFu);
    actGara_->setText(Text("IDS_32"));
  }
  engine.ShowRaceState();
  emit raceStateShown();
}

void TFormMain::Timer1Timer() {
  const laps::LapEngine& engine = *engine_;
  if (engine.RaceRunning()) {
    const uint32_t e = platform::TicksSince(engine.RaceStartTick(), platform::Ticks().Now());
    const int64_t ofDay = int64_t(e / 3600000 % 24) * 3600000 + e % 3600000;
    raceBar_->SetText(FormatDateTime("hh:mm:ss", ofDay));
    if (RaceLaps() > 0)
      raceBar_->SetValue(engine.LeaderLaps());
    else if (RaceMinutes() > 0)
      raceBar_->SetValue(int(e / 1000));
  }
  clock_->setText(FormatDateTime("hh:mm:ss", platform::LocalNowMs()));
}

void TFormMain::TIM_chiudiTimer() {
  const double after = EDI("EDI_chiusura")->value();
  if (after <= 0) return;
  const laps::LapEngine& engine = *engine_;
  if (CHB("CHB_seGaraFinita")->isChecked() && !engine.RaceEnding()) return;
  if (!engine.RaceRunning()) return;
  const uint32_t since =
      platform::TicksSince(engine.lastRacePassingTick(), platform::Ticks().Now());
  if (since > uint32_t(after) * 1000) {
    raceTag_ = 1;
    ACT_garaExecute();
  }
}

void TFormMain::BUT_stampaGaraClick() { PrintRace(PreviewChecked()); }

// Antenna panels.

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == rightPanel_ && event->type() == QEvent::MouseButtonPress)
    PAN_rx1MouseDown(0, static_cast<QMouseEvent*>(event)->button());
  return QMainWindow::eventFilter(watched, event);
}

void TFormMain::PAN_rx1MouseDown(int tag, Qt::MouseButton button) {
  if (button != Qt::RightButton || tag < 0 || tag > 4) return;
  decoders::TDecoder* decoder = board_->Decoders()[tag].get();
  if (!decoder || decoder->GetDecoderType() != 8) return;
  const uint64_t generation = board_->Generation();
  int32_t s = 0, l = 0;
  decoder->GetSensitivityLevel(s, l);
  QString sensitivity = QString::number(uint32_t(s));
  if (!prompts_.InputQuery(Text("IDS_33"), Text("IDS_34"), sensitivity)) return;
  QString level = QString::number(uint32_t(l));
  if (!prompts_.InputQuery(Text("IDS_35"), "Valore (1-5):", level)) return;
  int32_t v = 0;
  if (laps::ParseWholeNumber(sensitivity.toStdString(), v) && v >= 0 && v <= 1) s = v;
  if (laps::ParseWholeNumber(level.toStdString(), v) && v >= 1 && v <= 5) l = v;
  // The boxes turned loops of their own: the decoder may have been replaced.
  if (board_->Generation() != generation || board_->Decoders()[tag].get() != decoder) return;
  decoder->SetSensitivityLevel(s, l);
}

}  // namespace ui
