// The scenario file: good and bad lines, the default, the environment, and applying a scenario
// to a bus (the hot-plug path of the shared libraries).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Clock.h"
#include "sim/Scenario.h"

namespace {

using vxsim::AdapterConfig;
using vxsim::Backend;
using vxsim::BleSilence;
using vxsim::Scenario;

AdapterConfig Vendor(const char* serial, std::optional<uint16_t> index = std::nullopt) {
  AdapterConfig a;
  a.port.backend = Backend::Vendor;
  a.port.serial = serial;
  a.port.index = index;
  a.line = 1;
  return a;
}

AdapterConfig Ftdi(const char* serial) {
  AdapterConfig a = Vendor(serial);
  a.port.backend = Backend::Ftdi;
  return a;
}

template <class Change>
AdapterConfig With(AdapterConfig a, Change change) {
  change(a);
  return a;
}

TEST(SimScenarioTest, GoodLines) {
  struct Case {
    const char* line;
    AdapterConfig expected;
  };
  const Case cases[] = {
      {"adapter vx serial=1234", Vendor("1234")},
      {"  adapter\tvx   serial=1234  # a comment", Vendor("1234")},
      {"adapter vx serial=1234 index=3", Vendor("1234", 3)},
      {"adapter ftdi serial=2001", Ftdi("2001")},
      {"adapter ftdi serial=2001 description=Other",
       With(Ftdi("2001"), [](auto& a) { a.port.description = "Other"; })},
      {"adapter ftdi serial=2001 description=\"Polarbeam \"",
       With(Ftdi("2001"), [](auto& a) { a.port.description = "Polarbeam "; })},
      {"adapter ftdi serial=2001 description=\"say \\\"hi\\\" # not a comment\"",
       With(Ftdi("2001"), [](auto& a) { a.port.description = "say \"hi\" # not a comment"; })},
      {"adapter ftdi serial=2001 description=",
       With(Ftdi("2001"), [](auto& a) { a.port.description = ""; })},
      {"adapter vx serial=1 usb=ABCD-1.00 ble=BLE_DN-1.05", With(Vendor("1"),
                                                                 [](auto& a) {
                                                                   a.settings.usbVersion =
                                                                       "ABCD-1.00";
                                                                   a.settings.bleVersion =
                                                                       "BLE_DN-1.05";
                                                                 })},
      {"adapter vx serial=1 silent=yes delay=250 split=4", With(Vendor("1"),
                                                                [](auto& a) {
                                                                  a.settings.silent = true;
                                                                  a.settings.answerDelayMs = 250;
                                                                  a.settings.splitAfter = 4;
                                                                })},
      {"adapter vx serial=1 ble_silent=until_power_cycle",
       With(Vendor("1"), [](auto& a) { a.settings.bleSilence = BleSilence::UntilPowerCycle; })},
      {"adapter vx serial=1 ble_silent=always",
       With(Vendor("1"), [](auto& a) { a.settings.bleSilence = BleSilence::Always; })},
      {"adapter vx serial=1 ble_silent=no plugged=off",
       With(Vendor("1"), [](auto& a) { a.plugged = false; })},
      {"adapter vx serial=1 plugged=on\r", Vendor("1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Scenario s = vxsim::ParseScenario(c.line);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    ASSERT_EQ(s.adapters.size(), 1u);
    EXPECT_EQ(s.adapters[0], c.expected);
  }
}

TEST(SimScenarioTest, BadLinesAreReportedAndSkipped) {
  struct Case {
    const char* line;
    const char* problem;
  };
  const Case cases[] = {
      {"adaptor vx serial=1", "cfg:2: unknown line 'adaptor'"},
      {"tag DADI12", "cfg:2: unknown line 'tag'"},
      {"adapter", "cfg:2: adapter needs a back-end: vx or ftdi"},
      {"adapter usb serial=1", "cfg:2: adapter needs a back-end: vx or ftdi"},
      {"adapter vx", "cfg:2: adapter needs serial="},
      {"adapter vx serial=", "cfg:2: adapter needs serial="},
      {"adapter vx serial=1 colour=red", "cfg:2: unknown key 'colour'"},
      {"adapter vx serial=1 silent", "cfg:2: 'silent' is not key=value"},
      {"adapter vx serial=1 silent=maybe", "cfg:2: silent: 'maybe' is not yes or no"},
      {"adapter vx serial=1 delay=-5", "cfg:2: delay: '-5' is not a number from 0 to 600000"},
      {"adapter vx serial=1 delay=99999999999", "cfg:2: delay: '99999999999' is not a number"},
      {"adapter vx serial=1 split=4097", "cfg:2: split: '4097' is not a number from 0 to 4096"},
      {"adapter vx serial=1 index=65536", "cfg:2: index: '65536' is not a number from 0 to 65535"},
      {"adapter vx serial=1 ble_silent=sometimes",
       "cfg:2: ble_silent: ble_silent is no, until_power_cycle or always"},
      {"adapter vx serial=1 description=X", "cfg:2: description does not apply to a vx adapter"},
      {"adapter ftdi serial=1 index=2", "cfg:2: index does not apply to a ftdi adapter"},
      {"adapter vx serial=1 serial=2", "cfg:2: serial given twice"},
      {"adapter vx serial=\"1", "cfg:2: unterminated quote"},
      {"adapter ftdi serial=1234567890123456", "cfg:2: serial longer than 15 characters"},
      {"adapter vx serial=123456789012345678901", "cfg:2: serial longer than 20 characters"},
      {"adapter ftdi serial=1 description=\"a\tb\"", "cfg:2: description: control characters"},
      {"adapter vx serial=100", "cfg:2: serial 100 already described on line 1"},
      {"adapter vx serial=200 index=5", "cfg:2: index 5 already used on line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A good line before the bad one and after it: both survive.
    const std::string text =
        std::string("adapter vx serial=100 index=5\n") + c.line + "\nadapter ftdi serial=300\n";
    const Scenario s = vxsim::ParseScenario(text, "cfg");
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0].rfind(c.problem, 0), 0u) << s.problems[0];
    ASSERT_EQ(s.adapters.size(), 2u);
    EXPECT_EQ(s.adapters[0].port.serial, "100");
    EXPECT_EQ(s.adapters[1].port.serial, "300");
    EXPECT_EQ(s.adapters[1].line, 3);
  }
}

TEST(SimScenarioTest, OddTextNeverBreaksTheParser) {
  const std::string texts[] = {
      "",
      "\n\n\r\n",
      "# only a comment",
      std::string("adapter vx serial=1\0 usb=x", 27),
      std::string(5000, '"'),
      "adapter vx serial=1 usb=\"\\",
      "adapter vx serial=1 =x",
      "=",
      std::string("\xFF\xFE adapter", 10),
  };
  for (const auto& text : texts) {
    const Scenario s = vxsim::ParseScenario(text);
    EXPECT_LE(s.adapters.size(), 1u);
  }
}

class SimEnvironmentTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv(vxsim::kConfigVariable);
    if (!file.empty()) std::remove(file.c_str());
  }
  std::string file;
};

