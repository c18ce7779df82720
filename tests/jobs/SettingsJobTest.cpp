// The settings job over the link alone: the test plays the part of whoever decodes the tag's
// answers (the window), handing each to the job as it comes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <functional>

#include "LinkFixture.h"
#include "jobs/SettingsArchive.h"
#include "jobs/SettingsJob.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

namespace {

using vx::jobs::EchoResult;
using vx::jobs::SettingsFileProblem;
using vx::jobs::SettingsJobState;
using namespace vx::tag;

SettingsForm Measuring() {
  SettingsForm f;
  f.duration = "2";
  f.period = "900";
  f.useMotionPeriod = true;
  f.motionPeriod = "60";
  f.tiltMode = 5;
  f.out1Mode = 1;
  f.out1Upper = "30";
  f.out1Lower = "10";
  f.radioPower = 7;
  f.sensitivity = 4;
  f.measureTemperature = true;
  return f;
}

class SettingsJobTest : public vxtest::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_TRUE(folder.isValid());
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    job = std::make_unique<vx::jobs::SettingsJob>(
        *link, [this] { return Conf(); }, [this] { return now; });
  }
  void TearDown() override {
    QLocale::setDefault(QLocale::system());
    LinkFixture::TearDown();
  }
  QString Conf() const { return QDir(folder.path()).filePath(QStringLiteral("CONF")); }
  // The last answer the tag sent, decoded.
  TagAnswer LastAnswer() const {
    const std::string& bytes = heard.answers.back();
    return DecodeAnswer(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<uint8_t>(bytes.size()));
  }
  std::span<const uint8_t> LastFrame() const {
    const std::string& bytes = heard.answers.back();
    return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  }
  bool Logged(const std::string& line) const {
    return std::find(heard.lines.begin(), heard.lines.end(), line) != heard.lines.end();
  }

  QTemporaryDir folder;
  QDateTime now{QDate(2026, 12, 14), QTime(8, 5, 9)};
  std::unique_ptr<vx::jobs::SettingsJob> job;
};

TEST_F(SettingsJobTest, AReadAsksForTheRecordAndEndsWithIt) {
  ConnectToTag();
  ASSERT_TRUE(job->Read());
  EXPECT_EQ(job->State(), SettingsJobState::Reading);
  EXPECT_TRUE(Logged("0 42 Запрос отправлен в устройство"));
  Run(1000);
  ASSERT_FALSE(heard.answers.empty());
  const TagAnswer answer = LastAnswer();
  ASSERT_EQ(answer.kind, AnswerKind::Settings);
  EXPECT_EQ(answer.settings.period, DecodeSettings(tag->Settings().data()).period);
  EXPECT_EQ(answer.settings.voltage, 305u);
  job->SettingsAnswered();
  EXPECT_EQ(job->State(), SettingsJobState::Idle);
}

TEST_F(SettingsJobTest, AWriteIsStoredEchoedConfirmedAgainstWhatWasSentAndArchived) {
  ConnectToTag();
  const vx::jobs::SettingsWrite write = job->Plan(Measuring(), 208);
  ASSERT_TRUE(write.Allowed());
  EXPECT_EQ(write.batteryFactor, BatteryFactor(5));
  ASSERT_TRUE(job->Send(write, 404));
  EXPECT_EQ(job->State(), SettingsJobState::Writing);
  Run(1000);

  // The tag keeps what was sent.
  const TagSettings kept = DecodeSettings(tag->Settings().data());
  EXPECT_EQ(kept.period, 900);
  EXPECT_EQ(kept.motionPeriod, 60);
  EXPECT_EQ(kept.tiltMode, 5);
  ASSERT_EQ(LastAnswer().kind, AnswerKind::WriteEcho);

  // The form was changed while the echo was on its way: the echo is held against the record
  // that went out, not against what is shown now.
  SettingsForm edited = Measuring();
  edited.period = "1200";
  EXPECT_EQ(job->Echoed(LastAnswer().settings, LastFrame(), 208, edited), EchoResult::Confirmed);
  EXPECT_EQ(job->State(), SettingsJobState::Idle);
  EXPECT_EQ(heard.lines.back(), "2 42 Настройки записаны в устройство");

  // The archive holds the echo as a settings answer, and reads back as the record sent.
  const QString file = Conf() + "/DADI42/DADI42-14.12.2026-080509.atc";
  const vx::jobs::SettingsFile back = vx::jobs::ReadSettingsFile(file);
  ASSERT_EQ(back.problem, SettingsFileProblem::None);
  EXPECT_EQ(back.settings.period, 900);
  EXPECT_EQ(back.settings.tiltMode, 5);
}

TEST_F(SettingsJobTest, AnEchoThatDiffersIsRefusedAndNothingIsKept) {
  ConnectToTag();
  ASSERT_TRUE(job->Send(job->Plan(Measuring(), 208), 404));
  Run(1000);
  TagSettings other = LastAnswer().settings;
  other.out1.upper = 31;
  EXPECT_EQ(job->Echoed(other, LastFrame(), 208, Measuring()), EchoResult::Refused);
  EXPECT_EQ(heard.lines.back(), "1 42 Настройки НЕ записаны в устройство");
  EXPECT_FALSE(QFileInfo::exists(Conf()));
}

