// The rules of the settings pages without a window: checks, record building, confirmation
// of a write, and the small readings the window shows.
#include <gtest/gtest.h>

#include <functional>

#include "tag/SettingsRules.h"

using namespace vx::tag;

namespace {

// A form that passes every check: duration 1, period 600, tilt sensor off.
SettingsForm Good() {
  SettingsForm f;
  f.duration = "1";
  f.period = "600";
  return f;
}

using Change = std::function<void(SettingsForm&)>;

TEST(ReadNumber, ReadsLikeALenientDecimalReader) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"600", 600},      {"  -12", -12},   {"+7", 7},  {"12abc", 12},       {"", std::nullopt},
      {"abc", std::nullopt}, {"- 5", std::nullopt}, {"-", std::nullopt}, {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN}, {"0010", 10},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadNumber(text), value) << '"' << text << '"';
}

TEST(SettingsChecks, EveryFailingCheckIsReportedInOrder) {
  struct Case {
    const char* name;
    Change change;
    std::vector<std::string> messages;
    uint16_t firmware = 208;
  };
  const Case cases[] = {
      {"good form", [](SettingsForm&) {}, {}},
      {"duration 10, period 11", [](SettingsForm& f) { f.duration = "10"; f.period = "11"; }, {}},
      {"duration 11",
       [](SettingsForm& f) { f.duration = "11"; },
       {"Длительность рассылки не может превышать 10 с."}},
      // An empty duration counts as 0: check 2 passes, check 7 needs a period above 0.
      {"no duration", [](SettingsForm& f) { f.duration = ""; }, {"Не введена длительность рассылки"}},
      {"no duration, no period",
       [](SettingsForm& f) { f.duration = ""; f.period = ""; },
       {"Не введена длительность рассылки", "Не введен период рассылки",
        "Период рассылки должен быть больше чем длительность рассылки"}},
      // A text without a number is as good as none.
      {"duration without a number",
       [](SettingsForm& f) { f.duration = "abc"; },
       {"Не введена длительность рассылки"}},
      {"period equal to duration",
       // A fresh string: assigning "1" draws a wrong -Wrestrict from GCC 12 at -O3.
       [](SettingsForm& f) { f.period = std::string("1"); },
       {"Период рассылки должен быть больше чем длительность рассылки"}},
      {"motion period equal to period",
       [](SettingsForm& f) { f.useMotionPeriod = true; f.motionPeriod = "600"; },
       {"Период рассылки в движении должен быть меньше чем период рассылки без движения"}},
      {"motion period missing",
       [](SettingsForm& f) { f.useMotionPeriod = true; },
       {"Не введен период рассылки при использовании акселерометра",
        "Период рассылки в движении должен быть больше чем длительность рассылки"}},
      {"motion period not above duration",
       [](SettingsForm& f) { f.useMotionPeriod = true; f.motionPeriod = "1"; },
       {"Период рассылки в движении должен быть больше чем длительность рассылки"}},
      {"motion period ignored while unused",
       [](SettingsForm& f) { f.motionPeriod = "9999"; }, {}},
      {"output 1 thresholds missing",
       [](SettingsForm& f) { f.tiltMode = 3; f.out1Mode = 1; },
       {"Не введен верхний порог для первого выхода", "Не введен нижний порог для первого выхода",
        "Для первого выхода верхний порог меньше или равен нижнему"}},
      {"output 1 upper equal to lower",
       [](SettingsForm& f) { f.tiltMode = 3; f.out1Mode = 1; f.out1Upper = "5"; f.out1Lower = "5"; },
       {"Для первого выхода верхний порог меньше или равен нижнему"}},
      {"output 2 upper below lower",
       [](SettingsForm& f) { f.tiltMode = 15; f.out2Mode = 1; f.out2Upper = "-5"; f.out2Lower = "5"; },
       {"Для второго выхода верхний порог меньше или равен нижнему"}},
      {"output 2 missing lower",
       [](SettingsForm& f) { f.tiltMode = 1; f.out2Mode = 1; f.out2Upper = "5"; },
       {"Не введен нижний порог для второго выхода"}},
      {"outputs unchecked with the sensor off",
       [](SettingsForm& f) { f.out1Mode = 1; f.out2Mode = 1; }, {}},
      {"position sensor at its limits",
       [](SettingsForm& f) {
         f.tiltMode = 16; f.axis = 5; f.tolerance = "10"; f.triggerTime = "1000";
       },
       {}},
      {"position sensor at its other limits",
       [](SettingsForm& f) { f.tiltMode = 16; f.axis = 0; f.tolerance = "60"; f.triggerTime = "40"; },
       {}},
      {"position sensor below its limits",
       [](SettingsForm& f) { f.tiltMode = 16; f.axis = 0; f.tolerance = "9"; f.triggerTime = "39"; },
       {"Допустимый угол отклонения не может быть меньше 10 градусов",
        "Время сработки не может быть меньше 40 мс"}},
      {"position sensor above its limits",
       [](SettingsForm& f) { f.tiltMode = 16; f.axis = 0; f.tolerance = "61"; f.triggerTime = "1001"; },
       {"Допустимый угол отклонения не может быть больше 60 градусов",
        "Время сработки не может быть больше 1000 мс"}},
      {"position sensor with nothing set",
       [](SettingsForm& f) { f.tiltMode = 16; },
       {"Не введена ось детекции положения", "Не введен допустимый угол отклонения",
        "Не введено время сработки"}},
      // A remembered mode the list no longer offers leaves it without a selection. Where the
      // mode is not written (firmware below 201, or unknown) the disabled list needs none.
      {"no tilt mode selected",
       [](SettingsForm& f) { f.tiltMode = -1; },
       {"Не выбран режим работы датчика угла наклона"}},
      {"no tilt mode selected, firmware 201",
       [](SettingsForm& f) { f.tiltMode = -1; },
       {"Не выбран режим работы датчика угла наклона"}, 201},
      {"no tilt mode selected, firmware 200", [](SettingsForm& f) { f.tiltMode = -1; }, {}, 200},
      {"no tilt mode selected, firmware unknown", [](SettingsForm& f) { f.tiltMode = -1; }, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsForm f = Good();
    c.change(f);
    EXPECT_EQ(CheckSettingsForm(f, c.firmware), c.messages);
  }
}

TEST(SettingsRecord, FirmwareDecidesLimitsAndFields) {
  struct Case {
    const char* name;
    uint16_t firmware;
    Change change;
    std::string error;
  };
  const Case cases[] = {
      {"fw 205, period 1001", 205, [](SettingsForm& f) { f.period = "1001"; },
       "Период рассылки для данной версии прошивки не может превышать 1000 с"},
      {"fw 206, period 1001", 206, [](SettingsForm& f) { f.period = "1001"; }, ""},
      {"fw 0 counts as old", 0, [](SettingsForm& f) { f.period = "1001"; },
       "Период рассылки для данной версии прошивки не может превышать 1000 с"},
      {"period past a million", 210, [](SettingsForm& f) { f.period = "1000001"; },
       "Период рассылки задан неверно"},
      {"negative period", 210, [](SettingsForm& f) { f.period = "-5"; f.duration = "-6"; },
       "Период рассылки задан неверно"},
      {"negative duration", 210, [](SettingsForm& f) { f.duration = "-1"; },
       "Длительность рассылки задана неверно"},
      {"negative motion period", 210,
       [](SettingsForm& f) { f.useMotionPeriod = true; f.motionPeriod = "-60"; },
       "Период рассылки при движении задан неверно"},
      {"fw 205, motion period 1001", 205,
       [](SettingsForm& f) { f.period = "1000"; f.useMotionPeriod = true; f.motionPeriod = "1001"; },
       "Период рассылки при движении задан неверно"},
      {"fw 206, motion 1001 of 5000", 206,
       [](SettingsForm& f) { f.period = "5000"; f.useMotionPeriod = true; f.motionPeriod = "1001"; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsForm f = Good();
    c.change(f);
    EXPECT_EQ(BuildSettingsRecord(f, c.firmware).error, c.error);
  }
}

SettingsForm Tilted() {
  SettingsForm f = Good();
  f.useMotionPeriod = true;
  f.motionPeriod = "60";
  f.tiltMode = 5;
  f.out1Mode = 1;
  f.out1Upper = "70000";  // low 16 bits go out
  f.out1Lower = "-10";
  f.out2Mode = 0;
  f.radioPower = 4;
  f.sensitivity = 8;
  f.angleMode = 1;
  f.measureTemperature = true;
  return f;
}

TEST(SettingsRecord, IsBuiltFieldByField) {
  const TagSettings s = BuildSettingsRecord(Tilted(), 206).settings;
  EXPECT_EQ(s.period, 600);
  EXPECT_EQ(s.motionPeriod, 60);
  EXPECT_EQ(s.duration, 1);
  EXPECT_EQ(s.reserved, 100u);
  EXPECT_EQ(s.voltage, 0u);
  EXPECT_EQ(s.tiltMode, 5);
  EXPECT_EQ(s.out1, (OutputSettings{1, static_cast<int16_t>(70000 & 0xFFFF), -10}));
  EXPECT_EQ(s.out2, (OutputSettings{0, 0, 0}));
  EXPECT_EQ(s.radioPower, 4);
  EXPECT_EQ(s.sensitivity, 8);
  EXPECT_EQ(s.flags, FlagAngleOnlyWhileMoving | FlagMeasureTemperature);

  // Without the motion period the record carries the period.
  SettingsForm still = Tilted();
  still.useMotionPeriod = false;
  EXPECT_EQ(BuildSettingsRecord(still, 206).settings.motionPeriod, 600);

  // Flags only for the firmware that knows them.
  const std::pair<uint16_t, uint8_t> flags[] = {{204, 0}, {205, 1}, {206, 3}, {210, 3}};
  for (auto [fw, expected] : flags) EXPECT_EQ(BuildSettingsRecord(Tilted(), fw).settings.flags, expected) << fw;
  SettingsForm third = Tilted();
  third.angleMode = 2;
  EXPECT_EQ(BuildSettingsRecord(third, 206).settings.flags, FlagMeasureTemperature);
  EXPECT_EQ(BuildSettingsRecord(third, 207).settings.flags, FlagMeasureTemperature | FlagThirdAngleMode);
}

TEST(SettingsRecord, OldOrUnknownFirmwareGetsNoTiltSensorBytes) {
  for (uint16_t fw : {0, 200}) {
    const auto bytes = EncodeSettings(BuildSettingsRecord(Tilted(), fw).settings);
    for (size_t i = 21; i <= 55; ++i) EXPECT_EQ(bytes[i], 0) << "fw " << fw << " byte " << i;
    EXPECT_EQ(bytes[57], 0) << fw;
  }
}

TEST(SettingsRecord, PositionSensorWritesItsTriggerFromFirmware207) {
  SettingsForm f = Good();
  f.tiltMode = 16;
  f.out1Mode = 2;  // the list's position-sensor entry
  f.out2Mode = 1;
  f.out2Upper = "300";
  f.axis = 4;
  f.tolerance = "60";
  f.triggerTime = "160";
  const auto bytes = EncodeSettings(BuildSettingsRecord(f, 207).settings);
  EXPECT_EQ(bytes[21], 16);
  EXPECT_EQ(bytes[46], 4);                           // axis -Y
  EXPECT_EQ(bytes[47] | (bytes[48] << 8), 60);       // tolerance
  EXPECT_EQ(bytes[49] | (bytes[50] << 8), 160);      // time, four bytes
  EXPECT_EQ(bytes[51], 0);
  EXPECT_EQ(bytes[52], 0);
  EXPECT_EQ(bytes[53], 300 >> 8);  // what is left of output 2's upper threshold
  // Before 207 the mode goes out, the trigger does not.
  const auto older = EncodeSettings(BuildSettingsRecord(f, 206).settings);
  EXPECT_EQ(older[46], 2);
  EXPECT_EQ(older[51], 1);
}

TEST(BatteryWarning, FactorsAndText) {
  const int factors[17] = {0, 3, 3, 4, 5, 6, 5, 6, 5, 5, 6, 6, 7, 7, 10, 10, 0};
  for (int mode = 0; mode <= 16; ++mode) EXPECT_EQ(BatteryFactor(mode), factors[mode]) << mode;
  EXPECT_EQ(BatteryFactor(-1), 0);
  EXPECT_EQ(BatteryWarningText("64 измерения в секунду", 10),
            "Выбор режима работы акселерометра \n64 измерения в секунду.\n"
            "Может сократить время жизни батареи\nдо 10 раз!!!\n\nВсе равно продолжить?");
}

TEST(WriteConfirmation, EveryAskedValueMustComeBack) {
  struct Case {
    const char* name;
    uint16_t firmware;
    std::function<void(TagSettings&)> echo;
    bool confirmed;
  };
  const Case cases[] = {
      {"echo as sent", 206, [](TagSettings&) {}, true},
      {"period differs", 206, [](TagSettings& e) { e.period = 601; }, false},
      {"duration differs", 206, [](TagSettings& e) { e.duration = 2; }, false},
      {"motion period differs", 206, [](TagSettings& e) { e.motionPeriod = 61; }, false},
      {"tilt mode differs", 206, [](TagSettings& e) { e.tiltMode = 6; }, false},
      {"tilt mode ignored on 200", 200, [](TagSettings& e) { e.tiltMode = 6; }, true},
      {"upper threshold differs", 206, [](TagSettings& e) { e.out1.upper = 121; }, false},
      {"lower threshold differs", 206, [](TagSettings& e) { e.out1.lower = -11; }, false},
      {"output 1 mode differs", 206, [](TagSettings& e) { e.out1.mode = 0; }, false},
      {"output 2 mode differs", 206, [](TagSettings& e) { e.out2.mode = 0; }, false},
      {"output 2 upper differs", 206, [](TagSettings& e) { e.out2.upper = 36; }, false},
      {"output 2 lower differs", 206, [](TagSettings& e) { e.out2.lower = -34; }, false},
      {"modes ignored on 200", 200, [](TagSettings& e) { e.out1.mode = 0; e.out2.mode = 0; }, true},
      {"power differs", 206, [](TagSettings& e) { e.radioPower = 5; }, false},
      {"power ignored on 203", 203, [](TagSettings& e) { e.radioPower = 5; }, true},
      {"sensitivity differs", 206, [](TagSettings& e) { e.sensitivity = 7; }, false},
      {"motion flag dropped", 206, [](TagSettings& e) { e.flags &= ~FlagAngleOnlyWhileMoving; }, false},
      {"third mode added", 206, [](TagSettings& e) { e.flags |= FlagThirdAngleMode; }, false},
      {"temperature dropped", 206, [](TagSettings& e) { e.flags &= ~FlagMeasureTemperature; }, false},
      {"temperature ignored on 205", 205, [](TagSettings& e) { e.flags &= ~FlagMeasureTemperature; }, true},
  };
  SettingsForm f = Tilted();
  f.out1Upper = "120";
  f.out2Mode = 1;
  f.out2Upper = "35";
  f.out2Lower = "-35";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TagSettings echo = BuildSettingsRecord(f, 206).settings;
    echo.wideTriggerTime.reset();
    c.echo(echo);
    EXPECT_EQ(WriteConfirmed(f, echo, c.firmware), c.confirmed);
  }
  SettingsForm wrapped = Tilted();
  const TagSettings sent = BuildSettingsRecord(wrapped, 206).settings;
  EXPECT_FALSE(WriteConfirmed(wrapped, sent, 206));  // 70000 went out as 4464

  // Numbers, not texts: a text the reader took leniently confirms what was sent.
  SettingsForm lenient = Good();
  lenient.period = " 600 s";
  EXPECT_TRUE(WriteConfirmed(lenient, BuildSettingsRecord(lenient, 210).settings, 210));
}

TEST(WriteConfirmation, PositionSensorTriggerMustComeBack) {
  SettingsForm f = Good();
  f.tiltMode = 16;
  f.out1Mode = 2;
  f.axis = 2;
  f.tolerance = "45";
  f.triggerTime = "160";
  TagSettings echo = BuildSettingsRecord(f, 207).settings;
  echo.out1.lower = 160;  // as a tag reads its time back
  EXPECT_TRUE(WriteConfirmed(f, echo, 207));
  for (auto change : std::initializer_list<std::function<void(TagSettings&)>>{
           [](TagSettings& e) { e.out1.mode = 3; }, [](TagSettings& e) { e.out1.upper = 44; },
           [](TagSettings& e) { e.out1.lower = 161; }}) {
    TagSettings wrong = echo;
    change(wrong);
    EXPECT_FALSE(WriteConfirmed(f, wrong, 207));
    EXPECT_TRUE(WriteConfirmed(f, wrong, 206));  // not compared before 207
  }
}

// Version texts are read in tests/tag/VersionTextTest.cpp, against the virtual tags' reader.
TEST(Readings, VoltageAndAngle) {
  EXPECT_EQ(VoltageText(305), "3.05 В");
  EXPECT_EQ(VoltageText(412), "4.12 В");
  EXPECT_EQ(VoltageText(1200), "12.00 В");
  EXPECT_EQ(VoltageText(7), "0.07 В");

  const std::pair<int16_t, int> angles[] = {{40, 40}, {41, 42}, {-5, -5}, {0, 0}, {180, 181}};
  for (auto [angle, shown] : angles) EXPECT_EQ(ShownAngle(angle), shown) << angle;
}

TEST(CheckRules, MeasuringCircuitAndBluetooth) {
  const std::pair<uint32_t, bool> voltages[] = {{550, false}, {551, true}, {799, true}, {800, false}};
  for (auto [v, pass] : voltages) EXPECT_EQ(MeasuringCircuitPasses(v), pass) << v;

  struct Case {
    const char* tag;
    int32_t period, motion;
    uint16_t fw;
    bool pass;
  } cases[] = {
      {"DADI7", 600, 60, 200, true},       {"DADI7", 3600, 3600, 206, true},
      {"DADI7", 3600, 3600, 205, false},   {"DADI7", 82800, 82800, 209, true},
      {"DADI7", 82800, 82800, 208, false}, {"DADI7", 600, 600, 210, false},
      {"TAG7", 600, 60, 210, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BluetoothPasses("ZARO-2.09", c.tag, "NRFLDR-1.02", c.period, c.motion, c.fw), c.pass)
        << c.tag << ' ' << c.period << '/' << c.motion << " fw " << c.fw;
  EXPECT_FALSE(BluetoothPasses("ZARO-2.09", "DADI7", "", 600, 60, 210));
  EXPECT_FALSE(BluetoothPasses("", "DADI7", "NRFLDR-1.02", 600, 60, 210));
}

}  // namespace
