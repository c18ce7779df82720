// One tag with both faces (sim/TagDevice.h): the bootloader request and the way back, what each
// kind of image the bootloader installs makes of the running firmware, a whole update through
// the adapter's radio by the program's own DFU session with a committed test image, the erased
// tag of a scenario, and what a scenario file's tags remember of an update across runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "DfuHarness.h"
#include "dfu/FirmwareImage.h"
#include "sim/Radio.h"
#include "sim/Scenario.h"
#include "sim/TagDevice.h"
#include "sim/TagStateFile.h"
#include "tag/TagFrame.h"

namespace {

using vxsim::BootloaderConfig;
using vxsim::BootloaderTag;
using vxsim::DadiTagConfig;
using vxsim::SettingsRecord;
using vxsim::TagDevice;
using vxsim::TagFace;
using Bytes = std::vector<uint8_t>;

const std::string kTarget = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                            "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                            std::string(4, '\0') + ";";

Bytes FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string FirmwareFile(const std::string& name) {
  return std::string(VXSIM_FIRMWARE_DIR) + "/" + name;
}

// Image bytes with the marker of resources/MakeImage.cpp ("VXSIMAPP", kind, version), or plain
// bytes for kind 0.
Bytes Image(char kind, const std::string& version, size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  if (kind == 0) return b;
  const std::string head = "VXSIMAPP";
  std::copy(head.begin(), head.end(), b.begin());
  b[8] = static_cast<uint8_t>(kind);
  b[9] = static_cast<uint8_t>(version.size());
  std::copy(version.begin(), version.end(), b.begin() + 10);
  return b;
}

SettingsRecord Period(uint32_t seconds) {
  SettingsRecord r = vxsim::DefaultSettingsRecord();
  for (size_t i = 0; i < 4; ++i)
    r[vxsim::kPeriodOffset + i] = static_cast<uint8_t>(seconds >> (8 * i));
  return r;
}

// The legacy DFU exchange written straight to the bootloader face, the bytes by hand; the
// notifications of validate. `now` moves on over the erase.
std::vector<Bytes> Install(BootloaderTag& loader, const Bytes& image, uint32_t& now) {
  auto write = [&](uint16_t characteristic, Bytes payload) {
    std::vector<Bytes> out;
    for (const auto& r :
         loader.WriteCharacteristic(vxsim::kDfuService, characteristic, payload, now))
      out.push_back(r.bytes);
    return out;
  };
  const uint32_t size = static_cast<uint32_t>(image.size());
  const uint16_t crc = vxsim::BootloaderCrc16(image);
  write(vxsim::kDfuControlPoint, {0x01, 0x04});
  write(vxsim::kDfuPacket, {0, 0, 0, 0, 0, 0, 0, 0, uint8_t(size), uint8_t(size >> 8),
                            uint8_t(size >> 16), uint8_t(size >> 24)});
  now += loader.Config().eraseMs + 10;
  write(vxsim::kDfuControlPoint, {0x02, 0x00});
  write(vxsim::kDfuPacket,
        {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 0x81, 0, uint8_t(crc), uint8_t(crc >> 8)});
  write(vxsim::kDfuControlPoint, {0x02, 0x01});
  write(vxsim::kDfuControlPoint, {0x03});
  for (size_t at = 0; at < image.size(); at += 20)
    write(vxsim::kDfuPacket,
          Bytes(image.begin() + at, image.begin() + std::min(at + 20, image.size())));
  auto validated = write(vxsim::kDfuControlPoint, {0x04});
  write(vxsim::kDfuControlPoint, {0x05});
  return validated;
}

DadiTagConfig Firmware(uint32_t number, const std::string& firmware = "ZARO-2.09") {
  DadiTagConfig c;
  c.number = number;
  c.firmware = firmware;
  c.loader = "NRFLDR-2.01";
  return c;
}

// Writes a record to the running firmware as an adapter of firmware 404 forwards it.
void WriteRecord(vxsim::DadiTag& tag, const SettingsRecord& record, uint32_t now) {
  const auto block = vx::tag::SettingsWriteBlock(record, 404);
  ASSERT_EQ(tag.WriteString(std::span(block).subspan(vx::tag::kPrefixSize), now).size(), 1u);
}

// 0xFE to the running firmware, as an adapter forwards it: no answer.
void RequestBootloader(vxsim::DadiTag& tag, uint32_t now) {
  const auto block = vx::tag::ShortRequestBlock(0xFE);
  EXPECT_TRUE(tag.WriteString(std::span(block).subspan(vx::tag::kPrefixSize), now).empty());
}

// What the bootloader installs decides which face comes back, the version it reports and what
// is left of its settings record.
TEST(TagDeviceTest, WhatTheBootloaderInstallsDecidesFaceVersionAndRecord) {
  struct Case {
    const char* what;
    Bytes image;  // empty: the transfer is abandoned after Start DFU and the tag reset
    TagFace face;
    std::string firmware;
    bool recordKept;
    bool erased;
  } cases[] = {
      {"firmware that says its version", Image('F', "ZARO-2.10", 400), TagFace::Dadi, "ZARO-2.10",
       true, false},
      {"an image without the marker", Image(0, "", 400), TagFace::Dadi, "ZARO-2.09", true, false},
      {"the eraser", Image('E', "ZARO-2.0;", 400), TagFace::Bootloader, "ZARO-2.09", false, true},
      {"nothing: the old application was erased at Start DFU",
       {},
       TagFace::Bootloader,
       "ZARO-2.09",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TagDevice device(Firmware(21));
    uint32_t now = 1000;
    WriteRecord(*device.Dadi(), Period(3600), now);
    ASSERT_EQ(device.Face(now), TagFace::Dadi);
    RequestBootloader(*device.Dadi(), now);
    EXPECT_EQ(device.Face(now), TagFace::None);
    now += 2000;
    ASSERT_EQ(device.Face(now), TagFace::Bootloader);
    if (c.image.empty()) {
      // Start DFU with the size, then a reset.
      for (const auto& [characteristic, payload] :
           {std::pair{vxsim::kDfuControlPoint, Bytes{0x01, 0x04}},
            std::pair{vxsim::kDfuPacket, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}},
            std::pair{vxsim::kDfuControlPoint, Bytes{0x06}}})
        device.Bootloader()->WriteCharacteristic(vxsim::kDfuService, characteristic, payload, now);
    } else {
      EXPECT_EQ(Install(*device.Bootloader(), c.image, now),
                (std::vector<Bytes>{{0x10, 0x04, 0x01}}));
    }
    // Whichever face comes back does so after the reboot.
    EXPECT_EQ(device.Face(now + 1999), TagFace::None);
    now += 2000 + 10;
    EXPECT_EQ(device.Face(now), c.face);
    EXPECT_EQ(device.Firmware(), c.firmware);
    EXPECT_EQ(device.Erased(), c.erased);
    EXPECT_EQ(device.Dadi()->State().record,
              c.recordKept ? Period(3600) : vxsim::DefaultSettingsRecord());
    EXPECT_EQ(device.Dadi()->Config().loader, "NRFLDR-2.01");
    // A power cycle changes nothing about which face is up.
    device.PowerCycle();
    EXPECT_EQ(device.Face(now), c.face);
  }
}

TEST(TagDeviceTest, AnErasedTagWaitsInItsBootloaderUntilFirmwareComes) {
  BootloaderConfig erased;
  erased.applicationValid = false;
  const TagDevice device(Firmware(5), erased);
  uint32_t now = 5000;
  EXPECT_EQ(device.Face(now), TagFace::Bootloader);
  EXPECT_TRUE(device.Erased());
  // Its DFU time-out and a reset only bring the bootloader back; so does a second eraser.
  now += 120000;
  EXPECT_EQ(device.Face(now), TagFace::None);
  now += 2000;
  EXPECT_EQ(device.Face(now), TagFace::Bootloader);
  Install(*device.Bootloader(), Image('E', "ZARO-2.0;", 200), now);
  now += 2000;
  EXPECT_EQ(device.Face(now), TagFace::Bootloader);
  Install(*device.Bootloader(), Image('F', "ZARO-2.11", 200), now);
  now += 2000;
  EXPECT_EQ(device.Face(now), TagFace::Dadi);
  EXPECT_FALSE(device.Erased());
  EXPECT_EQ(device.Dadi()->Config().firmware, "ZARO-2.11");
}

// The tag behind the adapter's radio, talked to as the program talks to it; the DFU session is
// the program's own, polling notifications through "BLE_NOTIF_GET".
class TagDeviceOnTheRadio : public ::testing::Test, public dfutest::Peer {
 protected:
  void SetUp() override {
    vxsim::UsbPort port;
    port.serial = "1001";
    // Answers are read at once here: the module takes no time of its own, nor does the USB link.
    vxsim::AdapterSettings settings;
    settings.module = vxsim::ModuleTiming::Instant();
    settings.usbTurnaroundMs = 0;
    adapter = bus.AddAdapter(port, settings);
    vxsim::InstallRadio(*adapter);
    device.AddTo(*adapter);
    h.peer = this;
  }

