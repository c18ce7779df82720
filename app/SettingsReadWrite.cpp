// "Считать" and "Установить": the form read into a settings form, and the settings job asked
// to read or write.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSlider>

#include "MainForm.h"
#include "LiveValuesView.h"
#include "Text.h"
#include "adapter/AnswerPoller.h"
#include "jobs/SettingsJob.h"
#include "tag/SettingsRules.h"
#include "ui_MainForm.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"

using namespace vx::tag;

vx::tag::SettingsForm TMainForm::ReadSettingsForm() const {
  auto text = [](const QLineEdit* edit) { return vx::ToUtf8(edit->text()); };
  SettingsForm f;
  f.duration = text(ui->TransferLength);
  f.period = text(ui->TransferPeriod);
  f.motionPeriod = text(ui->TransferPeriodACC);
  f.useMotionPeriod = ui->useACC->isChecked();
  f.tiltMode = ui->AccMode->currentIndex();
  f.out1Mode = ui->Out1Mode->currentIndex();
  f.out1Upper = text(ui->Out1LevelUp);
  f.out1Lower = text(ui->Out1LevelDown);
  f.out2Mode = ui->Out2Mode->currentIndex();
  f.out2Upper = text(ui->Out2LevelUp);
  f.out2Lower = text(ui->Out2LevelDown);
  f.axis = ui->AxisBox->currentIndex();
  f.tolerance = text(ui->ToleranceEdit);
  f.triggerTime = text(ui->TriggerTimeEdit);
  f.radioPower = ui->SignalPowerTrackBar->value();
  f.sensitivity = ui->AccSensitivity_TrackBar->value();
  f.angleMode = ui->AccMooveMode->currentIndex();
  f.measureTemperature = ui->IsNeedTemperature->isChecked();
  return f;
}

void TMainForm::btnReadClick(QObject*) {
  live_->OfferPresetZero(false);
  live_->Reset();
  engine_->StartSettingsRead();
  AccModeChange(nullptr);
}

void TMainForm::btnSendClick(QObject*) {
  live_->Reset();
  engine_->Live().Halt();
  Link().Poller().Stop();
  live_->OfferPresetZero(false);

  const vx::jobs::SettingsWrite write =
      engine_->Settings().Plan(ReadSettingsForm(), engine_->Versions().firmware);
  if (!write.Allowed()) return;
  if (write.batteryFactor) {
    const std::string text =
        BatteryWarningText(vx::ToUtf8(ui->AccMode->currentText()), write.batteryFactor);
    if (dialogs().MessageBox(this, QStringLiteral("Внимание!!!"), vx::FromUtf8(text),
                             vx::DialogIcon::Warning,
                             vx::DialogButtons::YesNo) != vx::DialogResult::Yes) {
      engine_->Settings().Decline();
      return;
    }
  }

  // The length field follows the firmware of the adapter the session runs on: a pass that
  // identifies another adapter meanwhile sets the last identified number to that one's.
  const int32_t adapterFirmware = Link().Worker() && Link().Worker()->Device
                                      ? Link().Worker()->Device->UsbVersion.Number
                                      : engine_->Adapters().Numbers().usb;
  engine_->Settings().Send(write, adapterFirmware);
}

void TMainForm::ConnectSettingsHandlers() {
  engine_->SetReadSettingsOnConnect(ui->ReadConfEnable->isChecked());
  connect(ui->ReadConfEnable, &QCheckBox::toggled, this,
          [this](bool on) { engine_->SetReadSettingsOnConnect(on); });
  connect(ui->btnRead, &QPushButton::clicked, this, [this] { btnReadClick(ui->btnRead); });
  connect(ui->btnSend, &QPushButton::clicked, this, [this] { btnSendClick(ui->btnSend); });

  connect(ui->AxisXBtn, &QPushButton::clicked, this, [this] { AxisXBtnClick(ui->AxisXBtn); });
  connect(ui->AxisMinusXBtn, &QPushButton::clicked, this,
          [this] { AxisMinusXBtnClick(ui->AxisMinusXBtn); });
  connect(ui->AxisYBtn, &QPushButton::clicked, this, [this] { AxisYBtnClick(ui->AxisYBtn); });
  connect(ui->AxisMinusYBtn, &QPushButton::clicked, this,
          [this] { AxisMinusYBtnClick(ui->AxisMinusYBtn); });
  connect(ui->AxisZBtn, &QPushButton::clicked, this, [this] { AxisZBtnClick(ui->AxisZBtn); });
  connect(ui->AxisMinusZBtn, &QPushButton::clicked, this,
          [this] { AxisMinusZBtnClick(ui->AxisMinusZBtn); });
  connect(ui->PositionPresetBtn, &QPushButton::clicked, this,
          [this] { PositionPresetBtnClick(ui->PositionPresetBtn); });
  connect(ui->AnglePresetBtn, &QPushButton::clicked, this,
          [this] { AnglePresetBtnClick(ui->AnglePresetBtn); });
  connect(ui->WarehousePresetBtn, &QPushButton::clicked, this,
          [this] { WarehousePresetBtnClick(ui->WarehousePresetBtn); });
  // The balloon of the position-sensor preset follows the mouse over its button.
  ui->PositionPresetBtn->setMouseTracking(true);
  ui->PositionPresetBtn->installEventFilter(this);
}
