// The adapter's radio with tags behind it, end to end through the program's driver back-ends on
// a virtual clock: the scan preparation, the scan list, connecting, and tag frames both ways.
// Requests are written out byte for byte and answers checked with the program's own frame
// validation, so a checksum fault on either side shows.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/TagFrame.h"

namespace {

using simtest::Backend;
using vxsim::ConnectOutcome;
using vxsim::DadiTag;
using vxsim::DadiTagConfig;
using vxsim::TagReply;

const std::string kTarget = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                            "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                            std::string(4, '\0') + ";";

// A short request block as the program sends it: the frame with its checksum and a trailing zero.
std::string ShortRequest(uint8_t code, uint8_t checksum) {
  const char frame[] = {
      9, 0, 0, 0, 0, 0, 0, static_cast<char>(code), 0, static_cast<char>(checksum), 0};
  return "BLE_STR_SEND:" + std::string(frame, sizeof frame);
}

// The checksums of the nine short requests, as the frame documentation lists them.
const std::pair<uint8_t, uint8_t> kShortRequests[] = {
    {0xF8, 0x16}, {0xFB, 0x43}, {0xFE, 0xBC}, {0x64, 0x98}, {0x65, 0x5C},
    {0x66, 0x09}, {0x67, 0xCD}, {0x68, 0xD5}, {0x69, 0x11},
};

std::string Request(uint8_t code) {
  for (const auto& [c, checksum] : kShortRequests)
    if (c == code) return ShortRequest(c, checksum);
  ADD_FAILURE() << "no short request " << int(code);
  return {};
}

std::string Chars(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The payload of a "BLE_STR:" answer carrying a valid frame of `code` and nothing after it;
// nothing otherwise.
std::optional<std::string> Payload(const std::string& answer, uint8_t code) {
  const std::string key(vxsim::kStringKey);
  if (answer.rfind(key, 0) != 0 || answer.size() - key.size() > 255) return std::nullopt;
  const std::string frame = answer.substr(key.size());
  vx::tag::AnswerFrame checked;
  if (!vx::tag::ValidateAnswer(reinterpret_cast<const uint8_t*>(frame.data()),
                               static_cast<uint8_t>(frame.size()), checked) ||
      checked.code != code || checked.length + 1u != frame.size() ||
      frame.substr(2, 5) != std::string(5, '\0'))
    return std::nullopt;
  return frame.substr(8, checked.length - 8u);
}

// The record as the tag answers it: what was written, with the tag's voltage.
std::string Held(vxsim::SettingsRecord record, uint32_t voltage = 305) {
  for (size_t i = 0; i < 4; ++i)
    record[vxsim::kVoltageOffset + i] = static_cast<uint8_t>(voltage >> (8 * i));
  return Chars(record);
}

// A bootloader as far as the radio sees it: advertises "DfuTarg", answers characteristic writes
// with one notification 20 ms later.
class LoaderStub : public vxsim::VirtualTag {
 public:
  std::string AdvertisedName() const override { return "DfuTarg"; }
  bool InRange(uint32_t) const override { return true; }
  void Connected(uint32_t) override {}
  void Disconnected(uint32_t) override {}
  std::vector<TagReply> WriteString(std::span<const uint8_t>, uint32_t) override { return {}; }
  std::vector<TagReply> WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                            std::span<const uint8_t> payload, uint32_t) override {
    writes.push_back(std::to_string(service) + "," + std::to_string(characteristic) + ":" +
                     Chars(payload));
    return {{20, {0x10, payload.empty() ? uint8_t{0} : payload[0], 0x01}}};
  }
  std::vector<std::string> writes;
};

DadiTagConfig Tag(uint32_t number, uint32_t foundAfterMs = 1500) {
  DadiTagConfig c;
  c.number = number;
  c.foundAfterMs = foundAfterMs;
  return c;
}

class SimRadioTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // The radio's own timing only: the module answers at once and the USB link takes no time
    // (their delays have tests of their own).
    vxsim::AdapterSettings settings;
    settings.module = vxsim::ModuleTiming::Instant();
    settings.usbTurnaroundMs = 0;
    adapter = Plug(Backend::Vendor, "1001", settings);
    vxsim::InstallRadio(*adapter);
    for (const auto& tag : {tag42, tag7, tag9}) adapter->AddTag(tag);
    adapter->AddTag(loader);
    dev = Open(Backend::Vendor, 1001);
    ASSERT_TRUE(dev);
  }

  std::string Poll(std::string_view command) { return Ask(*dev, command); }
  void Block(std::string_view block) { EXPECT_TRUE(Send(*dev, block)); }

  // The program's preparation: off, on, target, scan. Returns the scan's answer.
  std::string Prepare(const std::string& prefix = "DADI") {
    Poll("BLE_PWR_OFF");
    Poll("BLE_PWR_ON");
    Block(kTarget);
    return Poll("BLE_SCAN_F:" + prefix);
  }

  // Prepared, scanned until DADI42 is heard, connected to it.
  void Link() {
    ASSERT_EQ(Prepare(), vxsim::kScanStartedAnswer);
    clock.Sleep(1500);
    ASSERT_EQ(Poll("BLE_CONNECT:DADI42;"), vxsim::kConnectStartAnswer);
    clock.Sleep(1000);
    ASSERT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  }

  // Sends a tag frame and fetches its answer once the tag's answer delay (50 ms) has passed.
  std::string Exchange(std::string_view block, uint32_t waitMs = 50) {
    Block(block);
    clock.Sleep(waitMs);
    return Poll("BLE_STR_GET");
  }

  std::shared_ptr<DadiTag> tag42 = std::make_shared<DadiTag>(Tag(42));
  std::shared_ptr<DadiTag> tag7 = std::make_shared<DadiTag>(Tag(7, 3000));
  std::shared_ptr<DadiTag> tag9 = std::make_shared<DadiTag>([] {
    DadiTagConfig c = Tag(9, 0);
    c.inRange = false;
    return c;
  }());
  std::shared_ptr<LoaderStub> loader = std::make_shared<LoaderStub>();
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::unique_ptr<TDevEntry> dev;
};

