// What `write` is given and the form it sends, against the window itself: the form the tool
// builds from a record is the one the window shows for it (read from the tag, or dropped on
// the window as a file), a settings file the tool writes loads in the window's drop, one the
// window archived is taken by `write`, and what cannot be used is refused before any tag.
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <sstream>

#include "FormFixture.h"
#include "cli/SettingsInput.h"
#include "jobs/SettingsArchive.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vxtest;
using namespace vx::tag;
using vx::cli::BuildFormToWrite;
using vx::cli::FormFromRecord;
using vx::cli::ReadSettingsInput;
using vx::cli::SettingsInput;

namespace {

std::vector<uint8_t> Frame(uint8_t code, const TagSettings& s) {
  const auto record = EncodeSettings(s);
  return AnswerFrameBytes(code, std::vector<uint8_t>(record.begin(), record.end()));
}

std::string Describe(const SettingsForm& f) {
  std::ostringstream out;
  out << f.duration << '|' << f.period << '|' << f.motionPeriod << '|' << f.useMotionPeriod << '|'
      << f.tiltMode << '|' << f.out1Mode << '|' << f.out1Upper << '|' << f.out1Lower << '|'
      << f.out2Mode << '|' << f.out2Upper << '|' << f.out2Lower << '|' << f.axis << '|'
      << f.tolerance << '|' << f.triggerTime << '|' << f.radioPower << '|' << f.sensitivity << '|'
      << f.angleMode << '|' << f.measureTemperature;
  return out.str();
}

TagSettings Measuring() {
  TagSettings s;
  s.period = 600;
  s.motionPeriod = 60;
  s.duration = 1;
  s.voltage = 305;
  s.tiltMode = 12;  // only from firmware 2.05
  s.out1 = {1, 30, 10};
  s.out2 = {1, -5, -20};
  s.radioPower = 7;
  s.flags = FlagAngleOnlyWhileMoving | FlagMeasureTemperature;
  s.sensitivity = 4;
  return s;
}

TagSettings Position() {
  TagSettings s;
  s.period = 3600;
  s.motionPeriod = 3600;
  s.duration = 2;
  s.tiltMode = kPositionSensorMode;
  s.out1 = {4, 45, 500};  // axis -Y, tolerance, trigger time
  s.radioPower = 9;
  s.flags = FlagMeasureTemperature | FlagThirdAngleMode;
  s.sensitivity = 6;
  return s;
}

// What no form holds: an output mode past the list, radio power and sensitivity past their
// sliders, an axis past the list.
TagSettings Odd() {
  TagSettings s;
  s.period = 900;
  s.motionPeriod = 900;
  s.duration = 3;
  s.tiltMode = 3;
  s.out1 = {7, 12, 2};
  s.out2 = {0, 9, 9};
  s.radioPower = 12;
  s.sensitivity = 11;
  return s;
}

class SettingsInputTest : public FormTest {
 protected:
  RecordingForm& FormOf(uint16_t firmware) {
    form.reset();
    RecordingForm& f = MakeForm();
    f.Link().NameTag("DADI42");
    f.Versions().firmware = firmware;
    f.SettingsView().ShowTiltModes();
    return f;
  }
  QString Path(const char* name) const { return QDir(folder.path()).filePath(name); }
  void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
  }
};

const uint16_t kFirmwares[] = {0, 200, 201, 204, 205, 206, 207, 209};

// The form the tool starts from is the window's, field for field, on tags of every firmware:
// from the tag's own answer, and from a settings file the tool wrote, dropped on the window.
TEST_F(SettingsInputTest, TheFormIsTheWindowsForEveryFirmwareReadOrDropped) {
  for (const TagSettings& s : {Measuring(), Position(), Odd()}) {
    const std::vector<uint8_t> frame = Frame(CmdReadSettings, s);
    const TagAnswer answer = DecodeAnswer(frame.data(), static_cast<uint8_t>(frame.size()));
    const QString file = Path("tool.atc");
    WriteFile(file, vx::cli::SettingsFileBytes(answer, frame));
    for (uint16_t firmware : kFirmwares) {
      SCOPED_TRACE(testing::Message() << "mode " << int{s.tiltMode} << ", firmware " << firmware);
      RecordingForm& read = FormOf(firmware);
      read.HandleTagAnswer(frame.data(), static_cast<uint8_t>(frame.size()), false);
      EXPECT_EQ(Describe(FormFromRecord(s, firmware, false)), Describe(read.SettingsView().ReadForm()));

      RecordingForm& dropped = FormOf(firmware);
      dropped.OpenDroppedFiles({file});
      ASSERT_TRUE(LogLines().back().endsWith("Считан файл настроек tool.atc"));
      EXPECT_EQ(Describe(FormFromRecord(s, firmware, true)), Describe(dropped.SettingsView().ReadForm()));
    }
  }
}

