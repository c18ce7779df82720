// Which bytes of a read are whole answers of the adapter: each kind it gives, cut ones, and
// several in one read. A read ends at once only on these, so a false "whole" would hand the rest
// of an answer to the next command's read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tag/TagFrame.h"
#include "usb/AnswerWhole.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The tag's answer to the version request as the tag frames it: length 9, code F8, checksum 16
// (the same bytes as the request, whose checksum the tag's documentation gives).
const std::string kVersionFrame = Bytes({0x09, 0, 0, 0, 0, 0, 0, 0xF8, 0x00, 0x16});

std::string SettingsFrame() {
  const std::vector<uint8_t> frame = vx::tag::AnswerFrameBytes(
      vx::tag::CmdReadSettings, std::vector<uint8_t>(vx::tag::kSettingsRecordSize, 0x5A));
  return std::string(frame.begin(), frame.end());
}

const std::string kReceipt = "BLE_NOTIF:5424,5425:" + Bytes({0x11, 0x14, 0x00, 0x00, 0x00});
const std::string kWriteAck = "BLE_NOTIF_SEND_OK\r\n";

TEST(AnswerWhole, TellsWholeAnswersFromCutOnes) {
  const std::string settings = "BLE_STR:" + SettingsFrame();
  std::string corrupt = "BLE_STR:" + kVersionFrame;
  corrupt.back() ^= 0x01;
  std::string longer = "BLE_STR:" + kVersionFrame;
  longer[8] = 0x0A;  // the length field points one past the checksum
  struct Case {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const Case cases[] = {
      {"nothing", "", false},
      // Keyword lines.
      {"a keyword line", "NO_NOTIF\r\n", true},
      {"the adapter's version", "VXDN-4.04\r\n", true},
      {"the scan list", "BLE_SCAN_READ:DADI7;Dfu Targ;\r\n", true},
      {"a line in Windows-1251", "\xC2\xE5\xF0\xF1\xE8\xFF\r\n", true},
      {"a line without its end", "BLE_CONNECTED", false},
      {"a line cut between CR and LF", "BLE_CONNECTED\r", false},
      {"a keyword cut short", "BLE_NOT", false},
      {"a line with a control byte", std::string("NO_STR\0\r\n", 9), false},
      {"a line with a bare CR inside", "NO\rSTR\r\n", false},
      // Tag frames.
      {"a tag frame", "BLE_STR:" + kVersionFrame, true},
      {"a tag frame without its checksum", "BLE_STR:" + kVersionFrame.substr(0, 9), false},
      {"a tag frame with a wrong checksum", corrupt, false},
      {"a tag frame whose length says more", longer, false},
      {"a tag frame cut in its length field", "BLE_STR:" + kVersionFrame.substr(0, 1), false},
      {"the keyword alone", "BLE_STR:", false},
      {"the settings answer", settings, true},
      {"its first USB packet", settings.substr(0, 62), false},
      // DFU notifications.
      {"a packet receipt", kReceipt, true},
      {"a receipt cut short", kReceipt.substr(0, kReceipt.size() - 1), false},
      {"a response", "BLE_NOTIF:5424,5425:" + Bytes({0x10, 0x03, 0x01}), true},
      {"a response cut short", "BLE_NOTIF:5424,5425:" + Bytes({0x10, 0x03}), false},
      {"the image size", "BLE_NOTIF:5424,5425:" + Bytes({0x10, 0x07, 0x01, 0x80, 0, 0, 0}), true},
      {"the image size cut short", "BLE_NOTIF:5424,5425:" + Bytes({0x10, 0x07, 0x01, 0x80}), false},
      {"a refused size request", "BLE_NOTIF:5424,5425:" + Bytes({0x10, 0x07, 0x06}), false},
      {"a notification of another kind", "BLE_NOTIF:5424,5425:" + Bytes({0x42, 0, 0}), false},
      {"a notification cut in its numbers", "BLE_NOTIF:5424,54", false},
      {"a notification without its value", "BLE_NOTIF:5424,5425:", false},
      // Several in one read.
      {"a write acknowledged, then the receipt", kWriteAck + kReceipt, true},
      {"two acknowledgements", kWriteAck + kWriteAck, true},
      {"an acknowledgement and a line begun", kWriteAck + "NO_NO", false},
      {"a receipt and a byte more", kReceipt + Bytes({0x00}), false},
      {"two lines", "NO_STR\r\nBLE_NOT_CONNECT\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        vx::AdapterAnswerWhole({reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()}),
        c.whole);
  }
}

}  // namespace
