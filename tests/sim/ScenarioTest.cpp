// The scenario file: good and bad lines, the default, the environment, and applying a scenario
// to a bus (the hot-plug path of the shared libraries).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <tuple>

#include "Clock.h"
#include "sim/Radio.h"
#include "sim/Scenario.h"
#include "sim/TagDevice.h"

namespace {

using vxsim::AdapterConfig;
using vxsim::Backend;
using vxsim::BleSilence;
using vxsim::DadiTagConfig;
using vxsim::Scenario;
using vxsim::TagConfig;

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
      {"adapter vx serial=1 power_off_ms=10 power_on_ms=900 scan_ms=0 connect_ms=40 "
       "disconnect_ms=600000 power_ack=yes",
       With(Vendor("1"), [](auto& a) { a.settings.module = {10, 900, 0, 40, 600000, true}; })},
      {"adapter ftdi serial=2001 latency=2",
       With(Ftdi("2001"), [](auto& a) { a.settings.latencyMs = 2; })},
      // The module's turn-around and the USB round trip; 0 is a value of its own, not "unset".
      {"adapter vx serial=1 relay_ms=0 turnaround_ms=0", With(Vendor("1"),
                                                              [](auto& a) {
                                                                a.settings.module.relayMs = 0;
                                                                a.settings.usbTurnaroundMs = 0;
                                                              })},
      {"adapter ftdi serial=2001 turnaround_ms=5",
       With(Ftdi("2001"), [](auto& a) { a.settings.usbTurnaroundMs = 5; })},
      {"adapter ftdi serial=2001 held=yes",
       With(Ftdi("2001"), [](auto& a) { a.port.heldElsewhere = true; })},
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
      {"tag adapter=100 DADI12", "cfg:2: 'DADI12' is not key=value"},
      {"tag number=1", "cfg:2: tag needs adapter="},
      {"tag adapter=100", "cfg:2: tag needs number="},
      {"tag adapter=300 number=1", "cfg:2: no adapter with serial 300 described above"},
      {"tag adapter=100 number=x", "cfg:2: number: 'x' is not a number from 0 to 2147483647"},
      {"tag adapter=100 number=1 number=2", "cfg:2: number given twice"},
      {"tag adapter=100 number=1 colour=red", "cfg:2: unknown key 'colour'"},
      {"tag adapter=100 number=1 range=near", "cfg:2: range: range is in or out"},
      {"tag adapter=100 number=1 angle=32768",
       "cfg:2: angle: '32768' is not a number from -32768 to 32767"},
      {"tag adapter=100 number=1 temperature=256",
       "cfg:2: temperature: '256' is not a number from 0 to 255"},
      {"tag adapter=100 number=1 drop=some", "cfg:2: drop: drop is a number of answers or all"},
      {"tag adapter=100 number=1 out1=1",
       "cfg:2: out1: no longer set here: the outputs follow the thresholds"},
      {"tag adapter=100 number=1 out2=0",
       "cfg:2: out2: no longer set here: the outputs follow the thresholds"},
      {"tag adapter=100 number=1 position=x", "cfg:2: position: position is X, Y, Z, -X, -Y or -Z"},
      {"tag adapter=100 number=1 angle_max=40000",
       "cfg:2: angle_max: '40000' is not a number from -32768 to 32767"},
      {"tag adapter=100 number=1 angle_rate=100001",
       "cfg:2: angle_rate: '100001' is not a number from 0 to 100000"},
      {"tag adapter=100 number=1 keep_settings=maybe",
       "cfg:2: keep_settings: 'maybe' is not yes or no"},
      {"tag adapter=100 number=1 power_cycles=-1",
       "cfg:2: power_cycles: '-1' is not a number from 0 to 4294967295"},
      {"tag adapter=100 number=1 connect=later",
       "cfg:2: connect: connect is ok, refuse, srvc_disc, char_disc or desc_disc"},
      {"tag adapter=100 number=1 found_after=600001",
       "cfg:2: found_after: '600001' is not a number from 0 to 600000"},
      {"tag adapter=100 number=1 "
       "firmware=ZARO-2.08-012345678901234567890123456789012345678901234567890",
       "cfg:2: firmware: longer than 60 characters"},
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
      {"adapter vx serial=1 latency=16", "cfg:2: latency does not apply to a vx adapter"},
      {"adapter vx serial=1 held=yes", "cfg:2: held does not apply to a vx adapter"},
      {"adapter ftdi serial=1 latency=0", "cfg:2: latency: latency is 1 to 255 ms"},
      {"adapter ftdi serial=1 latency=256", "cfg:2: latency: '256' is not a number from 0 to 255"},
      {"adapter vx serial=1 power_on_ms=600001",
       "cfg:2: power_on_ms: '600001' is not a number from 0 to 600000"},
      {"adapter vx serial=1 power_ack=sometimes", "cfg:2: power_ack: 'sometimes' is not yes or no"},
      {"adapter vx serial=1 turnaround_ms=x",
       "cfg:2: turnaround_ms: 'x' is not a number from 0 to 600000"},
      {"adapter vx serial=1 relay_ms=600001",
       "cfg:2: relay_ms: '600001' is not a number from 0 to 600000"},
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

TEST(SimScenarioTest, TagLines) {
  auto tag = [](const char* adapter, uint32_t number, int line, auto change) {
    TagConfig t{adapter, {}, line};
    t.tag.number = number;
    change(t.tag);
    return t;
  };
  auto same = [](DadiTagConfig&) {};
  struct Case {
    const char* line;
    TagConfig expected;
  };
  const Case cases[] = {
      {"tag adapter=1001 number=42", tag("1001", 42, 2, same)},
      {"tag adapter=1001 number=42 firmware=ZARO-2.08 loader=NRFLDR-1.02 found_after=1500 "
       "connect_delay=1000 answer_delay=50 voltage=305 range=in",
       tag("1001", 42, 2, same)},
      {"tag adapter=1001 number=0 firmware=\"ZARO 2.10\" loader=NRFLDR-1.03 found_after=0 "
       "connect_delay=20 answer_delay=5 voltage=1200 range=out",
       tag("1001", 0, 2,
           [](DadiTagConfig& c) {
             c.firmware = "ZARO 2.10";
             c.loader = "NRFLDR-1.03";
             c.foundAfterMs = 0;
             c.connectDelayMs = 20;
             c.answerDelayMs = 5;
             c.voltage = 1200;
             c.inRange = false;
           })},
      {"tag adapter=1001 number=2147483647 temperature=255 angle=-32768 motion=yes",
       tag("1001", 2147483647, 2,
           [](DadiTagConfig& c) {
             c.live.temperature = 255;
             c.live.angle = -32768;
             c.live.motion = true;
           })},
      {"tag adapter=1001 number=3 angle_min=-90 angle_max=32767 angle_rate=100000 position=-Y",
       tag("1001", 3, 2,
           [](DadiTagConfig& c) {
             c.live.angleMin = -90;
             c.live.angleMax = 32767;
             c.live.angleRate = 100000;
             c.live.position = vxsim::Axis::MinusY;
           })},
      {"tag adapter=1001 number=3 position=Z keep_settings=yes power_cycles=4294967295",
       tag("1001", 3, 2,
           [](DadiTagConfig& c) {
             c.live.position = vxsim::Axis::Z;
             c.keepSettings = true;
             c.powerCycles = 4294967295u;
           })},
      {"tag adapter=1001 number=5 drop=all late=300 corrupt=yes leave_after=3 connect=srvc_disc "
       "fail_nfc=yes fail_still=on fail_moving=1",
       tag("1001", 5, 2,
           [](DadiTagConfig& c) {
             c.faults = {vxsim::kEveryAnswer,
                         300,
                         true,
                         3,
                         vxsim::ConnectOutcome::ServiceDiscovery,
                         true,
                         true,
                         true};
           })},
      {"tag adapter=1001 number=5 drop=2 connect=refuse", tag("1001", 5, 2,
                                                              [](DadiTagConfig& c) {
                                                                c.faults.dropAnswers = 2;
                                                                c.faults.connect =
                                                                    vxsim::ConnectOutcome::Refused;
                                                              })},
      {"tag adapter=1001 number=5 connect=char_disc",
       tag("1001", 5, 2,
           [](DadiTagConfig& c) {
             c.faults.connect = vxsim::ConnectOutcome::CharacteristicDiscovery;
           })},
      {"tag adapter=1001 number=5 connect=desc_disc",
       tag("1001", 5, 2,
           [](DadiTagConfig& c) {
             c.faults.connect = vxsim::ConnectOutcome::DescriptorDiscovery;
           })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Scenario s =
        vxsim::ParseScenario(std::string("adapter vx serial=1001\n") + c.line +
                             "\nadapter ftdi serial=2001\ntag adapter=2001 number=1\n");
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    ASSERT_EQ(s.tags.size(), 2u);
    EXPECT_EQ(s.tags[0], c.expected);
  }

  // A number once per adapter serial, whichever the back-end.
  const Scenario twice = vxsim::ParseScenario(
      "adapter vx serial=1\nadapter ftdi serial=1\nadapter vx serial=2\n"
      "tag adapter=1 number=42\ntag adapter=2 number=42\ntag adapter=1 number=42\n",
      "cfg");
  EXPECT_EQ(twice.problems,
            std::vector<std::string>{"cfg:6: DADI42 already behind adapter 1 on line 4"});
  EXPECT_EQ(twice.tags.size(), 2u);

  const Scenario builtIn = vxsim::DefaultScenario();
  ASSERT_EQ(builtIn.tags.size(), 2u);
  EXPECT_EQ(builtIn.tags[0], tag("1001", 42, 0, same));
  EXPECT_EQ(builtIn.tags[1], tag("1001", 7, 0, same));
}

// The keys of a tag line that describe its bootloader, good and bad, and what the bootloader face
// takes from the rest of the line.
TEST(SimScenarioTest, BootloaderKeysOfTagLines) {
  using vxsim::BootloaderConfig;
  struct Good {
    const char* keys;
    void (*change)(BootloaderConfig&);
  };
  const Good good[] = {
      {"erased=yes", [](BootloaderConfig& c) { c.applicationValid = false; }},
      {"erased=no erase_ms=5000 reboot_ms=0 max_image=1048576 softdevice=0x0064",
       [](BootloaderConfig& c) {
         c.eraseMs = 5000;
         c.rebootMs = 0;
         c.maxImageSize = 1048576;
         c.softdevice = 0x64;
       }},
      {"softdevice=129", [](BootloaderConfig& c) { c.softdevice = 0x81; }},
      {"dfu_fault=corrupt:17", [](BootloaderConfig& c) { c.faults.corruptPacket = 17; }},
      {"dfu_fault=silent:0x11,drop:2,lose_receipt:3,validate:5,leave_after:100,late:250",
       [](BootloaderConfig& c) { c.faults = {0x11, 2, 3, 5, std::nullopt, 100, 250, std::nullopt, std::nullopt}; }},
      // Connection intervals in milliseconds, kept in BLE's 1.25 ms units.
      {"conn_interval=22.5 conn_slip=0",
       [](BootloaderConfig& c) {
         c.connIntervalUnits = 18;
         c.slipPercent = 0;
       }},
      {"conn_interval=7.5", [](BootloaderConfig& c) { c.connIntervalUnits = 6; }},
      {"conn_interval=8.75 conn_slip=100",
       [](BootloaderConfig& c) {
         c.connIntervalUnits = 7;
         c.slipPercent = 100;
       }},
      {"conn_interval=30", [](BootloaderConfig& c) { c.connIntervalUnits = 24; }},
      {"conn_interval=4000", [](BootloaderConfig& c) { c.connIntervalUnits = 3200; }},
      {"conn_interval=0", [](BootloaderConfig& c) { c.connIntervalUnits = 0; }},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.keys);
    const Scenario s = vxsim::ParseScenario(
        std::string("adapter vx serial=1001\ntag adapter=1001 number=5 ") + g.keys + "\n");
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    ASSERT_EQ(s.tags.size(), 1u);
    BootloaderConfig expected;
    g.change(expected);
    EXPECT_EQ(s.tags[0].bootloader, expected);
    EXPECT_EQ(s.tags[0].tag, [] {
      DadiTagConfig c;
      c.number = 5;
      return c;
    }());
  }

  const std::pair<const char*, const char*> bad[] = {
      {"erased=maybe", "cfg:2: erased: 'maybe' is not yes or no"},
      {"erase_ms=600001", "cfg:2: erase_ms: '600001' is not a number from 0 to 600000"},
      {"max_image=1048577", "cfg:2: max_image: '1048577' is not a number from 0 to 1048576"},
      {"softdevice=0x10000", "cfg:2: softdevice: '0x10000' is not a number from 0 to 65535"},
      {"softdevice=0xZ1", "cfg:2: softdevice: '0xZ1' is not a number from 0 to 65535"},
      {"softdevice=0x", "cfg:2: softdevice: '0x' is not a number from 0 to 65535"},
      {"dfu_fault=corrupt", "cfg:2: dfu_fault: 'corrupt' is not one of silent:, drop:"},
      {"dfu_fault=melt:1", "cfg:2: dfu_fault: 'melt:1' is not one of silent:, drop:"},
      {"dfu_fault=late:1,,drop:1", "cfg:2: dfu_fault: '' is not one of silent:, drop:"},
      {"dfu_fault=late:1,late:2", "cfg:2: dfu_fault: late given twice"},
      {"dfu_fault=validate:256", "cfg:2: dfu_fault: validate: '256' is not a number from 0 to 255"},
      {"dfu_fault=", "cfg:2: dfu_fault: no fault named"},
      {"erased=yes erased=no", "cfg:2: erased given twice"},
      {"conn_interval=22.4", "cfg:2: conn_interval: '22.4' is not 0 or 7.5 to 4000 ms"},
      {"conn_interval=5", "cfg:2: conn_interval: '5' is not 0 or 7.5 to 4000 ms"},
      {"conn_interval=4001.25", "cfg:2: conn_interval: '4001.25' is not 0 or 7.5 to 4000 ms"},
      {"conn_interval=22.", "cfg:2: conn_interval: '22.' is not 0 or 7.5 to 4000 ms"},
      {"conn_interval=.5", "cfg:2: conn_interval: '.5' is not 0 or 7.5 to 4000 ms"},
      {"conn_interval=8.750", "cfg:2: conn_interval: '8.750' is not 0 or 7.5 to 4000 ms"},
      {"conn_slip=101", "cfg:2: conn_slip: '101' is not a number from 0 to 100"},
  };
  for (const auto& [keys, problem] : bad) {
    SCOPED_TRACE(keys);
    const Scenario s = vxsim::ParseScenario(
        std::string("adapter vx serial=1001\ntag adapter=1001 number=5 ") + keys + "\n", "cfg");
    ASSERT_EQ(s.problems.size(), 1u);
    EXPECT_EQ(s.problems[0].rfind(problem, 0), 0u) << s.problems[0];
    EXPECT_TRUE(s.tags.empty());
  }

  // The bootloader is heard like the running firmware of its line.
  vx::VirtualClock clock;
  vxsim::VirtualBus bus(clock);
  vxsim::ApplyScenario(
      bus, vxsim::ParseScenario("adapter vx serial=1\n"
                                "tag adapter=1 number=5 erased=yes erase_ms=700 found_after=300 "
                                "connect_delay=20 range=out\n"));
  const auto device = vxsim::TagDevice::Find(*bus.Find(Backend::Vendor, "1"), 5);
  ASSERT_TRUE(device);
  const BootloaderConfig loader = device->Bootloader()->Config();
  EXPECT_EQ(loader.eraseMs, 700u);
  EXPECT_EQ(loader.slipSeed, 5u);  // each tag slips its own way, the same every run
  EXPECT_EQ(loader.foundAfterMs, 300u);
  EXPECT_EQ(loader.connectDelayMs, 20u);
  EXPECT_FALSE(loader.inRange);
  EXPECT_TRUE(device->Erased());
  device->SetInRange(true);
  EXPECT_EQ(device->Face(static_cast<uint32_t>(clock.Now())), vxsim::TagFace::Bootloader);
}

// The demo's file reads without a problem: tags of three firmware generations for the settings,
// tags for a one-pass and a two-pass update, and an erased tag behind a second adapter.
TEST(SimScenarioTest, DemoScenarioReadsCleanly) {
  const auto demo = vxsim::ReadScenarioFile(VXSIM_DEMO_SCENARIO);
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->problems, std::vector<std::string>{});
  // One adapter of each back-end plugged in, with the default timing; the recovery adapter not.
  ASSERT_EQ(demo->adapters.size(), 3u);
  const std::tuple<std::string, Backend, bool> adapters[] = {{"1001", Backend::Vendor, true},
                                                             {"2001", Backend::Ftdi, true},
                                                             {"1002", Backend::Vendor, false}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& a = demo->adapters[i];
    EXPECT_EQ(std::make_tuple(a.port.serial, a.port.backend, a.plugged), adapters[i]);
    EXPECT_EQ(a.settings.module, vxsim::ModuleTiming());
    EXPECT_EQ(a.settings.latencyMs, vxsim::kFtdiDefaultLatencyMs);
  }
  std::vector<std::tuple<std::string, uint32_t, std::string, std::string, bool>> tags;
  for (const TagConfig& t : demo->tags)
    tags.emplace_back(t.adapter, t.tag.number, t.tag.firmware, t.tag.loader,
                      !t.bootloader.applicationValid);
  EXPECT_EQ(tags, (std::vector<std::tuple<std::string, uint32_t, std::string, std::string, bool>>{
                      {"1001", 42, "ZARO-2.09", "NRFLDR-1.02", false},
                      {"1001", 7, "ZARO-2.05", "NRFLDR-1.02", false},
                      {"1001", 13, "ZARO-2.00", "NRFLDR-1.02", false},
                      {"1001", 21, "ZARO-2.09", "NRFLDR-2.01", false},
                      {"1001", 20, "ZARO-2.08", "NRFLDR-2.00", false},
                      {"2001", 31, "ZARO-2.09", "NRFLDR-1.02", false},
                      {"2001", 32, "ZARO-2.08", "NRFLDR-1.02", false},
                      {"1002", 5, "ZARO-2.08", "NRFLDR-2.00", true}}));
}