// A write the window confirmed and archived is taken by `write` as it stands.
TEST_F(SettingsInputTest, AWindowsArchiveIsTakenByWrite) {
  RecordingForm& f = FormOf(209);
  const TagSettings s = Position();
  const std::vector<uint8_t> read = Frame(CmdReadSettings, s);
  const std::vector<uint8_t> echo = Frame(CmdWriteSettings, s);
  // The tag's settings read, then its echo of a write of the same form: confirmed, archived.
  f.HandleTagAnswer(read.data(), static_cast<uint8_t>(read.size()), false);
  f.HandleTagAnswer(echo.data(), static_cast<uint8_t>(echo.size()), false);
  const QString conf = f.ArchiveFolder() + QStringLiteral("/DADI42");
  const QStringList files = QDir(conf).entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1) << "the window archived nothing";

  SettingsInput input;
  EXPECT_EQ(ReadSettingsInput(conf + '/' + files[0], {}, input), QString());
  ASSERT_TRUE(input.record);
  EXPECT_EQ(Describe(BuildFormToWrite(input, TagSettings{}, 209).form),
            Describe(f.SettingsView().ReadForm()));
}

// Files and --set texts that cannot be used are refused with what is wrong.
TEST_F(SettingsInputTest, WhatCannotBeUsedIsRefusedSayingWhy) {
  const std::string sound = R"("motion-period": 60, "duration": 1, "tilt-mode": 0,
      "out1": {"mode": 0, "upper": 0, "lower": 0}, "out2": {"mode": 0, "upper": 0, "lower": 0},
      "radio-power": 9, "flags": 0, "sensitivity": 6)";
  std::vector<uint8_t> badChecksum = Frame(CmdReadSettings, Measuring());
  badChecksum.back() ^= 1;
  const std::vector<uint8_t> version = AnswerFrameBytes(CmdReadVersion, {'Z', 0});
  struct Case {
    const char* name;
    QByteArray content;  // empty name: no file
    QStringList sets;
    const char* says;
  } cases[] = {
      {"a.json", "{\"period\": 600, " + QByteArray::fromStdString(sound) + "}", {}, ""},
      {"a.json", "not json", {}, "not JSON"},
      {"a.json", "[1, 2]", {}, "not a JSON object"},
      {"a.json",
       "{\"period\": 600, \"colour\": 1, " + QByteArray::fromStdString(sound) + "}",
       {},
       "unknown field 'colour'"},
      {"a.json", "{" + QByteArray::fromStdString(sound) + "}", {}, "'period' is missing"},
      {"a.json",
       "{\"period\": 60.5, " + QByteArray::fromStdString(sound) + "}",
       {},
       "'period' is not a whole number"},
      {"a.json",
       "{\"period\": \"600\", " + QByteArray::fromStdString(sound) + "}",
       {},
       "'period' is not a whole number"},
      {"a.json",
       "{\"period\": 600, " +
           QByteArray::fromStdString(sound).replace("\"upper\": 0", "\"upper\": 40000") + "}",
       {},
       "out1: 'upper' is not a whole number from -32768 to 32767"},
      // Within the fields' ranges, refused by the window's checks.
      {"a.json",
       "{\"period\": 5, " +
           QByteArray::fromStdString(sound).replace("\"duration\": 1", "\"duration\": 5") + "}",
       {},
       "Период рассылки должен быть больше чем длительность рассылки"},
      // Past the range --set gives the field: refused, not replaced.
      {"a.json",
       "{\"period\": 5, " +
           QByteArray::fromStdString(sound).replace("\"duration\": 1", "\"duration\": 11") + "}",
       {},
       "a.json: duration is 11, not seconds of one broadcast, 0 to 10"},
      {"a.json",
       "{\"period\": 2000000, " + QByteArray::fromStdString(sound) + "}",
       {},
       "a.json: period is 2000000, not seconds, 0 to 1000000"},
      {"a.json",
       "{\"period\": 600, " +
           QByteArray::fromStdString(sound).replace("\"tilt-mode\": 0", "\"tilt-mode\": 17") + "}",
       {},
       "a.json: tilt-mode is 17, not 0 (off) to 15, 16 (position sensor)"},
      {"a.json",
       "{\"period\": 600, " +
           QByteArray::fromStdString(sound).replace("\"mode\": 0, \"upper\"", "\"mode\": 2, \"upper\"") +
           "}",
       {},
       "a.json: out1.mode is 2, not 0 not used, 1 out of range"},
      {"a.atc", "", {}, "пуст"},
      {"a.atc", QByteArray(300, 'x'), {}, "слишком велик"},
      {"a.atc",
       QByteArray(reinterpret_cast<const char*>(badChecksum.data()), badChecksum.size()),
       {},
       "неверная контрольная сумма"},
      {"a.atc", QByteArray(reinterpret_cast<const char*>(version.data()), version.size()), {}, ""},
      {nullptr, {}, {"period=600", "tilt-mode=16", "axis=-y"}, ""},
      {nullptr, {}, {"colour=red"}, "unknown setting 'colour'"},
      {nullptr, {}, {"period"}, "give it as KEY=VALUE"},
      {nullptr, {}, {"period=ten"}, "'ten' is not seconds"},
      {nullptr, {}, {"period=-1"}, "'-1' is not seconds"},
      {nullptr, {}, {"duration=11"}, "'11' is not seconds of one broadcast, 0 to 10"},
      {nullptr, {}, {"tilt-mode=17"}, "tilt-mode: '17'"},
      {nullptr, {}, {"axis=W"}, "axis: 'W' is not X, Y, Z"},
      {nullptr, {}, {"tolerance=9"}, "tolerance: '9'"},
      {nullptr, {}, {"trigger-time=1001"}, "trigger-time: '1001'"},
      {nullptr, {}, {"radio-power=0"}, "radio-power: '0'"},
      {nullptr, {}, {"sensitivity=9"}, "sensitivity: '9'"},
      {nullptr, {}, {"period=600", "period=700"}, "period given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.name ? c.content.left(60).toStdString() : c.sets.join(' ').toStdString()));
    QString file;
    if (c.name) {
      file = Path(c.name);
      WriteFile(file, c.content);
    }
    SettingsInput input;
    const QString why = ReadSettingsInput(file, c.sets, input);
    if (c.name && QByteArray(c.says).isEmpty() && QByteArray(c.name).endsWith(".atc")) {
      // A sound frame of another answer: the window's own line for it, with the path given.
      EXPECT_EQ(why.toStdString(), vx::jobs::SettingsFileMessage(
                                       vx::jobs::SettingsFileProblem::NotSettings, file.toStdString()));
      continue;
    }
    if (*c.says == '\0') {
      EXPECT_EQ(why, QString());
      continue;
    }
    EXPECT_TRUE(why.contains(QString::fromUtf8(c.says))) << why.toStdString();
  }
}

