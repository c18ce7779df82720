// The engine with no window, driven the way a command-line tool would: find the adapter, open
// a session on it, connect to a tag, read its version and settings, write settings back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "jobs/Engine.h"
#include "sim/DadiTag.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"
#include "usb/Structs.h"

namespace {

using namespace vx::tag;

// Plays the part of the window: hears the engine and keeps the tag's answers as it decoded them.
struct Driver : vxtest::WindowlessDriver {
  void TagConnected() override { connected = true; }
  void TagAnswered(const TagAnswer& answer, std::span<const uint8_t> frame) override {
    answers.push_back(answer);
    frames.emplace_back(frame.begin(), frame.end());
    // As the window does: the live job asks for the next set while its display runs.
    if (answer.kind == AnswerKind::Live && engine->LiveAnswerShown()) ++liveShown;
  }
  int liveShown = 0;
  std::vector<TagAnswer> answers;
  std::vector<std::vector<uint8_t>> frames;
  bool connected = false;
};

class EngineTest : public vxtest::EngineFixture {
 protected:
  void SetUp() override {
    auto adapter = AddRadioAdapter();
    vxsim::DadiTagConfig config;
    config.number = 7;
    config.firmware = "ZARO-2.06";
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    MakeEngine(driver);
  }

  std::shared_ptr<vxsim::DadiTag> tag;
  Driver driver;
};

TEST_F(EngineTest, FindConnectReadAndWriteWithoutAWindow) {
  engine->Adapters().Start();
  Run(1000);
  TDevEntry* adapter = engine->Adapters().Selected();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->Serial, 1001);

  engine->Link().Open(adapter);
  Run(10000);
  ASSERT_EQ(engine->Link().Tags(), std::vector<std::string>{"DADI7"});
  // The engine reads the firmware's version, the bootloader's, then the settings (asked of the
  // driver, which reads them as a command-line tool would).
  engine->Link().ConnectTag("DADI7");
  Run(4000);
  ASSERT_TRUE(driver.connected);
  std::vector<AnswerKind> kinds;
  for (const TagAnswer& answer : driver.answers) kinds.push_back(answer.kind);
  EXPECT_EQ(kinds, (std::vector<AnswerKind>{AnswerKind::FirmwareVersion, AnswerKind::LoaderVersion,
                                            AnswerKind::Settings}));
  EXPECT_EQ(driver.reads, 1);
  EXPECT_EQ(engine->Versions().firmware, 206);  // the engine took the answers in
  EXPECT_EQ(engine->Versions().firmwareText, "ZARO-2.06");
  EXPECT_FALSE(engine->Versions().loaderText.empty());
  EXPECT_EQ(engine->Settings().State(), vx::jobs::SettingsJobState::Idle);

  SettingsForm form;
  form.duration = "3";
  form.period = "1200";
  ASSERT_EQ(engine->WriteSettings(form), vx::jobs::WriteOutcome::Sent);
  Run(1000);
  ASSERT_EQ(driver.answers.back().kind, AnswerKind::WriteEcho);
  EXPECT_EQ(engine->LastEcho(), vx::jobs::EchoResult::Confirmed);
  EXPECT_EQ(DecodeSettings(tag->Settings().data()).period, 1200);
  EXPECT_EQ(driver.lines.back(), "Настройки записаны в устройство");
}

// The live values' display: each answer asks for the next while it runs; once stopped, the poll
// ends with its next tick and nothing more is asked.
TEST_F(EngineTest, LiveValuesRunUntilStopped) {
  EXPECT_FALSE(engine->StartLiveValues());  // no session: nothing runs
  EXPECT_FALSE(engine->Live().PollTimer().Enabled());

  engine->Adapters().Start();
  Run(1000);
  engine->Link().Open(engine->Adapters().Selected());
  Run(10000);
  engine->Link().ConnectTag("DADI7");
  Run(2000);
  ASSERT_TRUE(driver.connected);

  ASSERT_TRUE(engine->StartLiveValues());
  EXPECT_EQ(engine->Live().PollTimer().Interval(), vx::tag::LiveValuesPoll::kFastPollMs);
  auto adapter = bus->Find(vxsim::Backend::Vendor, "1001");
  const auto request = ShortRequestBlock(CmdReadLiveParams);
  auto requests = [&] {
    size_t n = 0;
    for (const auto& message : adapter->Log())
      n += message.bytes == std::vector<uint8_t>(request.begin(), request.end());
    return n;
  };
  Run(2000);
  EXPECT_GE(driver.liveShown, 5);
  const size_t sent = requests();

  engine->StopLiveValues();
  EXPECT_FALSE(engine->Live().Running());
  Run(5000);
  EXPECT_FALSE(engine->Live().PollTimer().Enabled());
  const int shown = driver.liveShown;
  const size_t asked = requests();
  EXPECT_LE(asked, sent + 1);  // at most the request that was on its way
  Run(5000);
  EXPECT_EQ(driver.liveShown, shown);
  EXPECT_EQ(requests(), asked);
  // The chart's history holds what was shown, nothing that came after the stop.
  EXPECT_EQ(engine->Live().History().Samples().size(), static_cast<size_t>(shown));

  engine->SetZeroAngle();
  Run(1000);
  EXPECT_EQ(engine->Live().History().ZeroMarks().size(), 1u);
}

