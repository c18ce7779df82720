// The engine with no window, driven the way a command-line tool would: find the adapter, open
// a session on it, connect to a tag, read its version and settings, write settings back.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "LinkFixture.h"
#include "jobs/Engine.h"
#include "jobs/TagRequests.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "sim/VirtualBus.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace {

using namespace vx::tag;

// Plays the part of the window: hears the engine and keeps the tag's answers as it decoded them.
struct Driver : vx::adapter::AdapterDiscoveryListener,
                vx::adapter::TagLinkListener,
                vx::jobs::TagAnswerListener,
                vx::jobs::FirmwareUpdateListener,
                vx::jobs::ProductionCheckListener,
                vx::jobs::EngineDriver {
  void DiscoveryLogLine(const QString& text, int) override { lines.push_back(text.toStdString()); }
  void LinkLogLine(int, int, const QString& text) override { lines.push_back(text.toStdString()); }
  void TagConnected() override { connected = true; }
  void TagAnswered(const TagAnswer& answer, std::span<const uint8_t> frame) override {
    answers.push_back(answer);
    frames.emplace_back(frame.begin(), frame.end());
    // As the window does: the live job asks for the next set while its display runs.
    if (answer.kind == AnswerKind::Live && engine->Live().Answered()) ++liveShown;
  }
  void ToggleSession() override {}
  // The production server: each record written down, the first `refusals` attempts refused.
  bool RegisterOnServer(bool secondAttempt, bool startOfCheck) override {
    records.push_back(std::string(startOfCheck ? "start" : "end") + (secondAttempt ? " 2" : ""));
    if (refusals == 0) return true;
    --refusals;
    return false;
  }
  void ToggleConnection() override { ++letGo; }
  void ReopenSession() override {}
  void ReadSettings() override {
    ++reads;
    engine->StartSettingsRead();
  }

  vx::jobs::Engine* engine = nullptr;
  int liveShown = 0;
  int reads = 0;
  std::vector<std::string> records;
  int refusals = 0;
  int letGo = 0;
  std::vector<std::string> lines;
  std::vector<TagAnswer> answers;
  std::vector<std::vector<uint8_t>> frames;
  bool connected = false;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    bus->MakeCurrent();
    vxsim::UsbPort port;
    port.serial = "1001";
    auto adapter = bus->AddAdapter(port);
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig config;
    config.number = 7;
    config.firmware = "ZARO-2.06";
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    auto loader = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*loader);
    drivers = std::make_unique<vx::DriverBackends>(clock, loader);
    ASSERT_TRUE(drivers->LoadVendorDriver());
    engine = std::make_unique<vx::jobs::Engine>(
        clock, *drivers, *workers,
        vx::jobs::EngineListeners{driver, driver, driver, driver, driver, driver},
        [this] { return folder.filePath("CONF"); }, [] { return QDateTime::currentDateTime(); });
    driver.engine = engine.get();
    clock.SetIdleHook([this] { engine->Link().Pump(); });
  }
  void TearDown() override {
    engine->Link().StopNow();
    engine.reset();
  }
  void Run(uint64_t ms) { vxtest::RunLink(clock, engine->Link(), ms); }

  QTemporaryDir folder;
  vx::VirtualClock clock;
  std::unique_ptr<vxsim::VirtualBus> bus = std::make_unique<vxsim::VirtualBus>(clock);
  std::shared_ptr<vxsim::DadiTag> tag;
  std::unique_ptr<vx::DriverBackends> drivers;
  std::unique_ptr<vx::WorkerHost> workers = vx::MakeInlineHost();
  Driver driver;
  std::unique_ptr<vx::jobs::Engine> engine;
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
  const vx::jobs::SettingsWrite write = engine->Settings().Plan(form, engine->Versions().firmware);
  ASSERT_TRUE(write.Allowed());
  ASSERT_TRUE(engine->Settings().Send(write, adapter->UsbVersion.Number));
  Run(1000);
  ASSERT_EQ(driver.answers.back().kind, AnswerKind::WriteEcho);
  EXPECT_EQ(engine->Settings().Echoed(driver.answers.back().settings, driver.frames.back(),
                                      engine->Versions().firmware, form),
            vx::jobs::EchoResult::Confirmed);
  EXPECT_EQ(DecodeSettings(tag->Settings().data()).period, 1200);
  EXPECT_EQ(driver.lines.back(), "Настройки записаны в устройство");
}

// The live values' display: each answer asks for the next while it runs; once stopped, the poll
// ends with its next tick and nothing more is asked.
TEST_F(EngineTest, LiveValuesRunUntilStopped) {
  EXPECT_FALSE(engine->Live().Start());  // no session: nothing runs
  EXPECT_FALSE(engine->Live().PollTimer().Enabled());

  engine->Adapters().Start();
  Run(1000);
  engine->Link().Open(engine->Adapters().Selected());
  Run(10000);
  engine->Link().ConnectTag("DADI7");
  Run(2000);
  ASSERT_TRUE(driver.connected);

  ASSERT_TRUE(engine->Live().Start());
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

  engine->Live().Stop();
  EXPECT_FALSE(engine->Live().Running());
  Run(5000);
  EXPECT_FALSE(engine->Live().PollTimer().Enabled());
  const int shown = driver.liveShown;
  const size_t asked = requests();
  EXPECT_LE(asked, sent + 1);  // at most the request that was on its way
  Run(5000);
  EXPECT_EQ(driver.liveShown, shown);
  EXPECT_EQ(requests(), asked);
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
  driver.refusals = 1;
  engine->Adapters().Start();
  Run(1000);
  engine->Link().Open(engine->Adapters().Selected());
  Run(10000);
  engine->Link().ConnectTag("DADI7");
  for (int i = 0; i < 300 && driver.letGo == 0; ++i) Run(100);

  EXPECT_EQ(driver.records, (std::vector<std::string>{"start", "start 2", "end"}));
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

}  // namespace