TEST_F(SimRadioTest, ScanStartsOnlyWithATargetSetSinceTheModuleCameOn) {
  // F = off, N = on, U = target block, X = a target block without its ';', ! = restart
  // (replug), S = the scan command, whose answer is expected.
  struct Case {
    const char* steps;
    vxsim::BleSilence silence;
    std::string_view answer;
  };
  const Case cases[] = {
      {"FNUS", vxsim::BleSilence::None, vxsim::kScanStartedAnswer},
      {"US", vxsim::BleSilence::None, vxsim::kScanStartedAnswer},  // plugging in powers it on
      {"S", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},
      {"FNS", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},
      {"FUS", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},   // off: neither taken...
      {"FUNS", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},  // ...nor kept
      {"UFNS", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},
      {"U!S", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},
      {"FNXS", vxsim::BleSilence::None, vxsim::kScanRefusedAnswer},
      {"US", vxsim::BleSilence::UntilPowerCycle, ""},  // a silent module does nothing
      {"FNUS", vxsim::BleSilence::UntilPowerCycle, vxsim::kScanStartedAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    adapter->Restart();
    adapter->Update([&](vxsim::AdapterSettings& s) { s.bleSilence = c.silence; });
    for (const char* s = c.steps; *s; ++s) {
      switch (*s) {
        case 'F':
          Poll("BLE_PWR_OFF");
          break;
        case 'N':
          Poll("BLE_PWR_ON");
          break;
        case 'U':
          Block(kTarget);
          break;
        case 'X':
          Block(kTarget.substr(0, kTarget.size() - 1));
          break;
        case '!':
          adapter->Restart();
          break;
        case 'S':
          EXPECT_EQ(Poll("BLE_SCAN_F:DADI"), c.answer);
          break;
      }
    }
  }
}

TEST_F(SimRadioTest, ScanListsTheMatchingTagsInRangeAsTheyAreHeard) {
  EXPECT_EQ(Poll("BLE_SCAN_READ"), "BLE_SCAN_READ:\r\n");  // not scanning
  ASSERT_EQ(Prepare(), vxsim::kScanStartedAnswer);
  struct Step {
    uint32_t sleepMs;
    const char* list;
  };
  // DADI42 is heard after 1500 ms, DADI7 after 3000 ms; DADI9 is out of range, DfuTarg does
  // not match the prefix.
  const Step steps[] = {
      {0, "BLE_SCAN_READ:\r\n"},
      {1499, "BLE_SCAN_READ:\r\n"},
      {1, "BLE_SCAN_READ:DADI42;\r\n"},
      {1500, "BLE_SCAN_READ:DADI42;DADI7;\r\n"},
      {5000, "BLE_SCAN_READ:DADI42;DADI7;\r\n"},
  };
  for (const Step& s : steps) {
    clock.Sleep(s.sleepMs);
    EXPECT_EQ(Poll("BLE_SCAN_READ"), s.list);
  }
  tag42->Update([](DadiTagConfig& c) { c.inRange = false; });  // heard names stay listed
  EXPECT_EQ(Poll("BLE_SCAN_READ"), "BLE_SCAN_READ:DADI42;DADI7;\r\n");

  // A new scan starts a new list; the bootloader is listed with a blank in its name.
  ASSERT_EQ(Poll("BLE_SCAN_F:Dfu"), vxsim::kScanStartedAnswer);
  clock.Sleep(1500);
  EXPECT_EQ(Poll("BLE_SCAN_READ"), "BLE_SCAN_READ:Dfu Targ;\r\n");

  // Off ends the scan; with another target nothing is heard.
  Poll("BLE_PWR_OFF");
  EXPECT_EQ(Poll("BLE_SCAN_READ"), "BLE_SCAN_READ:\r\n");
  Poll("BLE_PWR_ON");
  std::string other = kTarget;
  other[21] = '\x24';
  Block(other);
  ASSERT_EQ(Poll("BLE_SCAN_F:"), vxsim::kScanStartedAnswer);
  clock.Sleep(5000);
  EXPECT_EQ(Poll("BLE_SCAN_READ"), "BLE_SCAN_READ:\r\n");
}

TEST_F(SimRadioTest, ConnectionAnswersOverTime) {
  const std::string notConnected(vxsim::kNotConnectedAnswer);
  const std::string start(vxsim::kConnectStartAnswer);
  const std::string connected(vxsim::kConnectedAnswer);
  struct Case {
    const char* name;
    std::function<void(DadiTagConfig&)> change;  // of DADI42
    uint32_t scanMs;                             // time from the scan to the connect command
    std::string command;
    std::string answer;
    // (time after the command, status answer)
    std::vector<std::pair<uint32_t, std::string>> polls;
  };
  auto as = [](ConnectOutcome o) { return [o](DadiTagConfig& c) { c.faults.connect = o; }; };
  const Case cases[] = {
      {"heard tag",
       {},
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{0, start}, {999, start}, {1000, connected}, {1000, connected}}},
      {"not yet heard: waits for it",
       {},
       0,
       "BLE_CONNECT:DADI42;",
       start,
       {{2499, start}, {2500, connected}}},
      {"slower tag",
       [](DadiTagConfig& c) { c.connectDelayMs = 3000; },
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{2999, start}, {3000, connected}}},
      {"unknown name",
       {},
       1500,
       "BLE_CONNECT:DADI99;",
       start,
       {{vxsim::kGiveUpMs - 1, start}, {vxsim::kGiveUpMs, notConnected}}},
      {"out of range",
       [](DadiTagConfig& c) { c.inRange = false; },
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{1000, notConnected}}},
      {"refused",
       as(ConnectOutcome::Refused),
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{1000, notConnected}, {1000, notConnected}}},
      {"service discovery instead",
       as(ConnectOutcome::ServiceDiscovery),
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{1000, "BLE_SRVC_DISC_RSP\r\n"}, {1000, notConnected}}},
      {"descriptor discovery instead",
       as(ConnectOutcome::DescriptorDiscovery),
       1500,
       "BLE_CONNECT:DADI42;",
       start,
       {{1000, "BLE_DESC_DISC_RSP\r\n"}}},
      {"name outside the scan's prefix: the prefix only filters the list",
       {},
       1500,
       "BLE_CONNECT:DfuTarg;",
       start,
       {{999, start}, {1000, connected}}},
      {"no ';'",
       {},
       1500,
       "BLE_CONNECT:DADI42",
       std::string(vxsim::kConnectErrorAnswer),
       {{0, notConnected}}},
      {"no name", {}, 1500, "BLE_CONNECT:;", std::string(vxsim::kConnectErrorAnswer), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tag42->Update([&](DadiTagConfig& t) {
      t = Tag(42);
      if (c.change) c.change(t);
    });
    ASSERT_EQ(Prepare(), vxsim::kScanStartedAnswer);
    clock.Sleep(c.scanMs);
    EXPECT_EQ(Poll(c.command), c.answer);
    const uint32_t sent = clock.TickCount();
    for (const auto& [at, answer] : c.polls) {
      clock.Sleep(at - (clock.TickCount() - sent));
      EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), answer) << at;
    }
    EXPECT_EQ(tag42->IsConnected(), !c.polls.empty() && c.polls.back().second == connected &&
                                        c.command == "BLE_CONNECT:DADI42;");
  }
}

