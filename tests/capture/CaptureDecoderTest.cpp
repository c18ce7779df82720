// A capture read back as an engineer reads it: a real session's frames through the virtual
// adapter, DFU steps and notifications, and damaged bytes shown as such.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "CaptureFiles.h"
#include "EngineFixture.h"
#include "capture/CaptureDecoder.h"
#include "dfu/DfuPayloads.h"
#include "sim/DadiTag.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"

namespace {

using vx::CaptureCall;
using vx::CaptureDriver;
using vx::CaptureRecord;
using vx::CaptureResult;
using vx::capture::DecodedKind;
using vx::capture::DecodedLine;

// A literal's closing zero is not among the bytes.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The decoded lines' text, details included, for looking things up.
std::string AllText(const std::vector<DecodedLine>& lines) {
  return vx::capture::DecodedText(lines);
}

// Takes the window's place and keeps what the engine reports: that the tag connected, and the
// kinds of its answers in order of arrival.
struct Driver : vxtest::WindowlessDriver {
  void TagConnected() override { connected = true; }
  void TagAnswered(const vx::tag::TagAnswer& answer, std::span<const uint8_t>) override {
    answers.push_back(answer.kind);
  }
  bool connected = false;
  std::vector<vx::tag::AnswerKind> answers;
};

class CaptureOfASession : public vxtest::EngineFixture {
 protected:
  void SetUp() override {
    auto adapter = AddRadioAdapter();
    vxsim::DadiTagConfig config;
    config.number = 7;
    config.firmware = "ZARO-2.06";
    // Its answers come late, so the first poll after a request finds nothing ("NO_STR").
    config.faults.lateMs = 100;
    // The tag is built from the config here, so number, firmware and fault have to be set before
    // this line.
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    MakeEngine(driver);
  }
  Driver driver;
};

TEST_F(CaptureOfASession, ASettingsRoundTripDecodesFrameByFrame) {
  const QString path = folder.filePath("session.vxcap");
  // Started before the adapter is opened, so that the driver's list and the adapter's version
  // exchange are in the file too. An empty string means the capture began.
  ASSERT_EQ(drivers->Capture().Start(path.toStdString(), "vxorial", "2.08"), "");
  TDevEntry* adapter = OpenAndConnect("DADI7");
  ASSERT_NE(adapter, nullptr);
  // Time for the connection and the first version and settings requests, whose frames are looked
  // for below.
  Run(4000);
  ASSERT_TRUE(driver.connected);
  vx::tag::SettingsForm form;
  form.duration = "3";
  form.period = "1200";
  ASSERT_EQ(engine->WriteSettings(form), vx::jobs::WriteOutcome::Sent);
  Run(1000);
  // The echo has to be in before the capture stops, or its frame would be missing from the file.
  ASSERT_EQ(driver.answers.back(), vx::tag::AnswerKind::WriteEcho);
  drivers->Capture().Stop();

  const std::vector<DecodedLine> lines = vx::capture::DecodeCapture(vxtest::ReadWhole(path));
  const std::string text = AllText(lines);
  // A clean session must decode without a gap. "unknown" and "WRONG" are the decoder's own words
  // for bytes it cannot name and for a failed checksum, as the test of damaged bytes below shows.
  for (const DecodedLine& line : lines) {
    EXPECT_NE(line.kind, DecodedKind::Damaged) << line.text;
    EXPECT_NE(line.kind, DecodedKind::Cut) << line.text;
    EXPECT_EQ(line.text.find("unknown"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find("WRONG"), std::string::npos) << line.text;
  }
  // Each piece is looked for on its own, so their order is not checked. The version answer is
  // split in two around its byte count, which is left open. The form filled in only period and
  // duration, yet the block sent carries motion-period=1200 as well.
  for (const char* expected : {
           "capture of vxorial 2.08",
           "vx driver lists: 1001@0",
           "→ FL_READ_VERSION$  (the adapter's firmware version)",
           "← \"VXDN-4.04\" the adapter's firmware",
           "→ BLE_PWR_OFF  (module off)",
           "→ BLE_SET_TARGET_UUID_ the service to look for",
           "→ BLE_SCAN_F:DADI  (scan for names that begin so)",
           "← BLE_SCAN_READ: \"DADI7;\"",
           "→ BLE_CONNECT:DADI7;  (connect)",
           "← BLE_CONNECTED",
           "→ BLE_STR_SEND: tag request 0xF8 firmware version, checksum right",
           "← BLE_STR: tag answer 0xF8 firmware version, ",
           ": ZARO-2.06",
           "tag request 0x64 bootloader version, checksum right",
           "tag request 0xFB settings, checksum right",
           "tag answer 0xFB settings, 68 bytes, checksum right",
           "tag request 0xFC write settings, checksum right",
           "period=1200 motion-period=1200 duration=3",
           "tag answer 0xFC write settings, 68 bytes, checksum right",
           "← NO_STR",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // The JSON carries the same: the echo's settings by name.
  bool echoSeen = false;
  // A line without "answers" gives an empty array and is passed over.
  for (const DecodedLine& line : lines)
    for (const QJsonValue& part : line.json.value("answers").toArray())
      if (part.toObject().value("code").toInt() == vx::tag::CmdWriteSettings) {
        echoSeen = true;
        EXPECT_EQ(part.toObject().value("checksum").toString(), "right");
        EXPECT_EQ(part.toObject().value("settings").toObject().value("period").toInt(), 1200);
      }
  // Without this the checks inside the loop would pass even if no echo had been decoded.
  EXPECT_TRUE(echoSeen);
}

// Records as the program's own blocks make them, with the bootloader's notifications written
// down byte by byte as the legacy DFU protocol defines them.
TEST(CaptureDecoder, DfuStepsPacketsAndNotificationsByName) {
  // 44 bytes go out as packets of 20, 20 and 4, so the last one is short.
  const uint32_t kImage = 44;
  std::vector<uint8_t> image(kImage, 0x5A);
  // The second field is how long the call took: 1 ms for a write, 3 ms for a read. The decoder
  // counts a pause from a call's end, so the last write, at 100, ends at 101, and the read at 5000
  // follows 4.899 s without a call.
  auto write = [](uint32_t ms, std::vector<uint8_t> bytes) {
    return CaptureRecord{ms, 1, CaptureDriver::Ftdi, 2001, CaptureCall::Write, CaptureResult::Ok,
                         std::move(bytes)};
  };
  auto read = [](uint32_t ms, std::vector<uint8_t> bytes) {
    return CaptureRecord{ms, 3, CaptureDriver::Ftdi, 2001, CaptureCall::Read, CaptureResult::Ok,
                         std::move(bytes)};
  };
  // The adapter puts a text prefix before the notification's raw bytes, so the two are joined in
  // one block.
  auto notification = [](std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = Bytes("BLE_NOTIF:5424,5425:");
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto packet = [](const std::vector<uint8_t>& payload) {
    return vx::adapter::DfuWriteBlock(vx::adapter::DfuCharacteristic::Packet, payload.data(),
                                      payload.size());
  };
  // Three 32-bit sizes, low byte first: softdevice, bootloader, application. The application's
  // starts at offset 8, and 44 fits in its low byte; an image over 255 bytes would need the next
  // bytes set too.
  std::vector<uint8_t> sizes(12, 0);
  sizes[8] = static_cast<uint8_t>(kImage);
  std::string capture = vx::FormatHeader("2027-01-04T08:00:00Z", "vxorial-cli", "2.08");
  // The order matters: a packet carries no mark of its meaning, so the same kind of write is read
  // as sizes after Start DFU and as image data after Receive firmware image.
  for (const CaptureRecord& r : {
           write(0, vx::dfu::StartDfuWrite().Block()),
           write(5, packet(sizes)),
           read(40, notification({0x10, 0x01, 0x01})),
           write(50, vx::dfu::ReceiptRequestWrite(10).Block()),
           write(60, vx::dfu::ReceiveImageWrite().Block()),
           write(70, packet({image.begin(), image.begin() + 20})),
           write(80, packet({image.begin() + 20, image.begin() + 40})),
           // Received 40 bytes so far; then a response in the same read as its send's OK.
           read(90, notification({0x11, 40, 0, 0, 0})),
           write(100, packet({image.begin() + 40, image.end()})),
           read(5000, [&] {
             std::vector<uint8_t> b = Bytes("BLE_NOTIF_SEND_OK\r\n");
             // A response (0x10) to Receive firmware image (0x03) with the status CRC error
             // (0x05).
             const std::vector<uint8_t> n = notification({0x10, 0x03, 0x05});
             b.insert(b.end(), n.begin(), n.end());
             return b;
           }()),
       })
    capture += vx::FormatRecord(r);

  const std::string text = AllText(vx::capture::DecodeCapture(capture));
  // Offsets and percentages add up over the packets and are rounded down: 20 of 44 is 45 %, 40 of
  // 44 is 90 %. The receipt's 40 is a 32-bit count, low byte first.
  for (const char* expected : {
           "→ DFU Start DFU (application)",
           "→ DFU image sizes: softdevice 0, bootloader 0, application 44",
           "← BLE_NOTIF: notification: response to Start DFU, success",
           "→ DFU Packet receipt notification request, every 10 packets",
           "→ DFU Receive firmware image",
           "→ DFU image data at 0, 20 bytes (45 %)",
           "→ DFU image data at 20, 20 bytes (90 %)",
           "notification: packet receipt, 40 bytes received",
           "→ DFU image data at 40, 4 bytes (100 %)",
           "-- 4.899 s without a call --",
           "← BLE_NOTIF_SEND_OK; BLE_NOTIF: notification: response to Receive firmware image, "
           "CRC error",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
}

TEST(CaptureDecoder, DamagedAndUnknownBytesAreShownAndTheRestDecodes) {
  std::vector<uint8_t> badFrame = Bytes("BLE_STR:");
  std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(vx::tag::CmdReadVersion, Bytes("ZARO-2.09"));
  // Inverting the last byte always changes it and leaves the command code and the length as they
  // were, so the answer is still named and sized, with only its checksum wrong.
  frame.back() ^= 0xFF;
  badFrame.insert(badFrame.end(), frame.begin(), frame.end());
  auto rec = [](uint32_t ms, CaptureCall call, std::vector<uint8_t> bytes) {
    return CaptureRecord{ms, 1, CaptureDriver::Vendor, 1001, call, CaptureResult::Ok,
                         std::move(bytes)};
  };
  // Used twice: whole as the first record, and cut to 20 characters at the end of the file.
  const std::string good = vx::FormatRecord(rec(10, CaptureCall::Write, Bytes("BLE_STR_GET")));
  const std::string capture =
      vx::FormatHeader("2027-01-04T08:00:00Z", "vxorial", "2.08") + good +
      vx::FormatRecord(rec(12, CaptureCall::Read, badFrame)) +
      vx::FormatRecord(rec(13, CaptureCall::Read, {0x01, 0x02, 'O', 'K', '\r', '\n'})) +
      vx::FormatRecord(rec(14, CaptureCall::Write, Bytes("HELLO"))) +
      vx::FormatRecord(rec(15, CaptureCall::Write, {0x00, 0x9c})) + "\x17\x80\xff random\n" +
      vx::FormatRecord(rec(16, CaptureCall::Read, Bytes("NO_STR\r\n"))) + good.substr(0, 20);
  const std::vector<DecodedLine> lines = vx::capture::DecodeCapture(capture);
  const std::string text = AllText(lines);
  // Unprintable bytes inside a text are shown escaped and its closing line break is dropped, while
  // a write with no readable text is shown in hex. NO_STR after the damaged line proves that
  // decoding goes on past it.
  for (const char* expected : {
           "→ BLE_STR_GET  (fetch the tag's answer)",
           "tag answer 0xF8 firmware version, 18 bytes, checksum WRONG",
           "← unknown \"\\x01\\x02OK\"",
           "→ HELLO  (a command this program does not send)",
           "→ unknown bytes 009c",
           "line 7 DAMAGED: not a record",
           "← NO_STR",
           "line 9 CUT: the record was cut short",
       })
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // A last line that breaks off counts as cut, not as damaged.
  EXPECT_EQ(lines.back().kind, DecodedKind::Cut);
}

}  // namespace
