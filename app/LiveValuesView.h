// The live values of the tilt sensor ("Текущие параметры" on "Настройка ДУН") and the zero angle:
// the values and the motion lamp as the tag sends them, the button that starts and stops them
// (its caption says which: "Не получать параметры" while they run), and the two buttons that
// write the zero angle (beside the values, and on "Решения").
#pragma once

#include <QObject>
#include <memory>

#include "FormViews.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TShape;

namespace Ui {
class MainForm;
}

namespace vx::tag {
struct LiveValues;
}

namespace vx::app {

class LiveChart;

class LiveValuesView : public QObject {
 public:
  LiveValuesView(ViewContext& context, const Ui::MainForm& ui);
  ~LiveValuesView() override;

  // The live values' button: starts the display, or stops it.
  void PressLiveValues();
  // The zero angle written (the display stops first); from "Решения" only where the button
  // beside the values could be pressed, otherwise the user hears what is missing.
  void PressZeroAngle();
  void PressPresetZeroAngle();

  // The display stops and its fields go blank.
  void Reset();
  // A set of live values the engine passed on; one that came after the display stopped is not
  // shown.
  void Show(const tag::LiveValues& live);

  // The group as the tilt sensor's mode allows it, and the caption of the motion lamp: the
  // position sensor's trigger, or motion.
  void EnableGroup(bool on);
  void ShowTriggerCaption(bool positionSensor);
  // "Сработка" for the position sensor's trigger, "Движение" otherwise.
  QString TriggerName() const;
  // The live values', the zero angle's and the chart's buttons as the engine's state allows them,
  // inside a group the tilt sensor's mode has open (EnableGroup).
  void Draw(const jobs::EngineState& state);
  // Hidden for good in the production check.
  void HideCommands();

  // "График...": the chart of the values of the last minutes in a window of its own, drawn
  // with each answer shown (null until first opened).
  void PressChart();
  LiveChart* Chart() const { return chart_.get(); }

 private:
  ViewContext& context_;
  QGroupBox* const group_;
  QLineEdit* const angle_;
  QLineEdit* const temperature_;
  QLineEdit* const out1_;
  QLineEdit* const out2_;
  TShape* const motion_;
  QLabel* const motionCaption_;
  QPushButton* const run_;
  QPushButton* const zero_;
  QPushButton* const presetZero_;
  QPushButton* const chartButton_;
  std::unique_ptr<LiveChart> chart_;
  void DrawCommands();
  // The fields blank and the button at rest.
  void ShowStopped();

  // The group is open for the tilt sensor's mode, and what the engine's state drawn last allows.
  bool groupOpen_ = false;
  jobs::Allows allows_;
  bool positionSensor_ = false;  // the motion output is the position sensor's trigger
  // The button blinks once per answer.
  bool blinkBold_ = false;
};

}  // namespace vx::app