TEST_F(SimRadioTest, ConnectIsRefusedWithoutAScanOrWithALink) {
  EXPECT_EQ(Poll("BLE_CONNECT:DADI42;"), vxsim::kConnectErrorAnswer);
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kNotConnectedAnswer);
  Link();
  EXPECT_EQ(Poll("BLE_CONNECT:DADI7;"), vxsim::kConnectErrorAnswer);
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
}

TEST_F(SimRadioTest, LinkEndsByDisconnectPowerRestartOrTagPowerCycleAndTheTagKeepsItsSettings) {
  EXPECT_EQ(Poll("DISCONNECT"), vxsim::kDisconnectErrorAnswer);
  tag42->Update([](DadiTagConfig& c) { c.keepSettings = true; });
  vxsim::SettingsRecord written = vxsim::DefaultSettingsRecord();
  written[1] = 0x10;  // period 3600
  written[2] = 0x0E;
  const auto block = vx::tag::SettingsWriteBlock(written, 404);
  const std::function<void()> ends[] = {
      [&] { EXPECT_EQ(Poll("DISCONNECT"), vxsim::kDisconnectedAnswer); },
      [&] { EXPECT_EQ(Poll("BLE_PWR_OFF"), vxsim::kPowerOffAnswer); },
      [&] { adapter->Restart(); },
      [&] {
        // The tag forgets the link without a word: the module holds it, hearing nothing, until
        // the link's supervision timeout (4 s) has run out.
        tag42->PowerCycle();
        EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
        clock.Sleep(3999);
        EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
        clock.Sleep(1);
      },
  };
  for (const auto& end : ends) {
    Link();
    EXPECT_TRUE(tag42->IsConnected());
    Block(Chars(block));  // answered, but not fetched before the link ends
    clock.Sleep(50);
    end();
    EXPECT_FALSE(tag42->IsConnected());
    EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNotConnectedAnswer);
    EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kNotConnectedAnswer);
    EXPECT_EQ(Poll("DISCONNECT"), vxsim::kDisconnectErrorAnswer);
  }
  Link();
  EXPECT_EQ(Payload(Exchange(Request(0xFB)), 0xFB), Held(written));
}

