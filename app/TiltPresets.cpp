// The scenario presets of "Решения". A preset only fills the form; "Установить" writes it.
#include <QIcon>
#include <QLabel>

#include "LiveValuesView.h"
#include "MainForm.h"
#include "SettingsView.h"
#include "ui_MainForm.h"

namespace {

constexpr int kBalloonSize = 256;
constexpr int kBalloonOffset = 12;

void ApplyPreset(TMainForm& f, const vx::app::SettingsPreset& p) {
  f.SettingsView().FillPreset(p);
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