// The production check with no window: the engine records the check's start, reads the versions
// and the settings, asks for the NFC, still and moved checks as the tag answers each, records the
// tag that passed them all (a refused record gets its second attempt) and lets it go.
TEST_F(EngineTest, AProductionCheckRunsFromItsStartRecordToItsEndRecord) {
  tag->Update([](vxsim::DadiTagConfig& c) {
    c.firmware = "ZARO-2.09";
    c.voltage = 600;  // the measuring circuit passes between 5.51 and 7.99
  });
  engine->SetRunMode(RunModeCheck);
  // The first attempt at the start record is refused.
  http.results.push_back(vx::check::HttpResult::Failure(vx::check::HttpStage::Connect, 7));
  engine->Adapters().Start();
  Run(1000);
  engine->Link().Open(engine->Adapters().Selected());
  Run(10000);
  engine->Link().ConnectTag("DADI7");
  ASSERT_TRUE(RunUntil([&] { return driver.letGo > 0; }, 30000, 100));

  EXPECT_EQ(RecordsSent(), (std::vector<std::string>{"start", "start", "end"}));
  // Each step waits for the record before it: the version is asked for once the start record
  // is on the server, the tag let go once the end record is.
  auto at = [&](const std::string& line, size_t from = 0) {
    auto it = std::find(driver.lines.begin() + static_cast<std::ptrdiff_t>(from),
                        driver.lines.end(), line);
    return static_cast<size_t>(it - driver.lines.begin());
  };
  const size_t refused = at("Ошибка 7 при установлении соединения.");
  const size_t second = at("Попытка добавить в базу 2");
  const size_t started = at("Прибор успешно добавлен в базу");
  const size_t versionAsked = at("Запрос Версии отправлен в устройство");
  const size_t ending = at("Добавляем серийный номер DADI7 в базу");
  const size_t ended = at("Прибор успешно добавлен в базу", started + 1);
  EXPECT_LT(refused, second);
  EXPECT_LT(second, started);
  EXPECT_LT(started, versionAsked);
  EXPECT_LT(versionAsked, ending);
  EXPECT_LT(ending, ended);
  EXPECT_LT(ended, driver.lines.size());
  EXPECT_TRUE(driver.warnings.empty());  // the second attempt was taken
  EXPECT_EQ(driver.letGo, 1);
  EXPECT_TRUE(engine->Check().Finished());
  for (auto indicator :
       {vx::check::Indicator::Bluetooth, vx::check::Indicator::Nfc,
        vx::check::Indicator::Accelerometer, vx::check::Indicator::MeasuringCircuit})
    EXPECT_EQ(engine->Check().State(indicator), vx::check::IndicatorState::Recorded);
  std::vector<AnswerKind> checks;
  for (const TagAnswer& answer : driver.answers)
    if (answer.kind == AnswerKind::NfcChecked || answer.kind == AnswerKind::StillChecked ||
        answer.kind == AnswerKind::MovingChecked)
      checks.push_back(answer.kind);
  EXPECT_EQ(checks, (std::vector<AnswerKind>{AnswerKind::NfcChecked, AnswerKind::StillChecked,
                                             AnswerKind::MovingChecked}));
}

// In the production check a scan that finds no tag in a minute starts over with a fresh
// session; in configuration, or with a tag found, the session stays.
TEST_F(EngineTest, AScanThatFindsNothingStartsOverInTheCheck) {
  for (const TRunMode mode : {RunModeCheck, RunModeConfig}) {
    SCOPED_TRACE(mode);
    tag->Update([](vxsim::DadiTagConfig& c) { c.inRange = false; });
    engine->SetRunMode(mode);
    driver.toggles = 0;
    driver.lines.clear();
    engine->Adapters().Start();
    Run(1000);
    ASSERT_TRUE(engine->OpenSession());
    // The radio prepared, the scan started.
    ASSERT_TRUE(RunUntil([&] { return engine->Link().State() == vx::adapter::LinkState::Scanning; },
                         20000));
    Run(55000);
    EXPECT_EQ(driver.toggles, 0);
    Run(10000);
    const bool check = mode == RunModeCheck;
    EXPECT_EQ(driver.toggles, check ? 1 : 0);
    EXPECT_EQ(driver.Logged("Поиск меток не дал результата"), check);
    EXPECT_TRUE(engine->ReopenTimer().Enabled() || engine->Link().SessionOpen());
    if (!check) break;
    // Opened again a second later, and a tag in range now: found, and nothing restarts.
    tag->Update([](vxsim::DadiTagConfig& c) { c.inRange = true; });
    Run(15000);
    EXPECT_TRUE(engine->Link().SessionOpen());
    EXPECT_EQ(engine->Link().Tags(), std::vector<std::string>{"DADI7"});
    Run(70000);
    EXPECT_EQ(driver.toggles, 1);
    engine->SessionChanging();
    engine->CloseSession(true);
    Run(5000);
  }
}

}  // namespace