// A tag out of range for less than the link's supervision timeout keeps its link: an answer it
// had not sent comes once it is back, a write made meanwhile reaches it then, and the scenario's
// supervision_ms sets the time the module waits.
TEST_F(SimRadioTest, ATagBackWithinTheSupervisionTimeoutKeepsItsLink) {
  Link();
  Block(Request(0xF8));
  clock.Sleep(20);  // the answer is not across yet
  tag42->Update([](DadiTagConfig& c) { c.inRange = false; });
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  Block(Request(0x64));  // waits in the module's link layer
  clock.Sleep(3000);
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  tag42->Update([](DadiTagConfig& c) { c.inRange = true; });
  EXPECT_EQ(Payload(Poll("BLE_STR_GET"), 0xF8), std::string("ZARO-2.08\0", 10));
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);  // the write arrived only now
  clock.Sleep(50);
  EXPECT_EQ(Payload(Poll("BLE_STR_GET"), 0x64), std::string("NRFLDR-1.02\0", 12));
  EXPECT_TRUE(tag42->IsConnected());

  // A shorter supervision timeout gives the link up sooner.
  Poll("DISCONNECT");
  tag42->Update([](DadiTagConfig& c) { c.supervisionMs = 1000; });
  Link();
  tag42->Update([](DadiTagConfig& c) { c.inRange = false; });
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  clock.Sleep(999);
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  clock.Sleep(1);
  EXPECT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kNotConnectedAnswer);
  EXPECT_FALSE(tag42->IsConnected());
}

