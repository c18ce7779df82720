// What the window does with the tag's answers, which the engine decodes: settings fill the form,
// a write echo confirms the write, the version answers decide what the form offers and continue
// the read chain, live values are shown, and the check answers move the production check on. A
// settings file dropped on the window is decoded here.
#include "Controls.h"
#include "FirmwareView.h"
#include "FormWidgets.h"
#include "LiveValuesView.h"
#include "MainForm.h"
#include "PageTabs.h"
#include "Text.h"
#include "tag/SettingsRules.h"
#include "tag/TagFeatures.h"
#include "tag/TagSettings.h"
#include "ui_MainForm.h"

using namespace vx::tag;
using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;

namespace {

QString Number(int64_t value) {
  return QString::number(value);
}

}  // namespace

void TMainForm::HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile) {
  if (!fromFile) {
    engine_->TagAnswerArrived(data, count);
    return;
  }
  // Only a settings record is ever taken from a file.
  const TagAnswer answer = DecodeAnswer(data, count);
  if (answer.kind == AnswerKind::Settings) SettingsAnswer(answer, true);
}

void TMainForm::TagAnswered(const TagAnswer& answer, std::span<const uint8_t> frame) {
  // The production check's answers move the engine's check job on; the window draws it
  // (CheckChanged).
  switch (answer.kind) {
    case AnswerKind::Settings:
      SettingsAnswer(answer, false);
      break;
    case AnswerKind::WriteEcho:
      WriteEchoAnswer(answer, frame);
      break;
    case AnswerKind::FirmwareVersion:
      FirmwareVersionAnswer();
      break;
    case AnswerKind::LoaderVersion:
      LoaderVersionAnswer();
      break;
    case AnswerKind::Live:
      if (Features().liveValues) live_->Show(answer.live);
      break;
    case AnswerKind::ZeroAngleSet:
      LogMessage(LogSuccess, Link().TagNumber(), "Нулевой угол записан в устройство");
      break;
    default:
      break;
  }
}

void TMainForm::SettingsAnswer(const TagAnswer& answer, bool fromFile) {
  const TagSettings& s = answer.settings;
  // A settings file shows all it holds, whichever tag is connected.
  const vx::TagFeatures has = fromFile ? vx::TagFeatures::All() : Features();

  ui->Voltage->setCaption(QString());
  ui->TransferLength->setText(Number(s.duration));
  ui->TransferPeriod->setText(Number(s.period));
  if (s.motionPeriod == s.period) {
    ui->useACC->setChecked(false);
    useACCClick(nullptr);
    ui->TransferPeriodACC->clear();
  } else {
    ui->useACC->setChecked(true);
    useACCClick(nullptr);
    ui->TransferPeriodACC->setText(Number(s.motionPeriod));
  }

  if (!has.tiltSensor) {
    for (QComboBox* list : {ui->AccMode, ui->Out1Mode, ui->Out2Mode, ui->AccMooveMode})
      list->setCurrentIndex(0);
    ui->IsNeedTemperature->setChecked(false);
  } else {
    // A mode the list does not hold leaves it without a selection; a write then asks for one.
    ui->AccMode->setCurrentIndex(s.tiltMode < ui->AccMode->count() ? s.tiltMode : -1);
    ui->AccMooveMode->setCurrentIndex(0);
    auto output = [](const OutputSettings& out, QComboBox* mode, QLineEdit* upper,
                     QLineEdit* lower) {
      // An output mode the tag cannot have shows as "not used".
      mode->setCurrentIndex(out.mode <= 1 ? out.mode : 0);
      if (out.mode > 0) {
        upper->setText(Number(out.upper));
        lower->setText(Number(out.lower));
      } else {
        upper->clear();
        lower->clear();
      }
    };
    output(s.out1, ui->Out1Mode, ui->Out1LevelUp, ui->Out1LevelDown);
    output(s.out2, ui->Out2Mode, ui->Out2LevelUp, ui->Out2LevelDown);

    const bool powerKnown = has.radioPower && s.radioPower >= 1 && s.radioPower <= 9;
    ui->SignalPowerTrackBar->setValue(powerKnown ? s.radioPower : 9);
    if (has.motion) {
      if (s.flags & FlagAngleOnlyWhileMoving) ui->AccMooveMode->setCurrentIndex(1);
      // A sensitivity past the slider's range shows as the usual middle step.
      ui->AccSensitivity_TrackBar->setValue(s.sensitivity <= 8 ? s.sensitivity : 6);
    } else {
      ui->AccSensitivity_TrackBar->setValue(6);
    }
    if (has.temperature) {
      ui->IsNeedTemperature->setChecked((s.flags & FlagMeasureTemperature) != 0);
    } else {
      ui->IsNeedTemperature->setChecked(false);
      ui->IsNeedTemperature->setEnabled(false);
    }
    // The list has no third entry: the mode shows as no selection.
    if (has.positionSensor && (s.flags & FlagThirdAngleMode)) ui->AccMooveMode->setCurrentIndex(2);
    if (has.positionSensor && s.tiltMode == kPositionSensorMode) {
      ui->AxisBox->setCurrentIndex(s.Axis() <= 5 ? s.Axis() : -1);
      ui->ToleranceEdit->setText(Number(s.Tolerance()));
      ui->TriggerTimeEdit->setText(Number(s.TriggerTime()));
    } else {
      ui->AxisBox->setCurrentIndex(-1);
      ui->ToleranceEdit->clear();
      ui->TriggerTimeEdit->clear();
    }
  }
  AccModeChange(nullptr);
  Out1ModeChange(nullptr);
  Out2ModeChange(nullptr);
  AxisBoxChange(nullptr);
  if (fromFile) return;

  ui->Voltage->setCaption(vx::FromUtf8(VoltageText(s.voltage)));
  LogMessage(LogSuccess, Link().TagNumber(), "Настройки считаны из устройства");
}

void TMainForm::WriteEchoAnswer(const TagAnswer& answer, std::span<const uint8_t> frame) {
  ui->Voltage->setCaption(QString());
  const auto result = engine_->Settings().Echoed(answer.settings, frame,
                                                 engine_->Versions().firmware, ReadSettingsForm());
  if (result == vx::jobs::EchoResult::Confirmed && IsMeasuringMode(ui->AccMode->currentIndex()))
    live_->OfferPresetZero(true);
  AccModeChange(nullptr);
  Out1ModeChange(nullptr);
  Out2ModeChange(nullptr);
}

void TMainForm::FirmwareVersionAnswer() {
  ShowVersions();
  LogMessage(LogSuccess, Link().TagNumber(), "Версия прошивки считана");
  pages_->EnablePages();
  if (!Features().tiltSensor) {
    ui->AccMode->setEnabled(false);
    for (QComboBox* list : {ui->AccMode, ui->Out1Mode, ui->Out2Mode, ui->AccMooveMode})
      list->setCurrentIndex(0);
    ui->IsNeedTemperature->setChecked(false);
  } else {
    ui->AccMode->setEnabled(true);
  }
  pages_->ShowFirmwarePage(true);
  EnableFirmwareSliders();
  AccModeChange(nullptr);
}

void TMainForm::LoaderVersionAnswer() {
  ShowVersions();
  LogMessage(LogSuccess, Link().TagNumber(), "Версия загрузчика считана");
  if (RunMode() != RunModeRecovery) firmware_->EnableUpdate(true);
}