// A file's fields past what --set takes are refused, one line a field, whatever else is wrong;
// with the position sensor output 1 holds the axis, the tolerance and the trigger time.
TEST_F(SettingsInputTest, AFilesFieldsTakeTheRangesOfSet) {
  struct Case {
    QByteArray fields;
    QStringList lines;  // empty: the file is taken
  } cases[] = {
      {R"("tilt-mode": 3, "out1": {"mode": 1, "upper": 30, "lower": 10},
          "radio-power": 12, "sensitivity": 200, "motion-period": 1000001)",
       {"w.json: motion-period is 1000001, not seconds, 0 to 1000000",
        "w.json: radio-power is 12, not step, 1 (-40 dbm) to 9 (4 dbm)",
        "w.json: sensitivity is 200, not 0 to 8"}},
      {R"("tilt-mode": 16, "out1": {"mode": 7, "upper": 5, "lower": 2000}, "radio-power": 0)",
       {"w.json: out1.mode (axis) is 7, not 0 to 5 (X, Y, Z, -X, -Y, -Z)",
        "w.json: out1.upper (tolerance) is 5, not degrees, 10 to 60",
        "w.json: out1.lower (trigger time) is 2000, not ms, 40 to 1000",
        "w.json: radio-power is 0, not step, 1 (-40 dbm) to 9 (4 dbm)"}},
      {R"("tilt-mode": 16, "out1": {"mode": 5, "upper": 60, "lower": 40}, "radio-power": 1)", {}},
      {R"("tilt-mode": 3, "out1": {"mode": 1, "upper": 30, "lower": 10},
          "radio-power": 9, "sensitivity": 8, "motion-period": 60)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.toStdString());
    QJsonObject o{{"period", 600},
                  {"motion-period", 600},
                  {"duration", 1},
                  {"out2", QJsonObject{{"mode", 0}, {"upper", 0}, {"lower", 0}}},
                  {"flags", 0},
                  {"sensitivity", 6}};
    const QJsonObject given = QJsonDocument::fromJson("{" + c.fields + "}").object();
    ASSERT_FALSE(given.isEmpty());
    for (auto it = given.begin(); it != given.end(); ++it) o.insert(it.key(), *it);
    const QString file = Path("w.json");
    WriteFile(file, QJsonDocument(o).toJson());
    SettingsInput input;
    const QString why = ReadSettingsInput(file, {}, input);
    // Each line names the file as it was given.
    QStringList expected;
    for (const QString& line : c.lines) expected << QString(line).replace(QStringLiteral("w.json"), file);
    EXPECT_EQ(why.split('\n', Qt::SkipEmptyParts), expected);
    EXPECT_EQ(input.record.has_value(), c.lines.isEmpty());
    if (c.lines.isEmpty()) {
      EXPECT_EQ(int{input.record->radioPower}, given["radio-power"].toInt());
      EXPECT_EQ(int{input.record->out1.mode}, given["out1"]["mode"].toInt());
    }
  }
}