  // --- dfutest::Peer: the session's blocks go to the adapter as they are
  void Write(const std::vector<uint8_t>& block, uint64_t) override { adapter->HostWrite(block); }
  std::optional<std::vector<uint8_t>> Fetch(uint64_t) override {
    const std::string answer = Ask("BLE_NOTIF_GET");
    if (!answer.starts_with(vxsim::kNotificationKey)) return std::nullopt;
    return Bytes(answer.begin() + vxsim::kNotificationKey.size(), answer.end());
  }

  // Writes a message and reads what is readable, past the module's acknowledgements of DFU
  // writes ("BLE_NOTIF_SEND_OK", which come in front of the next answer; the program reads
  // past them too).
  std::string Ask(std::string_view message) {
    adapter->HostWrite({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    std::string out(4096, '\0');
    out.resize(adapter->HostRead(reinterpret_cast<uint8_t*>(out.data()), out.size()));
    while (out.starts_with(vxsim::kWriteSentAnswer)) out.erase(0, vxsim::kWriteSentAnswer.size());
    return out;
  }
  template <size_t N>
  std::string Ask(const std::array<uint8_t, N>& block) {
    return Ask(std::string_view(reinterpret_cast<const char*>(block.data()), N));
  }
  uint32_t Now() const { return static_cast<uint32_t>(h.clock.Now()); }

  void Scan(const std::string& prefix) {
    Ask("BLE_PWR_OFF");
    Ask("BLE_PWR_ON");
    Ask(kTarget);
    ASSERT_EQ(Ask("BLE_SCAN_F:" + prefix), vxsim::kScanStartedAnswer);
  }
  void Connect(const std::string& name) {
    ASSERT_EQ(Ask("BLE_CONNECT:" + name + ";"), vxsim::kConnectStartAnswer);
    h.clock.Sleep(2500);
    ASSERT_EQ(Ask("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  }
  // The payload of the running firmware's answer to a request, checked by the program's frame
  // validation; empty when there is none.
  std::string Request(const std::array<uint8_t, vx::tag::kShortRequestBlockSize>& block) {
    Ask(block);
    h.clock.Sleep(60);
    const std::string answer = Ask("BLE_STR_GET");
    if (!answer.starts_with(vxsim::kStringKey)) return {};
    const std::string frame = answer.substr(vxsim::kStringKey.size());
    vx::tag::AnswerFrame checked;
    if (frame.size() > 255 ||
        !vx::tag::ValidateAnswer(reinterpret_cast<const uint8_t*>(frame.data()),
                                 static_cast<uint8_t>(frame.size()), checked))
      return {};
    return frame.substr(8, checked.length - 8u);
  }
  std::string Text(uint8_t code) {
    const std::string payload = Request(vx::tag::ShortRequestBlock(code));
    return payload.substr(0, payload.find('\0'));
  }
  // The program's session sends the image to the linked bootloader up to its activate step.
  void Update(const Bytes& file) {
    auto image = vx::dfu::ParseFirmwareImage(file);
    ASSERT_TRUE(image);
    const int before = h.activated;
    h.session.DiscardImage();
    h.session.LoadImage(*image);
    h.session.SetState(vx::dfu::DfuState::Start);
    h.workTimer.SetEnabled(true);
    ASSERT_TRUE(h.clock.AdvanceUntil([&] { return h.activated > before; }, 300000));
    h.workTimer.SetEnabled(false);
    h.answerTimer.SetEnabled(false);
    for (const dfutest::LogLine& line : h.log) EXPECT_NE(line.level, 1) << line.text;
  }

  dfutest::DfuHarness h;
  vxsim::VirtualBus bus{h.clock};
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  TagDevice device{Firmware(21)};
};

TEST_F(TagDeviceOnTheRadio, TheBootloaderRequestBringsUpDfuTargUntilItsTimeOut) {
  Scan("DADI");
  Connect("DADI21");
  Ask(vx::tag::ShortRequestBlock(0xFE));
  const uint32_t asked = Now();
  EXPECT_EQ(Ask("BLE_GET_CONN_STATUS"), vxsim::kNotConnectedAnswer);  // the link went with it
  // The program reopens its session meanwhile: the bootloader's state outlives the adapter's.
  adapter->Restart();
  Scan("Dfu");
  h.clock.Sleep(1500);
  EXPECT_EQ(Ask("BLE_SCAN_READ"), "BLE_SCAN_READ:\r\n");  // still rebooting
  h.clock.Sleep(asked + 2000 - Now());
  EXPECT_EQ(Ask("BLE_SCAN_READ"), "BLE_SCAN_READ:Dfu Targ;\r\n");
  Scan("DADI");
  h.clock.Sleep(1500);
  EXPECT_EQ(Ask("BLE_SCAN_READ"), "BLE_SCAN_READ:\r\n");
  // Left alone, the bootloader's DFU time-out starts the firmware again.
  h.clock.Sleep(asked + 2000 + 120000 - Now());
  EXPECT_EQ(device.Face(Now()), TagFace::None);
  h.clock.Sleep(2000);
  Scan("DADI");
  h.clock.Sleep(1500);
  EXPECT_EQ(Ask("BLE_SCAN_READ"), "BLE_SCAN_READ:DADI21;\r\n");
  EXPECT_EQ(device.Firmware(), "ZARO-2.09");
}

TEST_F(TagDeviceOnTheRadio, AnUpdateWithATestImageBringsTheTagBackOnItsVersion) {
  Scan("DADI");
  Connect("DADI21");
  const auto write = vx::tag::SettingsWriteBlock(Period(3600), 404);
  Ask(std::string_view(reinterpret_cast<const char*>(write.data()), write.size()));
  h.clock.Sleep(60);
  ASSERT_TRUE(Ask("BLE_STR_GET").starts_with(vxsim::kStringKey));
  Ask(vx::tag::ShortRequestBlock(0xFE));
  h.clock.Sleep(2000);
  Scan("Dfu");
  Connect("DfuTarg");
  Update(FileBytes(FirmwareFile("ZARO-2.10-demo.bin")));
  EXPECT_EQ(device.Bootloader()->DataPackets(), 205u);  // 4096 bytes, the last packet 16
  EXPECT_EQ(Ask("BLE_GET_CONN_STATUS"), vxsim::kNotConnectedAnswer);  // activate closed the link

  h.clock.Sleep(2000);
  Scan("DADI");
  Connect("DADI21");
  EXPECT_EQ(Text(0xF8), "ZARO-2.10");
  EXPECT_EQ(Text(0x64), "NRFLDR-2.01");
  SettingsRecord held = Period(3600);
  held[vxsim::kVoltageOffset] = 305 & 0xFF;
  held[vxsim::kVoltageOffset + 1] = 305 >> 8;
  EXPECT_EQ(Request(vx::tag::ShortRequestBlock(0xFB)), std::string(held.begin(), held.end()));
}

// The two test images in firmware/ are what the program reads as firmware files of their
// versions, and what the virtual bootloader reads as firmware of those versions.
TEST(TestImages, ParseToTheirVersions) {
  const std::pair<const char*, const char*> images[] = {{"ZARO-2.10-demo.bin", "ZARO-2.10"},
                                                        {"ZARO-2.11-demo.bin", "ZARO-2.11"}};
  for (const auto& [name, version] : images) {
    SCOPED_TRACE(name);
    const auto image = vx::dfu::ParseFirmwareImage(FileBytes(FirmwareFile(name)));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->version, version);
    EXPECT_EQ(image->buildDate.size(), 19u);
    EXPECT_EQ(image->size % 4, 0u);
    EXPECT_NE(image->size % 20, 0u);  // a short last packet
    EXPECT_EQ(image->softdeviceId, vx::dfu::kSoftdeviceZaro2);
    EXPECT_EQ(vxsim::ReadImageMarker(image->bytes), (vxsim::ImageMarker{'F', version}));
  }
}

// Tags of a scenario file: the erased tag of a recovery demo, and what an update, a recovery and
// an eraser leave in the state file for the next run.
class TagDeviceFromAFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vxsim-device-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    scenario = folder + "/tags.cfg";
    std::ofstream(scenario) << "adapter vx serial=1001\n"
                               "tag adapter=1001 number=21 firmware=ZARO-2.09 loader=NRFLDR-2.01\n"
                               "tag adapter=1001 number=20 firmware=ZARO-2.08 loader=NRFLDR-2.00\n"
                               "tag adapter=1001 number=5 erased=yes erase_ms=500 reboot_ms=100\n";
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::unique_ptr<vxsim::VirtualBus> Run() {
    auto bus = std::make_unique<vxsim::VirtualBus>(clock);
    const auto read = vxsim::ReadScenarioFile(scenario);
    EXPECT_TRUE(read && read->problems.empty());
    if (read) vxsim::ApplyScenario(*bus, *read);
    return bus;
  }
  static TagDevice Device(vxsim::VirtualBus& bus, uint32_t number) {
    auto found = TagDevice::Find(*bus.Find(vxsim::Backend::Vendor, "1001"), number);
    EXPECT_TRUE(found) << number;
    return found.value_or(TagDevice(DadiTagConfig{}));
  }
  // Asks the running firmware for its bootloader and installs `image` through it.
  void Flash(const TagDevice& device, const Bytes& image) {
    uint32_t now = static_cast<uint32_t>(clock.Now());
    if (device.Face(now) == TagFace::Dadi) {
      RequestBootloader(*device.Dadi(), now);
      now += device.Bootloader()->Config().rebootMs;
    }
    ASSERT_EQ(device.Face(now), TagFace::Bootloader);
    Install(*device.Bootloader(), image, now);
    clock.Sleep(now + device.Bootloader()->Config().rebootMs - static_cast<uint32_t>(clock.Now()));
  }

  vx::VirtualClock clock;
  std::string folder, scenario;
};

TEST_F(TagDeviceFromAFile, UpdatesRecoveriesAndErasersAreRememberedAcrossRuns) {
  {
    auto first = Run();
    const TagDevice updated = Device(*first, 21), erasedHere = Device(*first, 20),
                    recovered = Device(*first, 5);
    const uint32_t now = static_cast<uint32_t>(clock.Now());
    // The erased tag of the scenario sits in its bootloader; the others run their firmware.
    EXPECT_EQ(recovered.Face(now), TagFace::Bootloader);
    EXPECT_EQ(recovered.Bootloader()->Config().eraseMs, 500u);
    EXPECT_EQ(updated.Face(now), TagFace::Dadi);
    WriteRecord(*updated.Dadi(), Period(7200), now);
    Flash(updated, Image('F', "ZARO-2.11", 200));
    Flash(erasedHere, Image('E', "ZARO-2.0;", 200));
    Flash(recovered, Image('F', "ZARO-2.10", 200));
    EXPECT_EQ(recovered.Face(static_cast<uint32_t>(clock.Now())), TagFace::Dadi);
  }
  auto second = Run();
  const uint32_t now = static_cast<uint32_t>(clock.Now());
  const TagDevice updated = Device(*second, 21), erasedHere = Device(*second, 20),
                  recovered = Device(*second, 5);
  EXPECT_EQ(updated.Face(now), TagFace::Dadi);
  EXPECT_EQ(updated.Firmware(), "ZARO-2.11");
  EXPECT_EQ(updated.Dadi()->State().record, Period(7200));
  EXPECT_EQ(erasedHere.Face(now), TagFace::Bootloader);
  EXPECT_TRUE(erasedHere.Erased());
  EXPECT_EQ(erasedHere.Firmware(), "ZARO-2.08");
  EXPECT_EQ(recovered.Face(now), TagFace::Dadi);
  EXPECT_EQ(recovered.Firmware(), "ZARO-2.10");

  // Deleting the state file gives the scenario's tags back.
  second.reset();
  std::filesystem::remove(vxsim::StatePathFor(scenario));
  auto third = Run();
  EXPECT_EQ(Device(*third, 21).Firmware(), "ZARO-2.09");
  EXPECT_EQ(Device(*third, 20).Face(now), TagFace::Dadi);
  EXPECT_EQ(Device(*third, 5).Face(now), TagFace::Bootloader);
}

}  // namespace