TEST_F(SimRadioTest, ShortRequestsGetTheirAnswersAfterTheAnswerDelay) {
  Link();
  tag42->Update([](DadiTagConfig& c) {
    c.live.temperature = 21;
    c.live.angle = -5;
    c.voltage = 412;
  });
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  Block(Request(0xF8));
  clock.Sleep(49);
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  clock.Sleep(1);
  const std::string version = Poll("BLE_STR_GET");
  ASSERT_EQ(version.size(), 27u) << version;
  EXPECT_EQ(version, std::string("BLE_STR:\x12\0\0\0\0\0\0\xF8ZARO-2.08\0", 26) +
                         static_cast<char>(vx::tag::FrameChecksum(
                             reinterpret_cast<const uint8_t*>(version.data()) + 8, 18)));
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);

  const std::string live("\x15\xFB\xFF\0\0\0\0\0\0\0\0\0\0\0", 14);
  struct Case {
    uint8_t code;
    std::string payload;
    uint32_t waitMs = 50;
  };
  const Case cases[] = {
      {0xF8, std::string("ZARO-2.08\0", 10)},
      {0x64, std::string("NRFLDR-1.02\0", 12)},
      {0xFB, Held(vxsim::DefaultSettingsRecord(), 412)},
      {0x68, live},
      // The checks once the bench's operator has done what they ask (tests/sim/CheckBenchTest).
      {0x65, "", 1550},
      {0x66, "", 1050},
      {0x67, "", 2050},
      {0x69, ""},
      {0x68, live.substr(0, 1) + std::string(2, '\0') + live.substr(3)},  // after zeroing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    EXPECT_EQ(Payload(Exchange(Request(c.code), c.waitMs), c.code), c.payload);
  }
  // Two requests before a poll: the answers come one per poll, oldest first.
  Block(Request(0x64));
  Block(Request(0xF8));
  clock.Sleep(50);
  EXPECT_EQ(Payload(Poll("BLE_STR_GET"), 0x64), std::string("NRFLDR-1.02\0", 12));
  EXPECT_EQ(Payload(Poll("BLE_STR_GET"), 0xF8), std::string("ZARO-2.08\0", 10));
}

