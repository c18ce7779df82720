// Settings form rules: what the tilt-sensor lists, the outputs, the motion period and the
// radio power read-out offer for the connected tag's firmware.
#include <QIcon>

#include "Controls.h"
#include "FormWidgets.h"
#include "LiveValuesView.h"
#include "MainForm.h"
#include "tag/TagFeatures.h"
#include "ui_MainForm.h"

namespace {

// Rebuilds the tilt-mode list from the tag's feature flags, then works out from the selected row
// which other controls are enabled and what they hold. AccModeChange is the hub: it settles the
// selection first, switches the dependent groups next, and ends with the two output handlers, the
// first of which reads the mode back from the list. Row numbers double as mode numbers here and in
// ReadSettingsForm, so the order of these entries must not change. Features and TagAllows supply
// the firmware's limits, and the remaining handlers keep single controls, captions and pictures in
// step.
const char* const kAccModeEntries[] = {
    "Датчик угла наклона не используется",
    "1 измерение в секунду, без усреднения",
    "2 измерения в секунду, без усреднения",
    "10 измерений в секунду, без усреднения",
    "10 измерений в секунду, усреднение по 10 измерениям",
    "20 измерений в секунду, усреднение по 10 измерениям",
    "32 измерения в секунду, усреднение по 32 измерениям",
    "64 измерения в секунду, усреднение по 32 измерениям",
    "32 измерения в секунду, усреднение по 10 измерениям",
    "32 измерения в секунду, усреднение по 6 измерениям",
    "32 измерения в секунду, усреднение по 3 измерениям",
    "32 измерения в секунду, без усреднения",
    "64 измерения в секунду, усреднение по 10 измерениям",
    "64 измерения в секунду, усреднение по 6 измерениям",
    "64 измерения в секунду, усреднение по 3 измерениям",
    "64 измерения в секунду, без усреднения",
    "Датчик положения",
};
// The last index of kAccModeEntries. It is compared with the list's row, so it matches when all
// sixteen entries before it have been added.
constexpr int kPositionSensorMode = 16;
// Same text as the last tilt mode. Output 1 finds its own copy by this text, because that copy
// comes and goes.
const QString kPositionSensorEntry = QStringLiteral("Датчик положения");

// Indexed by slider value minus one, so the nine captions serve values 1 to 9.
const char* const kPowerSteps[] = {"-40 dbm", "-30 dbm", "-20 dbm", "-16 dbm", "-12 dbm",
                                   "-8 dbm",  "-4 dbm",  "0 dbm",   "4 dbm"};

// Axis buttons in list order (X, Y, Z, -X, -Y, -Z) with their normal and highlighted pictures.
struct AxisPictures {
  // Both numbers select a file pos_NN.svg through SetPicture.
  int normal;
  int highlighted;
};
// Row 4 is -Y, for example: picture 5 normally, 7 when chosen.
constexpr AxisPictures kAxisPictures[6] = {{0, 2}, {4, 6}, {8, 10}, {1, 3}, {5, 7}, {9, 11}};

// The number is padded to two digits, so 3 loads pos_03.svg and 10 loads pos_10.svg. The property
// keeps the number readable on the button, since the icon does not give it back.
void SetPicture(QPushButton* button, int index) {
  button->setIcon(QIcon(QStringLiteral(":/images/pos_%1.svg").arg(index, 2, 10, QLatin1Char('0'))));
  button->setProperty("PictureIndex", index);
}

}  // namespace

