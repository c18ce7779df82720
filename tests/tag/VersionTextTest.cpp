// Version texts read by the program and by the virtual tags and adapters from one table: a
// tag's firmware ("ZARO-2.08") and bootloader ("NRFLDR-1.02") as the settings pages read them,
// and an adapter's answer ("VXDN-4.04") as its record reads it. The virtual hardware decides
// what it can do from the same texts, so the two readers must agree on every one.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sim/Version.h"
#include "tag/SettingsRules.h"
#include "usb/Structs.h"

namespace {

using namespace std::string_literals;

struct VersionCase {
  std::string text;
  const char* name;               // the name a tag's reading expects
  std::optional<uint16_t> named;  // major × 100 + minor; nothing: unknown
  uint16_t adapter;               // an adapter record's number, kept to 16 bits; 0: none
};

const VersionCase kVersions[] = {
    {"ZARO-2.08", "ZARO", 208, 208},
    {"ZARO-2.8", "ZARO", 208, 208},
    {"ZARO-2.10", "ZARO", 210, 210},
    // The minor number is a number, not two digits.
    {"ZARO-2.100", "ZARO", 300, 300},
    {"ZARO-2.150", "ZARO", 350, 350},
    {"NRFLDR-1.02", "NRFLDR", 102, 102},
    {"NRFLDR-2.100", "NRFLDR", 300, 300},
    {"VXDN-4.04", "VXDN", 404, 404},
    {"VXDN-4.100", "VXDN", 500, 500},
    {"VXDN-4.04\r\n", "VXDN", 404, 404},
    {"ZARO-2.09b rc", "ZARO", 209, 209},
    // scanf's rules: blanks before either number, and a sign.
    {"ZARO- 2. 05", "ZARO", 205, 205},
    {"ZARO-\t2.08", "ZARO", 208, 208},
    {"ZARO-+2.08", "ZARO", 208, 208},
    {"ZARO-2 .08", "ZARO", std::nullopt, 0},
    // What does not fit is unknown to a tag's reading; an adapter's number wraps.
    {"ZARO-655.35", "ZARO", 65535, 65535},
    {"ZARO-655.36", "ZARO", std::nullopt, 0},
    {"A-700.99", "A", std::nullopt, 4563},
    {"ZARO--1.50", "ZARO", std::nullopt, 65486},
    {"ZARO-4294967298.08", "ZARO", std::nullopt, 208},
    // Texts that do not read as a version.
    {"ZARO-2", "ZARO", std::nullopt, 0},
    {"ZARO-x.y", "ZARO", std::nullopt, 0},
    {"ZARO 2.10", "ZARO", std::nullopt, 0},
    {"zaro-2.08", "ZARO", std::nullopt, 208},
    {"NRFLDR-1.02", "ZARO", std::nullopt, 102},
    {"-4.04", "ZARO", std::nullopt, 0},
    {"", "ZARO", std::nullopt, 0},
    {"Unknown", "ZARO", std::nullopt, 1},
    {"VXDN-4.04\0-9.99"s, "VXDN", 404, 404},
};

TEST(VersionTexts, TheProgramAndTheVirtualHardwareReadThemAlike) {
  for (const VersionCase& c : kVersions) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" as " << c.name);
    EXPECT_EQ(vx::tag::VersionNumber(c.text, c.name), c.named);
    const std::optional<uint32_t> simulated = vxsim::VersionNumber(c.text, c.name);
    EXPECT_EQ(simulated, c.named ? std::optional<uint32_t>(*c.named) : std::nullopt);

    TFirmwareVersion record;
    record.Parse(std::string_view(c.text));
    EXPECT_EQ(record.Number, c.adapter);
    EXPECT_EQ(vxsim::AdapterVersionNumber(c.text), c.adapter);
  }
}

}  // namespace