TEST_F(SimEnvironmentTest, ScenarioComesFromTheNamedFileOrTheDefault) {
  const Scenario builtIn = vxsim::DefaultScenario();
  ASSERT_EQ(builtIn.adapters.size(), 1u);
  EXPECT_EQ(builtIn.adapters[0].port, (vxsim::UsbPort{Backend::Vendor, "1001", "Polarbeam", 0}));
  EXPECT_EQ(builtIn.adapters[0].settings, vxsim::AdapterSettings{});
  EXPECT_TRUE(builtIn.adapters[0].plugged);

  unsetenv(vxsim::kConfigVariable);
  EXPECT_EQ(vxsim::ScenarioFromEnvironment().adapters, builtIn.adapters);
  setenv(vxsim::kConfigVariable, "", 1);
  EXPECT_EQ(vxsim::ScenarioFromEnvironment().adapters, builtIn.adapters);

  file = ::testing::TempDir() + "vxsim-scenario-test.cfg";
  setenv(vxsim::kConfigVariable, file.c_str(), 1);
  std::remove(file.c_str());
  Scenario missing = vxsim::ScenarioFromEnvironment();
  EXPECT_EQ(missing.adapters, builtIn.adapters);
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_NE(missing.problems[0].find("cannot be read"), std::string::npos);

  std::ofstream(file) << "adapter ftdi serial=7\nadapter ftdi\n";
  std::string path;
  Scenario read = vxsim::ScenarioFromEnvironment(&path);
  EXPECT_EQ(path, file);
  ASSERT_EQ(read.adapters.size(), 1u);
  EXPECT_EQ(read.adapters[0].port.serial, "7");
  EXPECT_EQ(read.problems, std::vector<std::string>{file + ":2: adapter needs serial="});
}

TEST(SimScenarioTest, ApplyingAScenarioPlugsAndUnplugsButKeepsWhatAdaptersKnow) {
  vx::VirtualClock clock;
  vxsim::VirtualBus bus(clock);
  vxsim::ApplyScenario(bus, vxsim::ParseScenario("adapter vx serial=1 usb=VXDN-1.00\n"
                                                 "adapter ftdi serial=2 plugged=no\n"
                                                 "adapter ftdi serial=3\n"));
  auto one = bus.Find(Backend::Vendor, "1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Settings().usbVersion, "VXDN-1.00");
  EXPECT_TRUE(bus.IsPlugged(Backend::Vendor, "1"));
  EXPECT_FALSE(bus.IsPlugged(Backend::Ftdi, "2"));
  EXPECT_TRUE(bus.IsPlugged(Backend::Ftdi, "3"));
  one->Update([](vxsim::AdapterSettings& s) { s.silent = true; });

  // Second reading: 1 unplugged (its other keys are not re-applied), 2 plugged, 3 gone from the
  // file, 4 new. Only the FTDI side is served here, so the vx adapter stays as it is.
  const Scenario next = vxsim::ParseScenario(
      "adapter vx serial=1 usb=VXDN-2.00 plugged=no\n"
      "adapter ftdi serial=2\n"
      "adapter ftdi serial=4 split=3\n");
  vxsim::ApplyScenario(bus, next, Backend::Ftdi);
  EXPECT_TRUE(bus.IsPlugged(Backend::Vendor, "1"));
  EXPECT_TRUE(bus.IsPlugged(Backend::Ftdi, "2"));
  EXPECT_FALSE(bus.IsPlugged(Backend::Ftdi, "3"));
  EXPECT_TRUE(bus.IsPlugged(Backend::Ftdi, "4"));
  EXPECT_EQ(bus.Find(Backend::Ftdi, "4")->Settings().splitAfter, 3u);

  vxsim::ApplyScenario(bus, next);
  EXPECT_FALSE(bus.IsPlugged(Backend::Vendor, "1"));
  EXPECT_EQ(one->Settings().usbVersion, "VXDN-1.00");
  EXPECT_TRUE(one->Settings().silent);
}

}  // namespace
