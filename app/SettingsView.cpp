#include "SettingsView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <iterator>

#include "FormWidgets.h"
#include "LinkView.h"
#include "LiveValuesView.h"
#include "Text.h"
#include "jobs/Engine.h"
#include "jobs/SettingsJob.h"
#include "tag/SettingsRules.h"
#include "tag/TagFeatures.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"
#include "tag/TiltModes.h"
#include "ui_MainForm.h"

namespace vx::app {

using tag::kPositionSensorMode;

namespace {

// The tilt modes in the record's encoding: position i is mode i.
QString TiltModeItem(int mode) {
  const std::string_view name = tag::TiltModeName(mode);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// Output 1's entry for the position sensor is the program's own, told apart by its data.
const QString kSensorOutputEntry = QStringLiteral("Датчик положения");
constexpr int kSensorOutputMark = kPositionSensorMode;

const char* const kPowerSteps[] = {"-40 dbm", "-30 dbm", "-20 dbm", "-16 dbm", "-12 dbm",
                                   "-8 dbm",  "-4 dbm",  "0 dbm",   "4 dbm"};

// Axis buttons in list order (X, Y, Z, -X, -Y, -Z) with their normal and highlighted pictures.
struct AxisPictures {
  int normal;
  int highlighted;
};
constexpr AxisPictures kAxisPictures[6] = {{0, 2}, {4, 6}, {8, 10}, {1, 3}, {5, 7}, {9, 11}};
constexpr int kAxisX = 0;

void SetPicture(QPushButton* button, int index) {
  button->setIcon(QIcon(QStringLiteral(":/images/pos_%1.svg").arg(index, 2, 10, QLatin1Char('0'))));
  button->setProperty("PictureIndex", index);
}

QString Number(int64_t value) {
  return QString::number(value);
}

}  // namespace

SettingsView::SettingsView(ViewContext& context, const Ui::MainForm& ui)
    : context_(context),
      period_(ui.PeriodEdit),
      duration_(ui.DurationEdit),
      useMotionPeriod_(ui.MotionPeriodCheck),
      motionPeriodGroup_(ui.MotionPeriodGroup),
      motionPeriod_(ui.MotionPeriodEdit),
      measureTemperature_(ui.TemperatureCheck),
      radioPowerText_(ui.RadioPowerPanel),
      radioPower_(ui.RadioPowerSlider),
      sensitivity_(ui.SensitivitySlider),
      sensitivityCaptions_{ui.SensitivityMinCaption, ui.SensitivityMaxCaption,
                           ui.SensitivityCaption},
      tiltMode_(ui.TiltModeBox),
      angleMode_(ui.AngleModeBox),
      out1Group_(ui.Out1Group),
      out1Mode_(ui.Out1Mode),
      out1Upper_(ui.Out1LevelUp),
      out1Lower_(ui.Out1LevelDown),
      out2Group_(ui.Out2Group),
      out2Mode_(ui.Out2Mode),
      out2Upper_(ui.Out2LevelUp),
      out2Lower_(ui.Out2LevelDown),
      positionSensorPanel_(ui.PositionSensorPanel),
      axis_(ui.AxisBox),
      tolerance_(ui.ToleranceEdit),
      triggerTime_(ui.TriggerTimeEdit),
      axisButtons_{ui.AxisXBtn,      ui.AxisYBtn,      ui.AxisZBtn,
                   ui.AxisMinusXBtn, ui.AxisMinusYBtn, ui.AxisMinusZBtn},
      read_(ui.ReadSettingsBtn),
      write_(ui.WriteSettingsBtn),
      readOnConnect_(ui.ReadOnConnectCheck) {
  ConnectHandlers();
  // The form's defaults: the motion period as the check box says, the radio power's read-out.
  ShowMotionPeriod();
  ShowRadioPower();
}

void SettingsView::ConnectHandlers() {
  connect(tiltMode_, &QComboBox::activated, this, [this] { ShowTiltModes(By::User); });
  connect(out1Mode_, &QComboBox::activated, this, [this] { ShowOutput1(); });
  connect(out2Mode_, &QComboBox::activated, this, [this] { ShowOutput2(); });
  connect(axis_, &QComboBox::activated, this, [this] { ShowAxis(); });
  // A check box reports every change of its mark, also one made by the program, so the motion
  // period field always follows its check box (the temperature's redraws it too).
  connect(useMotionPeriod_, &QCheckBox::toggled, this, [this] { ShowMotionPeriod(); });
  connect(measureTemperature_, &QCheckBox::toggled, this, [this] { ShowMotionPeriod(); });
  // A track bar reports every change of its position, also one made by the program.
  connect(radioPower_, &QSlider::valueChanged, this, [this] { ShowRadioPower(); });
  for (int axis = 0; axis < 6; ++axis)
    connect(axisButtons_[axis], &QPushButton::clicked, this, [this, axis] { PickAxis(axis); });

  context_.engine.SetShownForm([this] { return ReadForm(); });
  context_.engine.SetReadSettingsOnConnect(readOnConnect_->isChecked());
  connect(readOnConnect_, &QCheckBox::toggled, this,
          [this](bool on) { context_.engine.SetReadSettingsOnConnect(on); });
  connect(read_, &QPushButton::clicked, this, [this] { PressRead(); });
  connect(write_, &QPushButton::clicked, this, [this] { PressWrite(); });
}

// ---------------------------------------------------------------------------------------------
// The form's rules

void SettingsView::ShowTiltModes(By who) {
  const ControlGroups& groups = context_.groups;
  LiveValuesView& live = *context_.views.live;
  // A tag of unknown firmware is offered every mode.
  const TagFeatures has = context_.engine.Features();
  const int previous = tiltMode_->currentIndex();

  tiltMode_->clear();
  for (int i = 0; i <= 7; ++i) tiltMode_->addItem(TiltModeItem(i));
  if (!has.known || has.motion)
    for (int i = 8; i <= 15; ++i) tiltMode_->addItem(TiltModeItem(i));
  if (!has.known || has.positionSensor)
    tiltMode_->addItem(TiltModeItem(kPositionSensorMode));

  const bool oldFirmware = has.known && !has.motion;
  // A position past the rebuilt list leaves the list without a selection.
  const int wanted = oldFirmware && previous > 7 ? 0 : previous;
  tiltMode_->setCurrentIndex(wanted < tiltMode_->count() ? wanted : -1);

  const int selected = tiltMode_->currentIndex();
  const bool noTiltSensor = has.known && !has.tiltSensor;
  if (selected == 0 || noTiltSensor) {
    groups.Disable(out1Group_);
    groups.Disable(out2Group_);
    live.EnableGroup(false);
    out1Mode_->setCurrentIndex(0);
    out2Mode_->setCurrentIndex(0);
    angleMode_->setCurrentIndex(0);
    angleMode_->setEnabled(false);
  } else {
    groups.Enable(out1Group_);
    groups.Enable(out2Group_);
    live.EnableGroup(true);
    if (groups.TagAllows(angleMode_)) {
      angleMode_->setEnabled(true);
    } else {
      angleMode_->setEnabled(false);
      angleMode_->setCurrentIndex(0);
    }
  }

  // The position-sensor branch follows what the list shows, not what it showed before.
  if (selected == kPositionSensorMode) {
    if (who == By::User) {  // the user picked the entry: start from the usual trigger settings
      axis_->setCurrentIndex(0);
      tolerance_->setText(QStringLiteral("45"));
      triggerTime_->setText(QStringLiteral("160"));
      ShowAxis();
    }
    groups.Enable(positionSensorPanel_);
    groups.Disable(out1Group_);
    groups.Disable(out2Group_);
    tiltMode_->setEnabled(true);
    useMotionPeriod_->setChecked(false);
    useMotionPeriod_->setEnabled(false);
    angleMode_->setEnabled(false);
    angleMode_->setCurrentIndex(0);
    sensitivity_->setEnabled(false);
    for (QWidget* w : sensitivityCaptions_) w->setEnabled(false);
    live.ShowTriggerCaption(true);
  } else {
    groups.Disable(positionSensorPanel_);
    // With tilt mode 0 the output lists stay usable, at "Не используется".
    groups.Enable(out1Group_);
    groups.Enable(out2Group_);
    useMotionPeriod_->setEnabled(true);
    // The sensitivity slider and its labels only for firmware that takes a sensitivity.
    sensitivity_->setEnabled(groups.TagAllows(sensitivity_));
    for (QWidget* w : sensitivityCaptions_) w->setEnabled(groups.TagAllows(w));
    live.ShowTriggerCaption(false);
    axis_->setCurrentIndex(-1);
    ShowAxis();
  }

  ShowOutput1();
  ShowOutput2();
}

void SettingsView::ShowOutput1() {
  const bool positionMode = tiltMode_->currentIndex() == kPositionSensorMode;
  const bool sensorShown = out1Mode_->currentData() == kSensorOutputMark;
  const int entry = out1Mode_->findData(kSensorOutputMark);
  if (positionMode && !sensorShown) {
    // Never a second copy of the entry, whatever output 1 showed before.
    if (entry < 0) out1Mode_->insertItem(2, kSensorOutputEntry, kSensorOutputMark);
    out1Mode_->setCurrentIndex(out1Mode_->findData(kSensorOutputMark));
  } else if (!positionMode && entry >= 0) {
    out1Mode_->removeItem(entry);
    if (sensorShown) out1Mode_->setCurrentIndex(0);
  }

  if (out1Mode_->currentIndex() > 0 && out1Mode_->currentData() != kSensorOutputMark) {
    out1Upper_->setEnabled(true);
    out1Lower_->setEnabled(true);
  } else {
    for (QLineEdit* e : {out1Upper_, out1Lower_}) {
      e->setEnabled(false);
      e->clear();
    }
  }
}

void SettingsView::ShowOutput2() {
  const bool used = out2Mode_->currentIndex() > 0;
  for (QLineEdit* e : {out2Upper_, out2Lower_}) {
    e->setEnabled(used);
    if (!used) e->clear();
  }
}

void SettingsView::ShowMotionPeriod() {
  if (useMotionPeriod_->isChecked())
    context_.groups.Enable(motionPeriodGroup_);
  else
    context_.groups.Disable(motionPeriodGroup_);
}

void SettingsView::ShowRadioPower() {
  const int step = radioPower_->value();
  radioPowerText_->setCaption(step >= 1 && step <= 9 ? QString::fromUtf8(kPowerSteps[step - 1])
                                                     : QStringLiteral("error"));
}

void SettingsView::ShowAxis() {
  for (int axis = 0; axis < 6; ++axis) SetPicture(axisButtons_[axis], kAxisPictures[axis].normal);
  const int axis = axis_->currentIndex();
  if (axis >= 0 && axis < 6) SetPicture(axisButtons_[axis], kAxisPictures[axis].highlighted);
}

void SettingsView::PickAxis(int axis) {
  axis_->setCurrentIndex(axis);
  ShowAxis();
}

void SettingsView::EnableFirmwareSliders() {
  for (QWidget* w : {static_cast<QWidget*>(radioPower_), static_cast<QWidget*>(measureTemperature_),
                     static_cast<QWidget*>(sensitivity_)})
    w->setEnabled(context_.groups.TagAllows(w));
}

void SettingsView::ShowTagFirmware() {
  if (!context_.engine.Features().tiltSensor) {
    tiltMode_->setEnabled(false);
    for (QComboBox* list : {tiltMode_, out1Mode_, out2Mode_, angleMode_}) list->setCurrentIndex(0);
    measureTemperature_->setChecked(false);
  } else {
    tiltMode_->setEnabled(true);
  }
  EnableFirmwareSliders();
  ShowTiltModes();
}

void SettingsView::EnableTiltModeList() {
  tiltMode_->setEnabled(true);
}

void SettingsView::FillPreset(const SettingsPreset& p) {
  period_->setText(QString::fromLatin1(p.period));
  duration_->setText(QString::fromLatin1(p.duration));
  measureTemperature_->setChecked(false);
  useMotionPeriod_->setChecked(false);
  radioPower_->setValue(9);
  sensitivity_->setValue(p.sensitivity);
  tiltMode_->setCurrentIndex(p.tiltMode);
  if (p.positionTrigger) {
    axis_->setCurrentIndex(kAxisX);
    tolerance_->setText(QStringLiteral("60"));
    triggerTime_->setText(QStringLiteral("160"));
  }
  if (p.angleOutput) {
    angleMode_->setCurrentIndex(1);
    out1Mode_->setCurrentIndex(1);
    out1Lower_->setText(QStringLiteral("0"));
    out1Upper_->setText(QStringLiteral("120"));
  }
  // The program's own change: the position sensor keeps the trigger set above.
  ShowTiltModes();
  ShowAxis();
}

// ---------------------------------------------------------------------------------------------
// The form and the tag's settings

tag::SettingsForm SettingsView::ReadForm() const {
  auto text = [](const QLineEdit* edit) { return ToUtf8(edit->text()); };
  tag::SettingsForm f;
  f.duration = text(duration_);
  f.period = text(period_);
  f.motionPeriod = text(motionPeriod_);
  f.useMotionPeriod = useMotionPeriod_->isChecked();
  f.tiltMode = tiltMode_->currentIndex();
  f.out1Mode = out1Mode_->currentIndex();
  f.out1Upper = text(out1Upper_);
  f.out1Lower = text(out1Lower_);
  f.out2Mode = out2Mode_->currentIndex();
  f.out2Upper = text(out2Upper_);
  f.out2Lower = text(out2Lower_);
  f.axis = axis_->currentIndex();
  f.tolerance = text(tolerance_);
  f.triggerTime = text(triggerTime_);
  f.radioPower = radioPower_->value();
  f.sensitivity = sensitivity_->value();
  f.angleMode = angleMode_->currentIndex();
  f.measureTemperature = measureTemperature_->isChecked();
  return f;
}

void SettingsView::ShowSettings(const tag::TagSettings& s, bool fromFile) {
  using namespace tag;
  // A settings file shows all it holds, whichever tag is connected.
  const TagFeatures has = fromFile ? TagFeatures::All() : context_.engine.Features();

  LinkView& link = *context_.views.link;
  link.ShowVoltage(QString());
  duration_->setText(Number(s.duration));
  period_->setText(Number(s.period));
  if (s.motionPeriod == s.period) {
    useMotionPeriod_->setChecked(false);
    ShowMotionPeriod();
    motionPeriod_->clear();
  } else {
    useMotionPeriod_->setChecked(true);
    ShowMotionPeriod();
    motionPeriod_->setText(Number(s.motionPeriod));
  }

  if (!has.tiltSensor) {
    for (QComboBox* list : {tiltMode_, out1Mode_, out2Mode_, angleMode_}) list->setCurrentIndex(0);
    measureTemperature_->setChecked(false);
  } else {
    // A mode the list does not hold leaves it without a selection; a write then asks for one.
    tiltMode_->setCurrentIndex(s.tiltMode < tiltMode_->count() ? s.tiltMode : -1);
    angleMode_->setCurrentIndex(0);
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
    output(s.out1, out1Mode_, out1Upper_, out1Lower_);
    output(s.out2, out2Mode_, out2Upper_, out2Lower_);

    const bool powerKnown = has.radioPower && s.radioPower >= 1 && s.radioPower <= 9;
    radioPower_->setValue(powerKnown ? s.radioPower : 9);
    if (has.motion) {
      if (s.flags & FlagAngleOnlyWhileMoving) angleMode_->setCurrentIndex(1);
      // A sensitivity past the slider's range shows as the usual middle step.
      sensitivity_->setValue(s.sensitivity <= 8 ? s.sensitivity : 6);
    } else {
      sensitivity_->setValue(6);
    }
    if (has.temperature) {
      measureTemperature_->setChecked((s.flags & FlagMeasureTemperature) != 0);
    } else {
      measureTemperature_->setChecked(false);
      measureTemperature_->setEnabled(false);
    }
    // The list has no third entry: the mode shows as no selection.
    if (has.positionSensor && (s.flags & FlagThirdAngleMode)) angleMode_->setCurrentIndex(2);
    if (has.positionSensor && s.tiltMode == kPositionSensorMode) {
      axis_->setCurrentIndex(s.Axis() <= 5 ? s.Axis() : -1);
      tolerance_->setText(Number(s.Tolerance()));
      triggerTime_->setText(Number(s.TriggerTime()));
    } else {
      axis_->setCurrentIndex(-1);
      tolerance_->clear();
      triggerTime_->clear();
    }
  }
  ShowTiltModes();
  ShowOutput1();
  ShowOutput2();
  ShowAxis();
  if (fromFile) return;

  link.ShowVoltage(FromUtf8(VoltageText(s.voltage)));
}

void SettingsView::ShowWriteEcho() {
  context_.views.link->ShowVoltage(QString());
  // The engine has confirmed (and archived) the write, or refused it; a confirmed write in a
  // measuring mode offers the zero angle on "Решения" (the settings job's).
  ShowTiltModes();
  ShowOutput1();
  ShowOutput2();
}

// ---------------------------------------------------------------------------------------------
// "Считать" and "Установить"

void SettingsView::PressRead() {
  // The engine stops the live values first; the view draws it (ShowReadAsked).
  context_.engine.ReadSettings();
}

void SettingsView::ShowReadAsked() {
  ShowTiltModes();
}

void SettingsView::PressWrite() {
  jobs::Engine& engine = context_.engine;
  if (engine.Live().Stopping()) {
    // Written once the live values' stop had the answer on its way.
    engine.Live().AfterStop([this] { PressWrite(); });
    return;
  }
  const tag::SettingsForm form = ReadForm();
  if (engine.WriteSettings(form) != jobs::WriteOutcome::NeedsConfirmation) return;
  // The warning names the mode as the list shows it: position i is mode i.
  const std::string text =
      tag::BatteryWarningText(tag::TiltModeName(form.tiltMode), engine.PendingWrite()->batteryFactor);
  if (context_.dialogs.MessageBox(&context_.window, QStringLiteral("Внимание!!!"), FromUtf8(text),
                                  DialogIcon::Warning, DialogButtons::YesNo) == DialogResult::Yes)
    engine.ConfirmWrite();
  else
    engine.DeclineWrite();
}

void SettingsView::Draw(const jobs::EngineState& state) {
  read_->setEnabled(state.allows.readSettings);
  write_->setEnabled(state.allows.writeSettings);
}

void SettingsView::HideCommands() {
  // The production check reads the settings itself: the two buttons are never the user's then
  // (the engine's state says so too).
  for (QWidget* w : {static_cast<QWidget*>(read_), static_cast<QWidget*>(write_),
                     static_cast<QWidget*>(readOnConnect_)})
    w->setVisible(false);
  readOnConnect_->setEnabled(false);
}

}  // namespace vx::app