// Odd text gives no adapter and the problem it is, never a crash or a half-read adapter.
TEST(SimScenarioTest, OddTextNeverBreaksTheParser) {
  struct Case {
    std::string text;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"", {}},
      {"\n\n\r\n", {}},
      {"# only a comment", {}},
      {std::string("adapter vx serial=1\0 usb=x", 27),
       {"config:1: serial: control characters in a text"}},
      {std::string(5000, '"'), {"config:1: unknown line ''"}},  // every quote closed: one empty word
      {"adapter vx serial=1 usb=\"\\", {"config:1: unterminated quote"}},
      {"adapter vx serial=1 =x", {"config:1: unknown key ''"}},
      {"=", {"config:1: unknown line '='"}},
      {std::string("\xFF\xFE adapter", 10), {"config:1: unknown line '\xFF\xFE'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    const Scenario s = vxsim::ParseScenario(c.text);
    EXPECT_TRUE(s.adapters.empty());
    EXPECT_TRUE(s.tags.empty());
    EXPECT_EQ(s.problems, c.problems);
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

// What an adapter answers to a text command or a binary block, straight on the adapter: all of
// it, however late it comes (the module's own time, an FTDI chip's latency timer).
std::string Answer(vx::VirtualClock& clock, vxsim::VirtualAdapter& adapter,
                   std::string_view message) {
  adapter.HostWrite({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  std::string out;
  while (const std::optional<uint32_t> ms = adapter.MsUntilReadable()) {
    clock.Sleep(*ms);
    std::string part(4096, '\0');
    part.resize(adapter.HostRead(reinterpret_cast<uint8_t*>(part.data()), part.size()));
    out += part;
  }
  return out;
}

TEST(SimScenarioTest, NewAdaptersComeWithTheRadioAndTheirTags) {
  vx::VirtualClock clock;
  vxsim::VirtualBus bus(clock);
  vxsim::ApplyScenario(bus, vxsim::ParseScenario("adapter vx serial=1\n"
                                                 "adapter ftdi serial=1 plugged=no\n"
                                                 "adapter vx serial=2\n"
                                                 "tag adapter=1 number=42 voltage=400\n"
                                                 "tag adapter=1 number=7 found_after=0\n"));
  const std::string target = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                             "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                             std::string(4, '\0') + ";";
  const std::pair<Backend, const char*> adapters[] = {
      {Backend::Vendor, "1"}, {Backend::Ftdi, "1"}, {Backend::Vendor, "2"}};
  for (const auto& [backend, serial] : adapters) {
    auto adapter = bus.Find(backend, serial);
    ASSERT_TRUE(adapter);
    Answer(clock, *adapter, target);
    EXPECT_EQ(Answer(clock, *adapter, "BLE_SCAN_F:DADI"), vxsim::kScanStartedAnswer);
  }
  clock.Sleep(1500);
  for (const auto& [backend, serial] : adapters)
    EXPECT_EQ(
        Answer(clock, *bus.Find(backend, serial), "BLE_SCAN_READ"),
        std::string(serial) == "1" ? "BLE_SCAN_READ:DADI7;DADI42;\r\n" : "BLE_SCAN_READ:\r\n");
}

}  // namespace
