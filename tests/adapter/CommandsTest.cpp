#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "adapter/Commands.h"

using namespace vx::adapter;

namespace {

TEST(Commands, TextCommandsAreExactlyTheirCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {kReadVersion, "FL_READ_VERSION$"},  {kReadBleVersion, "READ_BLE_VERSION"},
      {kPowerOff, "BLE_PWR_OFF"},          {kPowerOn, "BLE_PWR_ON"},
      {kScanTags, "BLE_SCAN_F:DADI"},      {kScanBootloaders, "BLE_SCAN_F:Dfu"},
      {kScanRead, "BLE_SCAN_READ"},        {kConnectionStatus, "BLE_GET_CONN_STATUS"},
      {kDisconnect, "DISCONNECT"},         {kStringGet, "BLE_STR_GET"},
      {kNotificationGet, "BLE_NOTIF_GET"}};
  for (auto [command, text] : cases) EXPECT_STREQ(command, text);
  EXPECT_EQ(ConnectCommand("DADI42"), "BLE_CONNECT:DADI42;");
  EXPECT_EQ(ConnectCommand("DADI123").size(), 20u);
  EXPECT_EQ(ConnectCommand("DfuTarg"), "BLE_CONNECT:DfuTarg;");
}

TEST(Commands, TheTargetUuidBlockIs38BytesEndingInASemicolon) {
  const std::vector<uint8_t> block = TargetUuidBlock();
  ASSERT_EQ(block.size(), 38u);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 20), "BLE_SET_TARGET_UUID_");
  EXPECT_EQ(block[20], 0x02);
  const std::vector<uint8_t> uuid(block.begin() + 21, block.begin() + 37);
  EXPECT_EQ(uuid, (std::vector<uint8_t>{0x23, 0xD1, 0xBC, 0xEA, 0x5F, 0x78, 0x23, 0x15, 0xDE, 0xEF,
                                        0x12, 0x12, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(block[37], 0x3B);
}

TEST(Commands, DfuWritesAreThePrefixAndThePayloadOnly) {
  const uint8_t start[2] = {0x01, 0x04};
  const std::vector<uint8_t> cp = DfuWriteBlock(DfuCharacteristic::ControlPoint, start, 2);
  ASSERT_EQ(cp.size(), 27u);
  EXPECT_EQ(std::string(cp.begin(), cp.begin() + 25), "BLE_NOTIF_SEND_5424,5425:");
  EXPECT_EQ(cp[25], 0x01);
  EXPECT_EQ(cp[26], 0x04);
  const std::vector<uint8_t> packet(20, 0xAB);
  const std::vector<uint8_t> pk = DfuWriteBlock(DfuCharacteristic::Packet, packet.data(), 20);
  ASSERT_EQ(pk.size(), 45u);
  EXPECT_EQ(std::string(pk.begin(), pk.begin() + 25), "BLE_NOTIF_SEND_5424,5426:");
}

TEST(Commands, KeywordsAreFoundAnywhereInDispatchOrder) {
  EXPECT_EQ(kKeywords.size(), 16u);
  EXPECT_EQ(kKeywords[KwString], "BLE_STR:");
  EXPECT_EQ(FindKeywords("NO_STR\r\nBLE_NOT_CONNECT"),
            (std::vector<Keyword>{KwNotConnected, KwNoString}));
  EXPECT_EQ(FindKeywords("BLE_STR:....BLE_CONNECTED"),
            (std::vector<Keyword>{KwConnected, KwString}));
  EXPECT_EQ(FindKeywords("BLE_DISCONNECTED"), std::vector<Keyword>{KwDisconnected});
  EXPECT_EQ(FindKeywords("BLE_NOTIF_SEND_OK"), std::vector<Keyword>{KwNotificationSent});
  EXPECT_EQ(FindKeywords("BLE_DISCONNECT_ERROR"), std::vector<Keyword>{KwDisconnectError});
  EXPECT_TRUE(FindKeywords("ble_str: no_str").empty());  // case matters
}

std::string Repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(Commands, PayloadsStartWhereTheKeywordStandsAndStayInsideTheBlock) {
  const std::string noStr12 = Repeat("NO_STR\r\n", 12);  // 96 bytes of other answers
  struct Case {
    const char* name;
    Keyword keyword;
    std::string block;
    std::optional<Payload> payload;
  } cases[] = {
      {"a tag answer", KwString, "BLE_STR:" + std::string(11, 'a'), Payload{8, 11}},
      {"a notification", KwNotification, "BLE_NOTIF:\x10\x01", Payload{10, 2}},
      {"the keyword alone", KwString, "BLE_STR:", Payload{8, 0}},
      {"a long answer", KwString, "BLE_STR:" + std::string(112, 'x'), Payload{8, 112}},
      // Never more than a tag frame or an 8-bit count can hold.
      {"longer than a frame", KwString, "BLE_STR:" + std::string(292, 'w'), Payload{8, 255}},
      {"another answer first", KwNotification,
       "BLE_NOTIF_SEND_OK\r\nBLE_NOTIF:" + std::string(3, 'n'), Payload{29, 3}},
      {"the keyword at byte 90", KwString,
       Repeat("NO_STR\r\n", 11) + "xx" + "BLE_STR:" + std::string(68, 'f'), Payload{98, 68}},
      // The keyword starts past byte 100: a dozen "NO_STR" lines and a settings frame.
      {"the keyword at byte 104", KwString,
       noStr12 + "NO_STR\r\n" + "BLE_STR:" + std::string(68, 'f'), Payload{112, 68}},
      {"behind a dozen NO_STR", KwString, noStr12 + "BLE_STR:" + std::string(68, 'f'),
       Payload{104, 68}},
      {"the first of two", KwString, "BLE_STR:ab\r\nBLE_STR:cd", Payload{8, 14}},
      {"no keyword", KwString, noStr12, std::nullopt},
      {"a keyword cut off at the end", KwNotification, "NO_STR\r\nBLE_NOTIF", std::nullopt},
      {"nothing", KwString, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* block = reinterpret_cast<const uint8_t*>(c.block.data());
    const std::optional<Payload> p = PayloadOf(c.keyword, block, c.block.size());
    ASSERT_EQ(p.has_value(), c.payload.has_value());
    if (!p) continue;
    EXPECT_EQ(p->offset, c.payload->offset);
    EXPECT_EQ(p->length, c.payload->length);
    EXPECT_LE(p->offset + p->length, c.block.size());
  }
  EXPECT_FALSE(PayloadOf(KwString, nullptr, 0));
}

TEST(Commands, ScanListsYieldTagNamesInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {
      {"BLE_SCAN_READ:DADI12;DADI0007;", {"DADI12", "DADI7"}},
      {"BLE_SCAN_READ:", {}},
      {"BLE_SCAN_READ:DADI;DADIx;DADI5", {"DADI5"}},
      {"DADIDADI5", {"DADI5"}},
      {"BLE_SCAN_READ:Dfu Targ;", {}},
      {"DADI 42 DADI-3", {"DADI42", "DADI-3"}},
      {"123", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ScannedTagNames(c.text), c.names) << c.text;
}

}  // namespace