// The length field of the settings write depends on the adapter: through firmware 404 or older
// it is one higher than the bytes its checksum covers. The tag takes the write only in the form
// its adapter gives it; the other form is dropped unanswered and changes nothing. Short requests
// look the same through every adapter.
TEST_F(SimRadioTest, SettingsWriteIsTakenOnlyWithTheLengthFieldOfItsAdapter) {
  struct Case {
    const char* usb;
    int builtFor;  // the adapter firmware number the program builds the block for
    bool taken;
  };
  const Case cases[] = {
      {"VXDN-4.04", 404, true},  {"VXDN-4.04", 405, false}, {"VXDN-4.05", 405, true},
      {"VXDN-4.05", 404, false}, {"VXDN-3.99", 399, true},  {"VXDN-4.10", 404, false},
      {"VXDN-x.y", 0, true},  // no readable number: an old adapter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usb) + " block for " + std::to_string(c.builtFor));
    adapter->Update([&](vxsim::AdapterSettings& s) { s.usbVersion = c.usb; });
    tag42->Update([](DadiTagConfig& t) { t = Tag(42); });
    tag42->Restore({});
    Link();
    vxsim::SettingsRecord written = vxsim::DefaultSettingsRecord();
    written[1] = 0x58;   // period 600 -> 344
    written[17] = 0x77;  // a voltage is never stored
    const auto block = vx::tag::SettingsWriteBlock(written, c.builtFor);
    ASSERT_EQ(block[13], c.builtFor <= 404 ? 68 : 67);
    written[17] = 0;
    const std::string answer = Exchange(Chars(block), 1000);
    if (c.taken) {
      EXPECT_EQ(Payload(answer, 0xFC), Held(written));
      EXPECT_EQ(Chars(tag42->Settings()), Held(written));
    } else {
      EXPECT_EQ(answer, vxsim::kNoStringAnswer);
      EXPECT_EQ(Chars(tag42->Settings()), Held(vxsim::DefaultSettingsRecord()));
    }
    EXPECT_EQ(Payload(Exchange(Request(0xFB)), 0xFB), Chars(tag42->Settings()));
    Poll("DISCONNECT");
  }
}

TEST_F(SimRadioTest, FramesTheTagCannotReadGetNoAnswer) {
  Link();
  const std::string good = Request(0xF8);
  std::string badChecksum = good, tooLong = good, reserved = good;
  badChecksum[13 + 9] ^= 0x01;
  tooLong[13] = 20;
  vxsim::SettingsRecord record = vxsim::DefaultSettingsRecord();
  const auto write = vx::tag::SettingsWriteBlock(record, 405);
  std::string shortWrite = Chars(write).substr(0, 13 + 29);  // payload too short for 0xFC
  shortWrite[13] = 29;
  shortWrite += static_cast<char>(
      vx::tag::FrameChecksum(reinterpret_cast<const uint8_t*>(shortWrite.data()) + 13, 29));
  std::string unknownCode = ShortRequest(0x70, 0);
  unknownCode[13 + 9] = static_cast<char>(
      vx::tag::FrameChecksum(reinterpret_cast<const uint8_t*>(unknownCode.data()) + 13, 9));
  const std::pair<const char*, std::string> cases[] = {
      {"bad checksum", badChecksum},         {"length past the end", tooLong},
      {"truncated", good.substr(0, 13 + 8)}, {"settings write too short", shortWrite},
      {"unknown code", unknownCode},
  };
  for (const auto& [name, block] : cases) {
    SCOPED_TRACE(name);
    const uint32_t before = tag42->FramesTaken();
    EXPECT_EQ(Exchange(block, 1000), vxsim::kNoStringAnswer);
    EXPECT_EQ(tag42->FramesTaken(), before + 1);
  }
  EXPECT_TRUE(Payload(Exchange(good), 0xF8).has_value());  // still answering
}

