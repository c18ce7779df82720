// A capture played back in place of the virtual tags: the same job gives the same answers and
// the same log lines, a fault recorded at a site happens again, and where the program asks
// something else the replay says where the two part.
#include <gtest/gtest.h>

#include <sstream>

#include "CaptureFiles.h"
#include "EngineFixture.h"
#include "sim/CaptureReplay.h"
#include "sim/DadiTag.h"
#include "tag/SettingsRules.h"

namespace {

using vx::tag::AnswerKind;

struct Driver : vxtest::WindowlessDriver {
  void TagConnected() override { connected = true; }
  void TagAnswered(const vx::tag::TagAnswer& answer, std::span<const uint8_t> frame) override {
    answers.push_back(answer.kind);
    if (answer.kind == AnswerKind::WriteEcho) {
      echo = answer.settings;
      echoFrame.assign(frame.begin(), frame.end());
    }
  }
  bool connected = false;
  std::vector<AnswerKind> answers;
  vx::tag::TagSettings echo;
  std::vector<uint8_t> echoFrame;
};

class CaptureReplayTest : public vxtest::EngineFixture {
 protected:
  // The replayed adapter received what the capture's adapter did, message for message, each
  // within a few milliseconds of when it came then (counted from the first).
  void ExpectSameMessagesAtTheSameTimes(const std::string& capture, vxsim::Backend backend,
                                        const char* serial) {
    std::vector<vx::CaptureRecord> writes;
    for (const vx::CaptureLine& line : vx::ReadCapture(capture))
      if (line.kind == vx::CaptureLine::Kind::Record && line.record.call == vx::CaptureCall::Write)
        writes.push_back(line.record);
    const std::vector<vxsim::ReceivedMessage> got = bus->Find(backend, serial)->Log();
    ASSERT_EQ(got.size(), writes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes, writes[i].bytes) << i;
      const int64_t then = int64_t{writes[i].ms} - writes[0].ms;
      const int64_t now = int64_t{got[i].tick} - got[0].tick;
      EXPECT_NEAR(now, then, 3) << "message " << i << ": " << got[i].Text();
    }
  }

  // The settings job a user runs: find the adapter, open it, wait `scanMs` (the user looks at
  // the list), connect, read, write the period (with `period`) and read it back.
  void RoundTrip(Driver& driver, const char* period, uint64_t scanMs = 10000) {
    TDevEntry* adapter = OpenAndConnect("DADI7", scanMs);
    ASSERT_NE(adapter, nullptr);
    Run(period ? 4000 : 12000);
    ASSERT_TRUE(driver.connected);
    if (!period) return;
    vx::tag::SettingsForm form;
    form.duration = "3";
    form.period = period;
    ASSERT_EQ(engine->WriteSettings(form), vx::jobs::WriteOutcome::Sent);
    Run(1000);
    // The engine holds the tag's echo to the form sent.
    if (!driver.echoFrame.empty()) {
      EXPECT_EQ(engine->LastEcho(), vx::jobs::EchoResult::Confirmed);
    }
    engine->ReadSettings();
    Run(1000);
  }
  // Records the round trip against a virtual tag; `change` makes the tag misbehave first.
  std::string Record(const std::function<void(vxsim::DadiTagConfig&)>& change = {},
                     const char* period = "1200") {
    auto adapter = ftdi ? FtdiRadioAdapter() : AddRadioAdapter();
    vxsim::DadiTagConfig config;
    config.number = 7;
    config.firmware = "ZARO-2.06";
    if (change) change(config);
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    MakeEngine(recorded);
    if (ftdi) {
      EXPECT_TRUE(drivers->LoadFtdiDriver());
    }
    const QString path = folder.filePath("site.vxcap");
    EXPECT_EQ(drivers->Capture().Start(path.toStdString(), "vxorial", "2.08"), "");
    RoundTrip(recorded, period);
    drivers->Capture().Stop();
    return vxtest::ReadWhole(path);
  }
  // A fresh bus that plays the capture back, and a fresh engine over it.
  std::shared_ptr<vxsim::CaptureReplay> Replay(const std::string& capture) {
    engine->Link().StopNow();
    engine.reset();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
    std::string why;
    auto replay = vxsim::CaptureReplay::FromCapture(capture, &why);
    EXPECT_TRUE(replay) << why;
    if (!replay) return nullptr;
    vxsim::InstallReplay(*bus, replay,
                         ftdi ? vx::CaptureDriver::Ftdi : vx::CaptureDriver::Vendor);
    MakeEngine(replayed);
    if (ftdi) {
      EXPECT_TRUE(drivers->LoadFtdiDriver());
    }
    return replay;
  }
  // Adapter 2001 behind FTDI's driver, with its radio: its answers come in the chip's packets,
  // behind its latency timer, in the capture and in the replay alike.
  std::shared_ptr<vxsim::VirtualAdapter> FtdiRadioAdapter() {
    bus->MakeCurrent();
    vxsim::UsbPort port;
    port.backend = vxsim::Backend::Ftdi;
    port.serial = "2001";
    auto adapter = bus->AddAdapter(port);
    vxsim::InstallRadio(*adapter);
    return adapter;
  }

