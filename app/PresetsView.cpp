#include "PresetsView.h"

#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "SettingsView.h"
#include "jobs/Engine.h"
#include "ui_MainForm.h"

namespace vx::app {

namespace {

constexpr int kBalloonSize = 256;
constexpr int kBalloonOffset = 12;

}  // namespace

PresetsView::PresetsView(ViewContext& context, const Ui::MainForm& ui)
    : context_(context), positionPreset_(ui.PositionPresetBtn) {
  connect(positionPreset_, &QPushButton::clicked, this, [this] { PressPositionPreset(); });
  connect(ui.AnglePresetBtn, &QPushButton::clicked, this, [this] { PressAnglePreset(); });
  connect(ui.WarehousePresetBtn, &QPushButton::clicked, this, [this] { PressWarehousePreset(); });
  // The balloon follows the mouse over its button.
  positionPreset_->setMouseTracking(true);
  positionPreset_->installEventFilter(this);
}

void PresetsView::PressPositionPreset() {
  Apply({"100000", "4", 6, 16, true, false});
}

void PresetsView::PressAnglePreset() {
  Apply({"100000", "4", 5, 10, false, true});
}

void PresetsView::PressWarehousePreset() {
  Apply({"82800", "1", 6, 0, true, false});
}

void PresetsView::Apply(const SettingsPreset& preset) {
  context_.views.settings->FillPreset(preset);
  context_.engine.Settings().WithdrawZeroAngle();
  context_.engine.NoteStateChange();
}

void PresetsView::ShowBalloon(const QPoint& globalPos) {
  if (!balloonAllowed_) return;
  if (!balloon_) {
    // A window of its own: should the pointer reach it, the window system passes it through to
    // the button, which would otherwise lose the mouse, hide the balloon and show it again.
    balloon_ = new QLabel(&context_.window,
                          Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    balloon_->setObjectName(QStringLiteral("ShowHint"));
    balloon_->setPixmap(
        QIcon(QStringLiteral(":/images/hint_0.svg")).pixmap(kBalloonSize, kBalloonSize));
    balloon_->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // Its corner points at the cursor from just beside it.
  balloon_->move(globalPos + QPoint(kBalloonOffset, kBalloonOffset));
  balloon_->show();
  balloonAllowed_ = false;
}

void PresetsView::HideBalloon() {
  if (balloon_) balloon_->hide();
  balloonAllowed_ = true;
}

bool PresetsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == positionPreset_) {
    if (event->type() == QEvent::MouseMove)
      ShowBalloon(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    else if (event->type() == QEvent::Leave)
      HideBalloon();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace vx::app
