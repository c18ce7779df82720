// The scenario presets of "Решения": each button fills the settings form with a ready-made
// scenario ("Установить" writes it), and the position-sensor preset shows a picture of its use in
// a balloon while the mouse is over it.
#pragma once

#include <QObject>
#include <QPoint>

#include "FormViews.h"

class QLabel;
class QPushButton;

namespace Ui {
class MainForm;
}

namespace vx::app {

struct SettingsPreset;

class PresetsView : public QObject {
 public:
  PresetsView(ViewContext& context, const Ui::MainForm& ui);

  void PressPositionPreset();
  void PressAnglePreset();
  void PressWarehousePreset();

  // The balloon shows once each time the mouse enters the position-sensor preset, beside the
  // cursor, and goes when it leaves.
  void ShowBalloon(const QPoint& globalPos);
  void HideBalloon();
  bool BalloonAllowed() const { return balloonAllowed_; }

 private:
  void Apply(const SettingsPreset& preset);
  bool eventFilter(QObject* watched, QEvent* event) override;

  ViewContext& context_;
  QPushButton* const positionPreset_;
  QLabel* balloon_ = nullptr;  // made when first shown
  bool balloonAllowed_ = true;
};

}  // namespace vx::app