TEST_F(SettingsJobTest, NothingGoesOutForAFormThatFailsItsChecksOrWithoutASession) {
  SettingsForm bad = Measuring();
  bad.period = "";
  bad.out1Upper = "5";  // below the lower threshold
  const vx::jobs::SettingsWrite refused = job->Plan(bad, 208);
  EXPECT_FALSE(refused.Allowed());
  EXPECT_EQ(refused.failed, CheckSettingsForm(bad, 208));
  ASSERT_GE(heard.lines.size(), refused.failed.size());
  EXPECT_EQ(heard.lines.back(), "1 0 " + refused.failed.back());
  EXPECT_FALSE(job->Send(refused, 404));

  const size_t lines = heard.lines.size();
  EXPECT_FALSE(job->Send(job->Plan(Measuring(), 208), 404));  // no session is open
  EXPECT_EQ(heard.lines.size(), lines + 1);
  EXPECT_EQ(heard.lines.back(), "1 0 Нет открытых устройств");
  EXPECT_EQ(job->State(), SettingsJobState::Idle);
  EXPECT_FALSE(job->Read());
  EXPECT_EQ(job->State(), SettingsJobState::Idle);
}

// A confirmed write in a measuring mode offers the zero angle; whatever comes next for the form
// or the tag takes the offer back, and a write that measures nothing never makes it.
TEST_F(SettingsJobTest, AConfirmedMeasuringWriteOffersTheZeroAngleUntilWhatComesNext) {
  ConnectToTag();
  SettingsForm idle;  // tilt mode 0: nothing measured
  idle.duration = "2";
  idle.period = "900";
  const struct {
    const char* what;
    std::function<void()> next;
  } nexts[] = {
      {"a read", [&] { job->Read(); }},
      {"another write planned", [&] { job->Plan(Measuring(), 208); }},
      {"the tag gone", [&] { job->TagGone(); }},
      {"a preset taken into the form", [&] { job->WithdrawZeroAngle(); }},
      {"a write refused",
       [&] {
         ASSERT_TRUE(job->Send(job->Plan(Measuring(), 208), 404));
         Run(1000);
         TagSettings other = LastAnswer().settings;
         other.out1.upper = 31;
         job->Echoed(other, LastFrame(), 208, Measuring());
       }},
      {"a write confirmed in tilt mode 0",
       [&] {
         ASSERT_TRUE(job->Send(job->Plan(idle, 208), 404));
         Run(1000);
         ASSERT_EQ(job->Echoed(LastAnswer().settings, LastFrame(), 208, idle),
                   EchoResult::Confirmed);
       }},
  };
  for (const auto& n : nexts) {
    SCOPED_TRACE(n.what);
    ASSERT_TRUE(job->Send(job->Plan(Measuring(), 208), 404));
    EXPECT_FALSE(job->ZeroAngleOffered());  // nothing confirmed yet
    Run(1000);
    ASSERT_EQ(job->Echoed(LastAnswer().settings, LastFrame(), 208, Measuring()),
              EchoResult::Confirmed);
    EXPECT_TRUE(job->ZeroAngleOffered());
    n.next();
    EXPECT_FALSE(job->ZeroAngleOffered());
    Run(1000);  // a read's answer comes in
  }
}

TEST_F(SettingsJobTest, ATagThatGoesTakesItsWriteWithIt) {
  ConnectToTag();
  ASSERT_TRUE(job->Send(job->Plan(Measuring(), 208), 404));
  EXPECT_TRUE(job->Sent().has_value());
  job->TagGone();
  EXPECT_FALSE(job->Sent().has_value());
  EXPECT_EQ(job->State(), SettingsJobState::Idle);
}

TEST(SettingsFiles, EachKindOfBadFileIsToldApart) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TagSettings s;
  s.period = 600;
  s.duration = 1;
  const auto record = EncodeSettings(s);
  auto frame = [&](uint8_t code) {
    std::vector<uint8_t> payload(record.begin(), record.end());
    return vxsim::TagFrame(code, payload);
  };
  std::vector<uint8_t> good = frame(CmdReadSettings);
  std::vector<uint8_t> badSum = good;
  badSum.back() ^= 1;
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    SettingsFileProblem problem;
    const char* message;
  } cases[] = {
      {"good.atc", good, SettingsFileProblem::None, ""},
      {"empty.atc", {}, SettingsFileProblem::Empty, "Файл настроек empty.atc пуст"},
      {"big.atc", std::vector<uint8_t>(256, 1), SettingsFileProblem::TooLarge,
       "Файл big.atc слишком велик для файла настроек"},
      {"cut.atc", cut, SettingsFileProblem::Truncated, "Файл настроек cut.atc обрезан"},
      {"sum.atc", badSum, SettingsFileProblem::BadChecksum,
       "Файл настроек sum.atc повреждён: неверная контрольная сумма"},
      {"echo.atc", frame(CmdWriteSettings), SettingsFileProblem::NotSettings,
       "Файл echo.atc не является файлом настроек"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFile file(dir.filePath(c.name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(c.bytes.data()), qint64(c.bytes.size()));
    file.close();
    const vx::jobs::SettingsFile read = vx::jobs::ReadSettingsFile(file.fileName());
    EXPECT_EQ(read.problem, c.problem);
    EXPECT_EQ(vx::jobs::SettingsFileMessage(read.problem, c.name), c.message);
    if (c.problem == SettingsFileProblem::None) {
      EXPECT_EQ(read.settings.period, 600);
    }
  }
  EXPECT_EQ(vx::jobs::ReadSettingsFile(dir.filePath("missing.atc")).problem,
            SettingsFileProblem::NotAFile);
  EXPECT_EQ(vx::jobs::ReadSettingsFile(dir.path()).problem, SettingsFileProblem::NotAFile);
}

}  // namespace