// Each --set changes its field as a user would in the window, and only where the window lets
// the user change it on this tag.
TEST_F(SettingsInputTest, EditsChangeTheFormAsTheWindowsControlsDo) {
  TagSettings current = Measuring();
  current.tiltMode = 3;
  auto edited = [&](uint16_t firmware, const QStringList& sets) {
    SettingsInput input;
    EXPECT_EQ(ReadSettingsInput({}, sets, input), QString());
    return BuildFormToWrite(input, current, firmware);
  };

  // The position sensor picked: its usual trigger, no motion period, output 1 shows it.
  auto position = edited(209, {"tilt-mode=16", "tolerance=20"});
  EXPECT_EQ(position.refused, QString());
  EXPECT_EQ(position.form.axis, 0);
  EXPECT_EQ(position.form.tolerance, "20");
  EXPECT_EQ(position.form.triggerTime, "160");
  EXPECT_FALSE(position.form.useMotionPeriod);
  EXPECT_EQ(position.form.out1Mode, 2);
  EXPECT_TRUE(CheckSettingsForm(position.form, 209).empty());

  // The tilt sensor off: the outputs go to "not used", their thresholds empty.
  auto off = edited(209, {"tilt-mode=0", "motion-period=off"});
  EXPECT_EQ(off.form.out1Mode, 0);
  EXPECT_EQ(off.form.out1Upper, "");
  EXPECT_FALSE(off.form.useMotionPeriod);
  EXPECT_EQ(BuildSettingsRecord(off.form, 209).settings.motionPeriod, 600);

  // An output switched on takes its thresholds, in any order of the --set options.
  auto output = edited(209, {"out2-upper=50", "out2-lower=5", "out2-mode=1", "tilt-mode=1"});
  EXPECT_EQ(output.refused, QString());
  EXPECT_EQ(output.form.out2Upper, "50");
  EXPECT_EQ(output.form.tiltMode, 1);

  struct Refusal {
    uint16_t firmware;
    QStringList sets;
    const char* says;
  } refusals[] = {
      {200, {"tilt-mode=1"}, "firmware 2.00 does not offer it"},
      {204, {"tilt-mode=12"}, "firmware 2.04 does not offer it"},
      {206, {"tilt-mode=16"}, "firmware 2.06 does not offer it"},
      {203, {"radio-power=5"}, "does not offer it"},
      {204, {"sensitivity=3"}, "does not offer it"},
      {205, {"temperature=yes"}, "does not offer it"},
      {209, {"axis=Z"}, "only with the position sensor"},
      {209, {"tilt-mode=16", "motion-period=30"}, "not used with the position sensor"},
      {209, {"tilt-mode=16", "out1-mode=1"}, "not used with the position sensor"},
      {209, {"out1-mode=0", "out1-upper=5"}, "output 1 is not in use"},
      {209, {"tilt-mode=0", "angle-mode=moving"}, "only with a measuring tilt mode"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.sets.join(' ').toStdString());
    const QString why = edited(r.firmware, r.sets).refused;
    EXPECT_TRUE(why.contains(QLatin1String(r.says))) << why.toStdString();
  }
}

}  // namespace