TEST_F(SimRadioTest, TagFaults) {
  using vxsim::TagFaults;
  const std::string none(vxsim::kNoStringAnswer);
  const std::string gone(vxsim::kNotConnectedAnswer);
  struct Step {
    uint8_t code;  // 0: no request, only the poll
    uint32_t waitMs;
    std::string answer;  // "ok": a valid answer to the last request, "bad": one that fails
  };
  struct Case {
    const char* name;
    TagFaults faults;
    std::vector<Step> steps;
  };
  auto with = [](auto change) {
    TagFaults f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"first answer dropped",
       with([](TagFaults& f) { f.dropAnswers = 1; }),
       {{0xF8, 1000, none}, {0xF8, 50, "ok"}}},
      {"every answer dropped",
       with([](TagFaults& f) { f.dropAnswers = vxsim::kEveryAnswer; }),
       {{0xF8, 1000, none}, {0x64, 1000, none}, {0xFB, 1000, none}}},
      {"late", with([](TagFaults& f) { f.lateMs = 200; }), {{0xF8, 249, none}, {0, 1, "ok"}}},
      {"corrupt checksum",
       with([](TagFaults& f) { f.corruptChecksum = true; }),
       {{0xF8, 50, "bad"}}},
      {"leaves after one frame",
       with([](TagFaults& f) { f.leaveAfterFrames = 1; }),
       {{0xF8, 50, "ok"}, {0x64, 50, none}, {0, 3949, none}, {0, 1, gone}}},
      // The other checks come when the bench's operator has done what they ask.
      {"NFC check fails",
       with([](TagFaults& f) { f.failNfc = true; }),
       {{0x65, 3000, none}, {0x66, 1050, "ok"}, {0x67, 2050, "ok"}}},
      {"accelerometer still check fails",
       with([](TagFaults& f) { f.failStill = true; }),
       {{0x65, 1550, "ok"}, {0x66, 3000, none}, {0x67, 2050, "ok"}}},
      {"accelerometer moving check fails",
       with([](TagFaults& f) { f.failMoving = true; }),
       {{0x66, 1050, "ok"}, {0x67, 3000, none}}},
      {"bootloader request", {}, {{0xFE, 50, gone}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tag42->Update([&](DadiTagConfig& t) {
      t = Tag(42);
      t.faults = c.faults;
    });
    Link();
    uint8_t sent = 0;
    for (const Step& e : c.steps) {
      SCOPED_TRACE(int(e.code));
      if (e.code) Block(Request(sent = e.code));
      clock.Sleep(e.waitMs);
      const std::string answer = Poll("BLE_STR_GET");
      if (e.answer == "ok")
        EXPECT_TRUE(Payload(answer, sent).has_value()) << answer;
      else if (e.answer == "bad")
        EXPECT_TRUE(answer.rfind("BLE_STR:", 0) == 0 && !Payload(answer, sent)) << answer;
      else
        EXPECT_EQ(answer, e.answer);
    }
    Poll("DISCONNECT");
  }
  EXPECT_FALSE(tag42->Config().inRange);  // rebooted into its bootloader: gone for good
}

TEST_F(SimRadioTest, CharacteristicWritesReachTheTagAndNotificationsComeBack) {
  EXPECT_EQ(Poll("BLE_NOTIF_GET"), vxsim::kNotConnectedAnswer);
  ASSERT_EQ(Prepare("Dfu"), vxsim::kScanStartedAnswer);
  ASSERT_EQ(Poll("BLE_CONNECT:DfuTarg;"), vxsim::kConnectStartAnswer);
  clock.Sleep(2500);
  ASSERT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  EXPECT_EQ(Poll("BLE_NOTIF_GET"), vxsim::kNoNotificationAnswer);
  Block("BLE_NOTIF_SEND_5424,5425:\x01\x04");
  Block("BLE_NOTIF_SEND_5424:\x01");  // malformed: dropped
  EXPECT_EQ(loader->writes, std::vector<std::string>{"5424,5425:\x01\x04"});
  clock.Sleep(19);
  // The module acknowledges the write it took; the answer to the poll follows.
  EXPECT_EQ(Poll("BLE_NOTIF_GET"),
            std::string(vxsim::kWriteSentAnswer) + std::string(vxsim::kNoNotificationAnswer));
  clock.Sleep(1);
  EXPECT_EQ(Poll("BLE_NOTIF_GET"), std::string("BLE_NOTIF:5424,5425:\x10\x01\x01"));
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);

  // The module hands a notification on its turn-around after it came over the air.
  adapter->Update([](vxsim::AdapterSettings& s) { s.module.relayMs = 3; });
  Block("BLE_NOTIF_SEND_5424,5425:\x04");
  clock.Sleep(22);
  EXPECT_EQ(Poll("BLE_NOTIF_GET"),
            std::string(vxsim::kWriteSentAnswer) + std::string(vxsim::kNoNotificationAnswer));
  clock.Sleep(1);
  EXPECT_EQ(Poll("BLE_NOTIF_GET"), std::string("BLE_NOTIF:5424,5425:\x10\x04\x01"));
}

}  // namespace
