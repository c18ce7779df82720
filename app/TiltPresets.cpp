// The position-sensor page (six axis buttons) and the scenario presets of "Решения". A preset
// only fills the form; "Установить" writes it.
#include <QIcon>
#include <QLabel>

#include "MainForm.h"
#include "ui_MainForm.h"

namespace {

// Axis positions of the list: X, Y, Z, -X, -Y, -Z.
enum Axis { AxisX = 0, AxisY, AxisZ, AxisMinusX, AxisMinusY, AxisMinusZ };

constexpr int kBalloonSize = 256;
constexpr int kBalloonOffset = 12;

struct Preset {
  const char* period;
  const char* duration;
  int sensitivity;
  int tiltMode;
  bool positionTrigger;  // axis X, tolerance 60, time 160
  bool angleOutput;      // angle only while moving, output 1 out of range 0..120
};

}  // namespace

void TMainForm::AxisButtonClick(int axis) {
  ui->AxisBox->setCurrentIndex(axis);
  AxisBoxChange(nullptr);
}

void TMainForm::AxisXBtnClick(QObject*) {
  AxisButtonClick(AxisX);
}
void TMainForm::AxisYBtnClick(QObject*) {
  AxisButtonClick(AxisY);
}
void TMainForm::AxisZBtnClick(QObject*) {
  AxisButtonClick(AxisZ);
}
void TMainForm::AxisMinusXBtnClick(QObject*) {
  AxisButtonClick(AxisMinusX);
}
void TMainForm::AxisMinusYBtnClick(QObject*) {
  AxisButtonClick(AxisMinusY);
}
void TMainForm::AxisMinusZBtnClick(QObject*) {
  AxisButtonClick(AxisMinusZ);
}

namespace {

void ApplyPreset(TMainForm& f, const Preset& p) {
  Ui::MainForm* ui = f.ui;
  ui->TransferPeriod->setText(QString::fromLatin1(p.period));
  ui->TransferLength->setText(QString::fromLatin1(p.duration));
  ui->IsNeedTemperature->setChecked(false);
  ui->useACC->setChecked(false);
  ui->SignalPowerTrackBar->setValue(9);
  ui->AccSensitivity_TrackBar->setValue(p.sensitivity);
  ui->AccMode->setCurrentIndex(p.tiltMode);
  if (p.positionTrigger) {
    ui->AxisBox->setCurrentIndex(AxisX);
    ui->ToleranceEdit->setText(QStringLiteral("60"));
    ui->TriggerTimeEdit->setText(QStringLiteral("160"));
  }
  if (p.angleOutput) {
    ui->AccMooveMode->setCurrentIndex(1);
    ui->Out1Mode->setCurrentIndex(1);
    ui->Out1LevelDown->setText(QStringLiteral("0"));
    ui->Out1LevelUp->setText(QStringLiteral("120"));
  }
  // Without a sender the position sensor keeps the trigger set above.
  f.AccModeChange(nullptr);
  f.AxisBoxChange(nullptr);
  f.LiveValuesView().OfferPresetZero(false);
}

}  // namespace

void TMainForm::PositionPresetBtnClick(QObject*) {
  ApplyPreset(*this, {"100000", "4", 6, 16, true, false});
}
void TMainForm::AnglePresetBtnClick(QObject*) {
  ApplyPreset(*this, {"100000", "4", 5, 10, false, true});
}
void TMainForm::WarehousePresetBtnClick(QObject*) {
  ApplyPreset(*this, {"82800", "1", 6, 0, true, false});
}

void TMainForm::PositionPresetBtnMouseMove(const QPoint& globalPos) {
  if (!BalloonHintAllowed) return;
  auto* balloon = findChild<QLabel*>(QStringLiteral("ShowHint"));
  if (!balloon) {
    // A window of its own: should the pointer reach it, the window system passes it through to
    // the button, which would otherwise lose the mouse, hide the balloon and show it again.
    balloon =
        new QLabel(this, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    balloon->setObjectName(QStringLiteral("ShowHint"));
    balloon->setPixmap(
        QIcon(QStringLiteral(":/images/hint_0.svg")).pixmap(kBalloonSize, kBalloonSize));
    balloon->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Its corner points at the cursor from just beside it.
  balloon->move(globalPos + QPoint(kBalloonOffset, kBalloonOffset));
  balloon->show();
  BalloonHintAllowed = false;
}

void TMainForm::PositionPresetBtnMouseLeave() {
  if (auto* balloon = findChild<QLabel*>(QStringLiteral("ShowHint"))) balloon->hide();
  BalloonHintAllowed = true;
}
