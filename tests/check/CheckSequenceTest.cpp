// The production check's sequence on its own: which answers move it on, and what each indicator
// shows on the way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "check/CheckSequence.h"

namespace {

using vx::check::CheckEnd;
using vx::check::CheckSequence;
using vx::check::CheckStatusLine;
using vx::check::CheckStep;
using vx::check::Indicator;
using vx::check::IndicatorState;

constexpr auto kNot = IndicatorState::NotPassed;
constexpr auto kHalf = IndicatorState::Half;
constexpr auto kPass = IndicatorState::Passed;

// A settings answer that passes both rules, or fails the ones named.
vx::check::SettingsVerdict Verdict(bool circuit = true, bool bluetooth = true) {
  vx::check::SettingsVerdict v;
  v.measuringCircuitPasses = circuit;
  v.voltage = circuit ? "6.00 В" : "4.20 В";
  v.bluetooth.periods = !bluetooth;
  v.firmwareText = "ZARO-2.09";
  v.loaderText = "NRFLDR-2.01";
  v.period = bluetooth ? 600 : 300;
  v.motionPeriod = 60;
  v.hourlyAllowed = v.dailyAllowed = true;
  return v;
}

// The order here is Bluetooth, NFC, accelerometer, measuring circuit, and every expected array in
// these tests relies on it.
std::array<IndicatorState, 4> States(const CheckSequence& c) {
  return {c.State(Indicator::Bluetooth), c.State(Indicator::Nfc), c.State(Indicator::Accelerometer),
          c.State(Indicator::MeasuringCircuit)};
}

TEST(CheckSequenceTest, APassingTagWalksEveryStepToItsRecord) {
  CheckSequence c;
  EXPECT_EQ(c.Step(), CheckStep::Idle);
  c.Reset();
  EXPECT_EQ(c.Step(), CheckStep::ReadingTag);
  EXPECT_EQ(States(c), (std::array{kNot, kNot, kNot, kNot}));
  c.SettingsRead(Verdict());
  EXPECT_EQ(c.Step(), CheckStep::Nfc);
  EXPECT_EQ(States(c), (std::array{kPass, kNot, kNot, kPass}));
  c.NfcPassed();
  EXPECT_EQ(c.Step(), CheckStep::Still);
  c.StillPassed();
  EXPECT_EQ(c.Step(), CheckStep::Motion);
  EXPECT_EQ(States(c), (std::array{kPass, kPass, kHalf, kPass}));
  EXPECT_FALSE(c.AllPassed());
  EXPECT_TRUE(c.MovingPassed());
  EXPECT_EQ(c.Step(), CheckStep::Registering);
  EXPECT_TRUE(c.AllPassed());
  EXPECT_FALSE(c.Finished());
  c.Recorded();
  EXPECT_TRUE(c.Finished());
  EXPECT_EQ(c.State(Indicator::Nfc), IndicatorState::Recorded);
  c.Reset();  // the next tag starts afresh
  EXPECT_FALSE(c.Finished());
  EXPECT_EQ(States(c), (std::array{kNot, kNot, kNot, kNot}));
}

TEST(CheckSequenceTest, AMoveCountsOnlyAfterTheStillCheckAndOnlyOnce) {
  CheckSequence c;
  c.Reset();
  c.SettingsRead(Verdict());
  c.NfcPassed();
  EXPECT_FALSE(c.MovingPassed());  // moved before it lay still
  EXPECT_EQ(c.State(Indicator::Accelerometer), kNot);
  c.StillPassed();
  EXPECT_TRUE(c.MovingPassed());
  EXPECT_FALSE(c.MovingPassed());  // a second answer changes nothing
  c.StillPassed();                 // nor does a late still answer undo the pass
  EXPECT_EQ(c.State(Indicator::Accelerometer), kPass);
}

TEST(CheckSequenceTest, AFailedMeasurementKeepsTheTagFromItsRecord) {
  for (const auto& [circuit, bluetooth] : {std::pair{false, true}, {true, false}, {false, false}}) {
    CheckSequence c;
    c.Reset();
    c.SettingsRead(Verdict(circuit, bluetooth));
    c.NfcPassed();
    c.StillPassed();
    EXPECT_TRUE(c.MovingPassed());
    EXPECT_FALSE(c.AllPassed());
    EXPECT_EQ(c.Step(), CheckStep::Motion);
    EXPECT_EQ(c.State(Indicator::MeasuringCircuit), circuit ? kPass : kNot);
    EXPECT_EQ(c.State(Indicator::Bluetooth), bluetooth ? kPass : kNot);
  }
}

// The line under the indicators follows the check: the prompt of the step that runs, word for
// word, and at the end the result with the tag's name.
TEST(CheckSequenceTest, TheStatusLineGivesThePromptOfTheStepThatRunsAndTheResult) {
  CheckSequence c;
  c.Reset(false);
  EXPECT_EQ(CheckStatusLine(c), "Подключите метку для проверки");
  c.Reset();
  EXPECT_EQ(CheckStatusLine(c), "Подключение метки");
  c.Connected("DADI42");
  EXPECT_EQ(CheckStatusLine(c), "Читаются версии и настройки метки");
  c.FirmwareRead(true, "ZARO-2.09");
  c.LoaderRead();
  c.SettingsRead(Verdict());
  EXPECT_EQ(CheckStatusLine(c), "Проверяется NFC. Поднесите считываетль");
  c.NfcPassed();
  EXPECT_EQ(CheckStatusLine(c), "Проверяется акселерометр. НЕ шевелите устройство");
  c.StillPassed();
  EXPECT_EQ(CheckStatusLine(c), "Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство");
  ASSERT_TRUE(c.MovingPassed());
  EXPECT_EQ(CheckStatusLine(c), "Добавляем серийный номер DADI42 в базу");
  c.Recorded();
  EXPECT_EQ(CheckStatusLine(c),
            "Метка DADI42 прошла проверку и добавлена в базу. Подключите следующую метку");
  EXPECT_FALSE(c.Ended());
}

// Every way a check ends without passing says which tag and why: the rule with the value read,
// the step left unanswered (with a rule that failed before it), an old firmware, the tag gone,
// a record the server did not take.
TEST(CheckSequenceTest, ACheckThatEndsWithoutPassingSaysWhatFailed) {
  struct Case {
    const char* name;
    std::function<void(CheckSequence&)> run;
    CheckEnd end;
    std::string line;
  };
  auto throughTheAnswers = [](vx::check::SettingsVerdict v) {
    return [v](CheckSequence& c) {
      c.FirmwareRead(true, v.firmwareText);
      c.LoaderRead();
      c.SettingsRead(v);
      c.NfcPassed();
      c.StillPassed();
      c.MovingPassed();
    };
  };
  vx::check::SettingsVerdict texts = Verdict();
  texts.bluetooth.firmwareText = texts.bluetooth.loaderText = texts.bluetooth.tagName = true;
  texts.firmwareText = "ABCD-2.09";
  texts.loaderText = "BOOT-1.00";
  vx::check::SettingsVerdict hourly = Verdict(true, false);
  hourly.period = hourly.motionPeriod = 3600;
  hourly.dailyAllowed = false;
  const std::vector<Case> cases = {
      {"low voltage", throughTheAnswers(Verdict(false, true)), CheckEnd::RulesFailed,
       "Метка DADI1204 не прошла проверку: цепь измерения — напряжение 4.20 В вне пределов от "
       "5.51 до 7.99 В"},
      {"version texts", throughTheAnswers(texts), CheckEnd::RulesFailed,
       "Метка DADI1204 не прошла проверку: Bluetooth — версия прошивки «ABCD-2.09» не содержит "
       "ZARO; Bluetooth — имя метки не содержит DADI; Bluetooth — версия загрузчика "
       "«BOOT-1.00» не содержит NRFLDR"},
      {"periods", throughTheAnswers(hourly), CheckEnd::RulesFailed,
       "Метка DADI1204 не прошла проверку: Bluetooth — периоды вещания 3600/3600 с, для этой "
       "прошивки допустимы 600/60, 3600/3600 с"},
      {"no loader answer",
       [](CheckSequence& c) {
         c.FirmwareRead(true, "ZARO-2.09");
         EXPECT_TRUE(c.Unanswered());
       },
       CheckEnd::Unanswered,
       "Метка DADI1204 не прошла проверку: нет ответа на запрос версии загрузчика"},
      {"no motion answer after a failed rule",
       [](CheckSequence& c) {
         c.FirmwareRead(true, "ZARO-2.09");
         c.LoaderRead();
         c.SettingsRead(Verdict(false, true));
         c.NfcPassed();
         c.StillPassed();
         EXPECT_TRUE(c.Unanswered());
       },
       CheckEnd::Unanswered,
       "Метка DADI1204 не прошла проверку: цепь измерения — напряжение 4.20 В вне пределов от "
       "5.51 до 7.99 В; акселерометр — нет ответа на проверку в движении"},
      {"old firmware", [](CheckSequence& c) { c.FirmwareRead(false, "ZARO-1.09"); },
       CheckEnd::NoSelfChecks,
       "Метка DADI1204 не проверена: прошивка «ZARO-1.09» не поддерживает самопроверку (нужна "
       "2.00 или новее)"},
      {"tag gone",
       [](CheckSequence& c) {
         c.FirmwareRead(true, "ZARO-2.09");
         c.LoaderRead();
         c.SettingsRead(Verdict());
         EXPECT_TRUE(c.TagGone());
       },
       CheckEnd::TagGone, "Метка DADI1204 не прошла проверку: метка отключилась до конца проверки"},
      {"not recorded",
       [&](CheckSequence& c) {
         throughTheAnswers(Verdict())(c);
         c.NotRecorded();
       },
       CheckEnd::NotRecorded,
       "Метка DADI1204 прошла все проверки, но запись в базу не добавлена: проверьте связь с "
       "сервером и подключите метку снова"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CheckSequence c;
    c.Reset();
    c.Connected("DADI1204");
    k.run(c);
    EXPECT_TRUE(c.Ended());
    EXPECT_EQ(c.End(), k.end);
    EXPECT_EQ(CheckStatusLine(c), k.line);
    // Nothing more ends it again, nor moves it to its record.
    EXPECT_FALSE(c.Unanswered());
    EXPECT_FALSE(c.Finished());
  }
}

// The tag going puts the indicators back to not passed for the next one; a recorded pass stays
// shown, white, until the next tag connects.
TEST(CheckSequenceTest, TheTagGoingClearsTheIndicatorsButNotARecordedPass) {
  CheckSequence c;
  c.Reset();
  c.SettingsRead(Verdict(false, true));
  c.NfcPassed();
  EXPECT_TRUE(c.TagGone());
  EXPECT_EQ(States(c), (std::array{kNot, kNot, kNot, kNot}));
  EXPECT_FALSE(c.TagGone());  // it ended once

  CheckSequence passed;
  passed.Reset();
  passed.SettingsRead(Verdict());
  passed.NfcPassed();
  passed.StillPassed();
  ASSERT_TRUE(passed.MovingPassed());
  passed.Recorded();
  EXPECT_FALSE(passed.TagGone());
  EXPECT_TRUE(passed.Finished());
  EXPECT_EQ(passed.State(Indicator::Bluetooth), IndicatorState::Recorded);
}

}  // namespace
