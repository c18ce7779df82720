// What `read` prints is what `write --set` takes: fed back, it gives the record that was read;
// and a write says what it changes besides the fields named.
#include <gtest/gtest.h>

#include "cli/SettingsInput.h"
#include "cli/SettingsText.h"
#include "tag/SettingsRules.h"
#include "tag/TagSettings.h"

using namespace vx::tag;
using namespace vx::cli;

namespace {

TagSettings Record(int32_t period, int32_t motion, uint8_t tilt) {
  TagSettings s;
  s.period = period;
  s.motionPeriod = motion;
  s.duration = 2;
  s.tiltMode = tilt;
  s.radioPower = 7;
  s.sensitivity = 4;
  return s;
}

TagSettings Measuring() {
  TagSettings s = Record(600, 60, 12);
  s.out1 = {1, 30, 10};
  s.out2 = {1, -5, -20};
  s.flags = FlagAngleOnlyWhileMoving | FlagMeasureTemperature;
  return s;
}

TagSettings Position() {
  TagSettings s = Record(3600, 3600, kPositionSensorMode);
  s.out1 = {4, 45, 500};  // axis -Y, tolerance, trigger time
  return s;
}

TEST(SettingsAsSets, WhatReadPrintsIsWhatWriteTakesBackToTheSameRecord) {
  TagSettings offeredBy204 = Measuring();
  offeredBy204.tiltMode = 5;
  struct Case {
    const char* what;
    TagSettings record;
    uint16_t firmware;
    QString lines;
  } cases[] = {
      {"measuring, newest firmware", Measuring(), 209,
       "period=600\nmotion-period=60\nduration=2\ntilt-mode=12\nout1-mode=1\nout1-upper=30\n"
       "out1-lower=10\nout2-mode=1\nout2-upper=-5\nout2-lower=-20\nradio-power=7\n"
       "sensitivity=4\nangle-mode=moving\ntemperature=yes"},
      {"position sensor", Position(), 209,
       "period=3600\nduration=2\ntilt-mode=16\naxis=-Y\ntolerance=45\ntrigger-time=500\n"
       "radio-power=7\ntemperature=no"},
      {"tilt sensor off, motion period off", Record(900, 900, 0), 209,
       "period=900\nmotion-period=off\nduration=2\ntilt-mode=0\nout1-mode=0\nout2-mode=0\n"
       "radio-power=7\nsensitivity=4\ntemperature=no"},
      {"2.04: no sensitivity, no temperature", offeredBy204, 204,
       "period=600\nmotion-period=60\nduration=2\ntilt-mode=5\nout1-mode=1\nout1-upper=30\n"
       "out1-lower=10\nout2-mode=1\nout2-upper=-5\nout2-lower=-20\nradio-power=7\n"
       "angle-mode=always"},
      {"2.00: the broadcast alone", Measuring(), 200,
       "period=600\nmotion-period=60\nduration=2"},
  };
  // The tag the lines go back to holds other settings: the lines carry all that counts.
  const TagSettings other = Record(5000, 5000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QStringList lines = SettingsLinesAsSets(c.record, c.firmware);
    EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(), c.lines.toStdString());
    SettingsInput input;
    ASSERT_EQ(ReadSettingsInput({}, lines, input), QString());
    const FormToWrite built = BuildFormToWrite(input, other, c.firmware);
    ASSERT_EQ(built.refused, QString());
    const BuiltRecord written = BuildSettingsRecord(built.form, c.firmware);
    const BuiltRecord read = BuildSettingsRecord(FormFromRecord(c.record, c.firmware, false), c.firmware);
    ASSERT_EQ(written.error, "");
    ASSERT_EQ(read.error, "");
    EXPECT_EQ(written.settings, read.settings);
  }
}

TEST(UnnamedChanges, AFieldTheFormMovesWithAnotherIsSaid) {
  const TagSettings before = Record(60, 60, 0);
  TagSettings after = Record(600, 600, 0);
  const SettingEdit period{SettingKey::Period, 600, "period=600"};
  const SettingEdit motion{SettingKey::MotionPeriod, kMotionPeriodOff, "motion-period=off"};
  EXPECT_EQ(UnnamedChanges(before, after, {period}, 209),
            QStringList{QStringLiteral("motion-period from 60 to 600")});
  EXPECT_EQ(UnnamedChanges(before, after, {period, motion}, 209), QStringList());
  EXPECT_EQ(UnnamedChanges(before, before, {}, 209), QStringList());
  after.radioPower = 9;
  EXPECT_EQ(UnnamedChanges(before, after, {period, motion}, 209),
            QStringList{QStringLiteral("radio-power from 7 to 9")});
}

}  // namespace
