// The settings pages "Общие", "Настройка ДУН" (but its live values) and "Датчик положения", and
// the read and write buttons below them: the form's rules (what the tilt-sensor lists, the
// outputs, the motion period and the radio power read-out offer for the connected tag's
// firmware), the form read into a settings form and filled from a tag's settings or a settings
// file, and the settings job asked to read or write.
#pragma once

#include <QObject>
#include <cstdint>
#include <span>

#include "FormViews.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPushButton;
class QSlider;
class TPanel;

namespace Ui {
class MainForm;
}

namespace vx::tag {
struct SettingsForm;
struct TagAnswer;
struct TagSettings;
}  // namespace vx::tag

namespace vx::app {

// A scenario of "Решения": what it puts into the form.
struct SettingsPreset {
  const char* period;
  const char* duration;
  int sensitivity;
  int tiltMode;
  bool positionTrigger;  // axis X, tolerance 60, time 160
  bool angleOutput;      // angle only while moving, output 1 out of range 0..120
};

class SettingsView : public QObject {
 public:
  SettingsView(ViewContext& context, const Ui::MainForm& ui);

  // --- the form's rules
  // The tilt modes the tag's firmware offers, and what the chosen one allows on every page;
  // the user's pick of the position sensor starts from the usual trigger settings.
  void ShowTiltModes(By who = By::Program);
  // Output 1 (with the position sensor's entry while that mode is chosen) and output 2: their
  // thresholds only for a used output.
  void ShowOutput1();
  void ShowOutput2();
  // The motion period's group follows "Изменять период рассылки при наличии движения".
  void ShowMotionPeriod();
  // The radio power slider's read-out.
  void ShowRadioPower();
  // The axis buttons' pictures, the chosen axis highlighted.
  void ShowAxis();
  // An axis button: the axis chosen in the list (X, Y, Z, -X, -Y, -Z).
  void PickAxis(int axis);
  // Radio power, temperature and sensitivity, each as the tag's firmware allows.
  void EnableFirmwareSliders();
  // The tag's firmware version came: a tag without a tilt sensor has its lists at "not used",
  // then the sliders and the tilt modes follow the firmware.
  void ShowTagFirmware();
  // The tilt mode's list usable again (the tag went).
  void EnableTiltModeList();
  // A scenario of "Решения" in the form; "Установить" writes it.
  void FillPreset(const SettingsPreset& preset);

  // --- the form and the tag's settings
  // The settings pages as the rules see them.
  tag::SettingsForm ReadForm() const;
  // A tag's settings, or a settings file's (which shows all it holds, whichever tag is
  // connected).
  void ShowSettings(const tag::TagSettings& settings, bool fromFile);
  // A write's echo, as the engine took it (confirmed and archived, or refused).
  void ShowWriteEcho();

  // --- "Считать" and "Установить"
  void PressRead();
  // The settings were asked for (the user's read, or the engine's after a connection).
  void ShowReadAsked();
  void PressWrite();
  // The two buttons as the engine's state allows them.
  void Draw(const jobs::EngineState& state);
  // Hidden for good with "Считывать настройки при подключении" in the production check.
  void HideCommands();

 private:
  void ConnectHandlers();

  ViewContext& context_;
  // "Общие"
  QLineEdit* const period_;
  QLineEdit* const duration_;
  QCheckBox* const useMotionPeriod_;
  QGroupBox* const motionPeriodGroup_;
  QLineEdit* const motionPeriod_;
  QCheckBox* const measureTemperature_;
  TPanel* const radioPowerText_;
  QSlider* const radioPower_;
  QSlider* const sensitivity_;
  QWidget* const sensitivityCaptions_[3];
  // "Настройка ДУН"
  QComboBox* const tiltMode_;
  QComboBox* const angleMode_;
  QGroupBox* const out1Group_;
  QComboBox* const out1Mode_;
  QLineEdit* const out1Upper_;
  QLineEdit* const out1Lower_;
  QGroupBox* const out2Group_;
  QComboBox* const out2Mode_;
  QLineEdit* const out2Upper_;
  QLineEdit* const out2Lower_;
  // "Датчик положения"
  QWidget* const positionSensorPanel_;
  QComboBox* const axis_;
  QLineEdit* const tolerance_;
  QLineEdit* const triggerTime_;
  QPushButton* const axisButtons_[6];  // X, Y, Z, -X, -Y, -Z
  // Below the pages
  QPushButton* const read_;
  QPushButton* const write_;
  QCheckBox* const readOnConnect_;
};

}  // namespace vx::app