// A non-null sender means the user picked a mode; code that only wants the form redrawn passes
// null, which leaves the axis, tolerance and trigger time as they are in position-sensor mode.
void TMainForm::AccModeChange(QObject* sender) {
  // A tag of unknown firmware is offered every mode.
  const vx::TagFeatures has = Features();
  // Must be taken before clear(), which drops the selection.
  const int previous = ui->AccMode->currentIndex();

  ui->AccMode->clear();
  for (int i = 0; i <= 7; ++i) ui->AccMode->addItem(QString::fromUtf8(kAccModeEntries[i]));
  if (!has.known || has.motion)
    for (int i = 8; i <= 15; ++i) ui->AccMode->addItem(QString::fromUtf8(kAccModeEntries[i]));
  if (!has.known || has.positionSensor)
    ui->AccMode->addItem(QString::fromUtf8(kAccModeEntries[16]));

  const bool oldFirmware = has.known && !has.motion;
  // A position past the rebuilt list leaves the list without a selection.
  const int wanted = oldFirmware && previous > 7 ? 0 : previous;
  // The row is set even when it is -1, because filling an empty combo box selects its first item
  // by itself. With old firmware, row 12 becomes 0; with motion but no position sensor the list
  // has 16 rows, so a previous row 16 becomes -1.
  ui->AccMode->setCurrentIndex(wanted < ui->AccMode->count() ? wanted : -1);

  const int selected = ui->AccMode->currentIndex();
  const bool noTiltSensor = has.known && !has.tiltSensor;
  // A list without a selection (-1) goes to the other branch unless the tag is known to lack the
  // sensor. Outside position-sensor mode the output groups are enabled again further down, so what
  // lasts from here is the lists reset to row 0 and the live group switched off.
  if (selected == 0 || noTiltSensor) {
    DisableCntrl(ui->Out1Group);
    DisableCntrl(ui->Out2Group);
    live_->EnableGroup(false);
    ui->Out1Mode->setCurrentIndex(0);
    ui->Out2Mode->setCurrentIndex(0);
    ui->AccMooveMode->setCurrentIndex(0);
    ui->AccMooveMode->setEnabled(false);
  } else {
    EnableCntrl(ui->Out1Group);
    EnableCntrl(ui->Out2Group);
    live_->EnableGroup(true);
    if (TagAllows(ui->AccMooveMode)) {
      ui->AccMooveMode->setEnabled(true);
    } else {
      ui->AccMooveMode->setEnabled(false);
      // Back to row 0, so that ReadSettingsForm does not pick up an angle mode this tag does not
      // offer.
      ui->AccMooveMode->setCurrentIndex(0);
    }
  }

  // The position-sensor branch follows what the list shows, not what it showed before.
  if (selected == kPositionSensorMode) {
    if (sender) {  // the user picked the entry: start from the usual trigger settings
      ui->AxisBox->setCurrentIndex(0);
      ui->ToleranceEdit->setText(QStringLiteral("45"));
      ui->TriggerTimeEdit->setText(QStringLiteral("160"));
      // Repaints the axis buttons for the row just set.
      AxisBoxChange(nullptr);
    }
    EnableCntrl(ui->PositionSensorPanel);
    // Overrides the enabling done above: in this mode the outputs are not set by hand.
    DisableCntrl(ui->Out1Group);
    DisableCntrl(ui->Out2Group);
    ui->AccMode->setEnabled(true);
    // Unchecked as well as disabled, because ReadSettingsForm takes the check mark whether or not
    // the box is enabled.
    ui->useACC->setChecked(false);
    ui->useACC->setEnabled(false);
    ui->AccMooveMode->setEnabled(false);
    ui->AccMooveMode->setCurrentIndex(0);
    for (QWidget* w : {static_cast<QWidget*>(ui->AccSensitivity_TrackBar),
                       static_cast<QWidget*>(ui->SensitivityMinCaption),
                       static_cast<QWidget*>(ui->SensitivityMaxCaption),
                       static_cast<QWidget*>(ui->SensitivityCaption)})
      w->setEnabled(false);
    live_->ShowTriggerCaption(true);
  } else {
    DisableCntrl(ui->PositionSensorPanel);
    // With tilt mode 0 the output lists stay usable, at "Не используется".
    EnableCntrl(ui->Out1Group);
    EnableCntrl(ui->Out2Group);
    ui->useACC->setEnabled(true);
    // The sensitivity slider and its labels only for firmware that takes a sensitivity.
    for (QWidget* w : {static_cast<QWidget*>(ui->AccSensitivity_TrackBar),
                       static_cast<QWidget*>(ui->SensitivityMinCaption),
                       static_cast<QWidget*>(ui->SensitivityMaxCaption),
                       static_cast<QWidget*>(ui->SensitivityCaption)})
      w->setEnabled(TagAllows(w));
    live_->ShowTriggerCaption(false);
    // No axis applies outside position-sensor mode: the form then reports -1 and no axis button is
    // highlighted.
    ui->AxisBox->setCurrentIndex(-1);
    AxisBoxChange(nullptr);
  }

  // These run last because they depend on the tilt mode and output rows settled above, and they
  // decide the state of the level fields after the groups were switched.
  Out1ModeChange(nullptr);
  Out2ModeChange(nullptr);
}