  bool ftdi = false;

  Driver recorded, replayed;
};

TEST_F(CaptureReplayTest, TheJobGivesTheSameAnswersAndLogLines) {
  const std::string capture = Record();
  auto replay = Replay(capture);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->Adapters().size(), 1u);
  EXPECT_EQ(replay->Adapters()[0].serial, 1001);
  // The user took longer to pick the tag this time: more scan polls, which the replay answers.
  RoundTrip(replayed, "1200", 13000);
  EXPECT_EQ(replay->Parted(), std::nullopt);
  EXPECT_EQ(replay->Left(), 0u);
  EXPECT_EQ(replayed.answers, recorded.answers);
  ASSERT_FALSE(replayed.answers.empty());
  EXPECT_EQ(replayed.answers.back(), AnswerKind::Settings);
  EXPECT_EQ(replayed.lines, recorded.lines);
  EXPECT_TRUE(replayed.Logged("Настройки записаны в устройство"));
}

TEST_F(CaptureReplayTest, TheSameJobSendsTheSameMessagesAtTheSameTimes) {
  const std::string capture = Record();
  auto replay = Replay(capture);
  ASSERT_TRUE(replay);
  RoundTrip(replayed, "1200");
  EXPECT_EQ(replay->Parted(), std::nullopt);
  ExpectSameMessagesAtTheSameTimes(capture, vxsim::Backend::Vendor, "1001");
}

TEST_F(CaptureReplayTest, ThroughFtdiTheChipsPacketsAndLatencyAreReplayedToo) {
  ftdi = true;
  const std::string capture = Record();
  auto replay = Replay(capture);
  ASSERT_TRUE(replay);
  ASSERT_EQ(replay->Adapters().size(), 1u);
  EXPECT_EQ(replay->Adapters()[0].serial, 2001);
  RoundTrip(replayed, "1200");
  EXPECT_EQ(replay->Parted(), std::nullopt);
  EXPECT_EQ(replay->Left(), 0u);
  ExpectSameMessagesAtTheSameTimes(capture, vxsim::Backend::Ftdi, "2001");
  EXPECT_EQ(replayed.answers, recorded.answers);
  EXPECT_EQ(replayed.lines, recorded.lines);
  EXPECT_TRUE(replayed.Logged("Настройки записаны в устройство"));
}

TEST_F(CaptureReplayTest, AFaultRecordedAtASiteHappensAgain) {
  // The tag answered every frame with a wrong checksum: the answer is dropped, no version, no
  // settings.
  const std::string capture =
      Record([](vxsim::DadiTagConfig& c) { c.faults.corruptChecksum = true; }, nullptr);
  auto replay = Replay(capture);
  ASSERT_TRUE(replay);
  RoundTrip(replayed, nullptr);
  EXPECT_EQ(replay->Parted(), std::nullopt);
  EXPECT_TRUE(replayed.answers.empty());
  EXPECT_EQ(replayed.lines, recorded.lines);
  EXPECT_TRUE(recorded.Logged("Метка подключена"));
  EXPECT_TRUE(replayed.Logged("Запрос Версии отправлен в устройство"));
}

TEST_F(CaptureReplayTest, WhereTheProgramAsksOtherwiseTheReplaySaysWhereTheyPart) {
  const std::string capture = Record();
  auto replay = Replay(capture);
  ASSERT_TRUE(replay);
  std::string told;
  replay->OnParted([&](const std::string& where) { told = where; });
  RoundTrip(replayed, "1500");  // another period: another settings block
  ASSERT_TRUE(replay->Parted());
  EXPECT_EQ(told, *replay->Parted());
  // The capture's line where the two part, counted from 1 as an editor does: the settings
  // write, the one 81-byte message the program sent.
  size_t number = 0, writeLine = 0;
  std::istringstream lines(capture);
  for (std::string line; std::getline(lines, line) && !writeLine;) {
    ++number;
    std::istringstream fields(line);
    std::string ms, took, driver, serial, call, result, hex;
    fields >> ms >> took >> driver >> serial >> call >> result >> hex;
    if (call == "write" && hex.size() == 2 * 81 && hex.starts_with("424c455f5354525f53454e443a"))
      writeLine = number;
  }
  ASSERT_GT(writeLine, 1u);
  EXPECT_TRUE(told.starts_with("adapter 1001 parts from the capture at line " +
                               std::to_string(writeLine) + ": the capture has \"BLE_STR_SEND:"))
      << told;
  EXPECT_FALSE(replayed.Logged("Настройки записаны в устройство"));
}

TEST(CaptureReplay, AFileWithoutACaptureIsRefusedWithWhy) {
  std::string why;
  EXPECT_EQ(vxsim::CaptureReplay::FromCapture("adapter vx serial=1001\n", &why), nullptr);
  EXPECT_NE(why.find("no capture"), std::string::npos) << why;
  EXPECT_EQ(vxsim::CaptureReplay::FromCapture(
                vx::FormatHeader("2027-01-04T08:00:00Z", "vxorial", "2.08"), &why),
            nullptr);
  EXPECT_NE(why.find("no record"), std::string::npos) << why;
}

}  // namespace
