// A capture of each job through the virtual adapter, decoded (every frame named, every checksum
// right) and played back (the job ends the same way, with the same log lines): a one-pass
// firmware update and a production check. The settings round trip is CaptureReplayTest's.
#include <gtest/gtest.h>

#include <optional>

#include "CaptureFiles.h"
#include "EngineFixture.h"
#include "capture/CaptureDecoder.h"
#include "jobs/FirmwareUpdateJob.h"
#include "sim/CaptureReplay.h"
#include "sim/TagDevice.h"

namespace {

using vx::jobs::FirmwareUpdateState;

const QString kFirmwareFile = QStringLiteral(VX_SOURCE_DIR "/firmware/ZARO-2.10-demo.bin");

struct Driver : vxtest::WindowlessDriver {
  void UpdateEnded() override { ++ended; }
  int ended = 0;
};

class JobCaptureTest : public vxtest::EngineFixture {
 public:
  // Opens a session and connects to DADI21 once the scan lists it.
  void Connect() {
    engine->Adapters().Start();
    Run(1000);
    ASSERT_NE(engine->Adapters().Selected(), nullptr);
    engine->Link().Open(engine->Adapters().Selected());
    ASSERT_TRUE(RunUntil(
        [&] { return engine->Link().Tags() == std::vector<std::string>{"DADI21"}; }, 20000));
    engine->Link().ConnectTag("DADI21");
  }
  void Update() {
    Connect();
    ASSERT_TRUE(RunUntil([&] { return engine->Versions().loader != 0; }, 10000));
    engine->ToggleUpdate(kFirmwareFile);
    ASSERT_EQ(engine->Update().State(), FirmwareUpdateState::Updating);
    ASSERT_TRUE(RunUntil([&] { return engine->Update().State() == FirmwareUpdateState::Idle; },
                         200000));
    Run(2000);
  }
  void Check() {
    engine->SetRunMode(RunModeCheck);
    Connect();
    ASSERT_TRUE(RunUntil([&] { return driver().letGo > 0; }, 30000, 100));
    Run(2000);
  }

  Driver& driver() { return replaying ? replayed : recorded; }

  // Runs `job` against a virtual tag with a capture on, then once more against the capture.
  void RecordAndReplay(void (JobCaptureTest::*job)(), const vxsim::DadiTagConfig& firmware) {
    auto adapter = AddRadioAdapter();
    vxsim::BootloaderConfig bootloader;
    bootloader.eraseMs = 500;
    tag.emplace(firmware, bootloader);
    tag->AddTo(*adapter);
    MakeEngine(recorded);
    const QString path = folder.filePath("job.vxcap");
    ASSERT_EQ(drivers->Capture().Start(path.toStdString(), "vxorial", "2.08"), "");
    (this->*job)();
    drivers->Capture().Stop();
    capture = vxtest::ReadWhole(path);
    recordedRecords = RecordsSent();

    engine->Link().StopNow();
    engine.reset();
    bus = std::make_unique<vxsim::VirtualBus>(clock);
    bus->MakeCurrent();
    std::string why;
    replay = vxsim::CaptureReplay::FromCapture(capture, &why);
    ASSERT_TRUE(replay) << why;
    vxsim::InstallReplay(*bus, replay, vx::CaptureDriver::Vendor);
    replaying = true;
    MakeEngine(replayed);
    (this->*job)();
  }

  // The decoded capture: nothing damaged, unknown or wrong; each of `expected` in it.
  void ExpectDecoded(std::initializer_list<const char*> expected) {
    const auto lines = vx::capture::DecodeCapture(capture);
    for (const auto& line : lines) {
      EXPECT_TRUE(line.kind != vx::capture::DecodedKind::Damaged &&
                  line.kind != vx::capture::DecodedKind::Cut)
          << line.text;
      EXPECT_EQ(line.text.find("unknown"), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find("WRONG"), std::string::npos) << line.text;
    }
    const std::string text = vx::capture::DecodedText(lines);
    for (const char* e : expected) EXPECT_NE(text.find(e), std::string::npos) << e;
  }

  std::optional<vxsim::TagDevice> tag;
  Driver recorded, replayed;
  std::vector<std::string> recordedRecords;  // the records the server was sent by the first run
  bool replaying = false;
  std::string capture;
  std::shared_ptr<vxsim::CaptureReplay> replay;
};

TEST_F(JobCaptureTest, AOnePassUpdateDecodesAndReplays) {
  vxsim::DadiTagConfig firmware;
  firmware.number = 21;
  firmware.firmware = "ZARO-2.09";
  firmware.loader = "NRFLDR-2.01";
  RecordAndReplay(&JobCaptureTest::Update, firmware);
  ASSERT_TRUE(recorded.Logged("Прошивка выполнена успешно!"));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10") << "the tag of the first run took the file";
  ExpectDecoded({"tag request 0xFE start the bootloader, checksum right",
                 "→ BLE_SCAN_F:Dfu", "→ BLE_CONNECT:DfuTarg;", "→ DFU Start DFU (application)",
                 "→ DFU image sizes: softdevice 0, bootloader 0, application ",
                 "response to Start DFU, success", "→ DFU init packet, 14 bytes, image CRC ",
                 "→ DFU Receive firmware image", "→ DFU image data at 0, 20 bytes",
                 "packet receipt, ", "response to Receive firmware image, success",
                 "response to Validate firmware, success", "→ DFU Activate and reset"});
  EXPECT_EQ(replay->Parted(), std::nullopt);
  EXPECT_EQ(replayed.lines, recorded.lines);
  EXPECT_EQ(replayed.ended, 1);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
}

TEST_F(JobCaptureTest, AProductionCheckDecodesAndReplays) {
  vxsim::DadiTagConfig firmware;
  firmware.number = 21;
  firmware.firmware = "ZARO-2.09";
  firmware.loader = "NRFLDR-2.01";
  firmware.voltage = 600;
  RecordAndReplay(&JobCaptureTest::Check, firmware);
  ASSERT_EQ(recordedRecords, (std::vector<std::string>{"start", "end"}));
  ExpectDecoded({"tag request 0x65 NFC check, checksum right",
                 "tag answer 0x65 NFC check", "tag request 0x66 accelerometer check, still",
                 "tag request 0x67 accelerometer check, moved", "voltage=6.00 V"});
  EXPECT_EQ(replay->Parted(), std::nullopt);
  // The replay sent the same two records after the first run's.
  EXPECT_EQ(RecordsSent(), (std::vector<std::string>{"start", "end", "start", "end"}));
  EXPECT_EQ(replayed.lines, recorded.lines);
  EXPECT_TRUE(engine->Check().Finished());
}

}  // namespace
