#include <gtest/gtest.h>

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

TEST(Commands, PayloadsStartAfterTheKeywordAndStayInsideTheRawCopy) {
  struct Case {
    Keyword keyword;
    uint8_t rawLength;
    size_t offset;
    uint8_t length;
  } cases[] = {
      {KwString, 19, 8, 11},      {KwNotification, 12, 10, 2}, {KwString, 100, 8, 92},
      {KwString, 120, 8, 92},     // only 100 bytes are kept
      {KwString, 4, 8, 92},       // a 260-byte block: its length wrapped
      {KwNotification, 255, 10, 90}, {KwString, 8, 8, 0},
  };
  for (const Case& c : cases) {
    const Payload p = PayloadOf(c.keyword, c.rawLength, 100);
    EXPECT_EQ(p.offset, c.offset) << int(c.rawLength);
    EXPECT_EQ(p.length, c.length) << int(c.rawLength);
  }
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
