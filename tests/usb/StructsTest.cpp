#include <gtest/gtest.h>

#include <string>

#include "usb/Drivers.h"
#include "usb/Structs.h"

namespace {

using namespace std::string_literals;

struct VersionCase {
  std::string before;  // parsed first ("" = fresh record)
  std::string text;
  bool ok;
  std::string name;
  uint16_t number;
  std::string suffix;
  std::string printed;
};

TEST(FirmwareVersion, ParseAndText) {
  const VersionCase cases[] = {
      {"", "VXDN-4.04", true, "VXDN", 404, "", "VXDN-4.4"},
      {"", "VXDN-4.10", true, "VXDN", 410, "", "VXDN-4.10"},
      {"", "BLE_DN-1.02", true, "BLE_DN", 102, "", "BLE_DN-1.2"},
      {"", "VXDN-4.04b", true, "VXDN", 404, "b", "VXDN-4.4b"},
      {"", "VXDN-4.04 rc", true, "VXDN", 404, "rc", "VXDN-4.4rc"},
      {"", "VXDN-4.04\r\n", true, "VXDN", 404, "", "VXDN-4.4"},
      {"", "A-700.99", true, "A", 4563, "", "A-45.63"},               // 70099 kept to 16 bits
      {"", "VXDN- 4.04", true, "VXDN", 404, "4.04", "VXDN-4.44.04"},  // blank stops the skip
      {"", "VXDN-4.04\0-9.99"s, true, "VXDN", 404, "", "VXDN-4.4"},   // ends at the zero byte
      {"", "Unknown", true, "unk", 1, "", "Empty"},
      {"", "Unknown\0junk"s, true, "unk", 1, "", "Empty"},
      {"", "Unknown ", false, "", 0, "", "?????"},
      {"", "VXDN", false, "", 0, "", "?????"},
      {"", "-4.04", false, "", 0, "", "?????"},
      {"", "VXDN-x.y", false, "VXDN", 0, "", "?????"},
      {"", "VXDN-4", false, "VXDN", 0, "", "?????"},
      {"", "", false, "", 0, "", "?????"},
      // Parse overwrites only what it reads.
      {"VXDN-4.04 rc", "Unknown", true, "unk", 1, "rc", "Empty"},
      {"VXDN-4.04 rc", "BLE_DN-5.01", true, "BLE_DN", 501, "rc", "BLE_DN-5.1rc"},
      {"VXDN-4.04 rc", "BLE_DN-x", false, "BLE_DN", 404, "rc", "BLE_DN-4.4rc"},
      {"VXDN-4.04 rc", "VXDN", false, "", 404, "rc", "-4.4rc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("before '" + c.before + "', text '" + c.text + "'");
    TFirmwareVersion v;
    if (!c.before.empty()) {
      ASSERT_TRUE(v.Parse(c.before));
    }
    EXPECT_EQ(v.Parse(std::string_view(c.text)), c.ok);
    EXPECT_EQ(v.Name, c.name);
    EXPECT_EQ(v.Number, c.number);
    EXPECT_EQ(v.Suffix, c.suffix);
    EXPECT_EQ(v.Text(), c.printed);
  }
}

TEST(FirmwareVersion, ResetClearsEverything) {
  TFirmwareVersion v;
  ASSERT_TRUE(v.Parse("VXDN-4.04 rc"));
  v.Reset();
  EXPECT_EQ(v.Name, "");
  EXPECT_EQ(v.Suffix, "");
  EXPECT_EQ(v.Number, 0);
}

TEST(DevEntry, ConstructionSetsIdentityAndLeavesTheRestEmpty) {
  const TDevEntry dev(-17, 0x1234, kVendorDriver);
  EXPECT_EQ(dev.Serial, -17);
  EXPECT_EQ(dev.DriverIndex, 0x1234);
  EXPECT_EQ(dev.VendorDriver, kVendorDriver);
  EXPECT_EQ(dev.Gone, 0);
  EXPECT_EQ(dev.UsbVersion.Text(), "?????");
  EXPECT_EQ(dev.BleVersion.Name, "");
  EXPECT_EQ(dev.Reader, nullptr);
  EXPECT_EQ(dev.FtHandle, nullptr);
  EXPECT_EQ(dev.VxHandle, 0u);
}

TEST(SerialFromText, OnlyWholeDecimalNumbers) {
  const std::pair<std::string, int32_t> cases[] = {
      {"123", 123},
      {"0042", 42},
      {"-5", -5},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", 0},
      {"99999999999999999999", 0},
      {"12a", 0},
      {"A1B2", 0},
      {" 12", 0},
      {"12 ", 0},
      {"", 0},
      {"-", 0},
  };
  for (const auto& [text, serial] : cases) EXPECT_EQ(vx::SerialFromText(text), serial) << text;
}

}  // namespace