// Keeps the position-sensor entry in output 1's list exactly while that tilt mode is selected,
// then sets the level fields to suit.
void TMainForm::Out1ModeChange(QObject*) {
  QComboBox* mode = ui->Out1Mode;
  const bool positionMode = ui->AccMode->currentIndex() == kPositionSensorMode;
  const int entry = mode->findText(kPositionSensorEntry);
  if (positionMode && mode->currentText() != kPositionSensorEntry) {
    // Never a second copy of the entry, whatever output 1 showed before.
    if (entry < 0) mode->insertItem(2, kPositionSensorEntry);
    mode->setCurrentIndex(mode->findText(kPositionSensorEntry));
  } else if (!positionMode && entry >= 0) {
    // Read before the removal, which changes the current row by itself. If the removed entry was
    // the one shown, output 1 goes to row 0 rather than to a neighbour.
    const bool shown = mode->currentIndex() == entry;
    mode->removeItem(entry);
    if (shown) mode->setCurrentIndex(0);
  }

  // Levels belong to an ordinary output mode. For row 0, no selection or the position-sensor entry
  // they are emptied too, so no stale numbers reach the settings form.
  if (mode->currentIndex() > 0 && mode->currentText() != kPositionSensorEntry) {
    ui->Out1LevelUp->setEnabled(true);
    ui->Out1LevelDown->setEnabled(true);
  } else {
    for (QLineEdit* e : {ui->Out1LevelUp, ui->Out1LevelDown}) {
      e->setEnabled(false);
      e->clear();
    }
  }
}

void TMainForm::Out2ModeChange(QObject*) {
  // Row 0 and no selection (-1) both count as unused.
  const bool used = ui->Out2Mode->currentIndex() > 0;
  for (QLineEdit* e : {ui->Out2LevelUp, ui->Out2LevelDown}) {
    e->setEnabled(used);
    if (!used) e->clear();
  }
}

// The period text stays readable by ReadSettingsForm while the group is off; the check mark is
// what tells whether it applies.
void TMainForm::useACCClick(QObject*) {
  if (ui->useACC->isChecked())
    EnableCntrl(ui->MotionPeriodGroup);
  else
    DisableCntrl(ui->MotionPeriodGroup);
}

// Looks at the firmware alone, not at the tilt mode. AccModeChange also switches the sensitivity
// slider, so the later of the two calls decides its state.
void TMainForm::EnableFirmwareSliders() {
  for (QWidget* w : {static_cast<QWidget*>(ui->SignalPowerTrackBar),
                     static_cast<QWidget*>(ui->IsNeedTemperature),
                     static_cast<QWidget*>(ui->AccSensitivity_TrackBar)})
    w->setEnabled(TagAllows(w));
}

void TMainForm::SignalPowerTrackBarChange(QObject*) {
  const int step = ui->SignalPowerTrackBar->value();
  // Step 1 shows "-40 dbm" and step 8 shows "0 dbm"; the range check keeps other values from
  // indexing outside the table.
  ui->RadioPowerPanel->setCaption(step >= 1 && step <= 9 ? QString::fromUtf8(kPowerSteps[step - 1])
                                                         : QStringLiteral("error"));
}

void TMainForm::AxisBoxChange(QObject*) {
  // Same order as the rows of AxisBox and kAxisPictures; the three must change together.
  QPushButton* const buttons[6] = {ui->AxisXBtn,      ui->AxisYBtn,      ui->AxisZBtn,
                                   ui->AxisMinusXBtn, ui->AxisMinusYBtn, ui->AxisMinusZBtn};
  // All six go back to normal first, so the previous highlight needs no tracking and row -1 leaves
  // none. Row 3 then gives the -X button picture 3.
  for (int axis = 0; axis < 6; ++axis) SetPicture(buttons[axis], kAxisPictures[axis].normal);
  const int axis = ui->AxisBox->currentIndex();
  if (axis >= 0 && axis < 6) SetPicture(buttons[axis], kAxisPictures[axis].highlighted);
}
