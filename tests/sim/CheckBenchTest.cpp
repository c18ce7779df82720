// The tag on a production bench: when the check requests 0x65 (NFC), 0x66 (at rest) and 0x67
// (moved) are answered through the adapter's radio on the virtual clock, from the bench timing,
// the tag's motion and its faults; and the scenario keys that set the bench.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "sim/Scenario.h"
#include "tag/TagFrame.h"

namespace {

using simtest::Backend;
using vxsim::DadiTagConfig;

const std::string kTarget = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                            "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                            std::string(4, '\0') + ";";

// How long the program waits for a check answer: 60 polls, one a second.
constexpr uint32_t kProgramGivesUpMs = 60000;
constexpr std::optional<uint32_t> kNever;

std::string Request(uint8_t code) {
  const auto block = vx::tag::ShortRequestBlock(code);
  return std::string(block.begin(), block.end());
}

// Whether a poll's answer is the tag's valid, empty answer to `code`.
bool IsAnswer(const std::string& answer, uint8_t code) {
  const std::string key(vxsim::kStringKey);
  if (answer.rfind(key, 0) != 0) return false;
  const std::string frame = answer.substr(key.size());
  vx::tag::AnswerFrame checked;
  return frame.size() < 256 &&
         vx::tag::ValidateAnswer(reinterpret_cast<const uint8_t*>(frame.data()),
                                 static_cast<uint8_t>(frame.size()), checked) &&
         checked.code == code && checked.length == vx::tag::kHeaderSize &&
         frame.size() == vx::tag::kHeaderSize + 1;
}

class SimCheckBenchTest : public simtest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    adapter = Plug(Backend::Vendor, "1001");
    vxsim::InstallRadio(*adapter);
    adapter->AddTag(tag);
    dev = Open(Backend::Vendor, 1001);
    ASSERT_TRUE(dev);
  }

  std::string Poll(std::string_view command) { return Ask(*dev, command); }

  // The program's preparation and connection to DADI42 with the given configuration.
  void Link(const DadiTagConfig& config) {
    tag->Update([&](DadiTagConfig& c) { c = config; });
    Poll("DISCONNECT");
    Poll("BLE_PWR_OFF");
    Poll("BLE_PWR_ON");
    ASSERT_TRUE(Send(*dev, kTarget));
    ASSERT_EQ(Poll("BLE_SCAN_F:DADI"), vxsim::kScanStartedAnswer);
    clock.Sleep(config.foundAfterMs);
    ASSERT_EQ(Poll("BLE_CONNECT:DADI42;"), vxsim::kConnectStartAnswer);
    clock.Sleep(config.connectDelayMs);
    ASSERT_EQ(Poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  }

  // Sends a check request and polls at the moments that matter: a ms before `due` (nothing yet)
  // and at `due` (the answer); with no `due`, once the program's minute is over (still nothing).
  // Returns what it saw: `due` when the answer came just then, one ms less when something came
  // earlier, nothing when no answer came.
  std::optional<uint32_t> AnsweredAfter(uint8_t code, std::optional<uint32_t> due) {
    EXPECT_TRUE(Send(*dev, Request(code)));
    if (!due) {
      clock.Sleep(kProgramGivesUpMs);
      const std::string answer = Poll("BLE_STR_GET");
      EXPECT_EQ(answer, vxsim::kNoStringAnswer) << int(code);
      return answer == vxsim::kNoStringAnswer ? kNever : std::optional<uint32_t>(kProgramGivesUpMs);
    }
    if (*due > 0) {
      clock.Sleep(*due - 1);
      const std::string early = Poll("BLE_STR_GET");
      EXPECT_EQ(early, vxsim::kNoStringAnswer) << int(code);
      if (early != vxsim::kNoStringAnswer) return *due - 1;
      clock.Sleep(1);
    }
    const std::string answer = Poll("BLE_STR_GET");
    EXPECT_TRUE(IsAnswer(answer, code)) << int(code) << ": " << answer;
    return IsAnswer(answer, code) ? due : kNever;
  }

  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag = std::make_shared<vxsim::DadiTag>();
  std::unique_ptr<TDevEntry> dev;
};

DadiTagConfig Tag(void (*change)(DadiTagConfig&) = nullptr) {
  DadiTagConfig c;
  c.number = 42;
  c.firmware = "ZARO-2.09";
  if (change) change(c);
  return c;
}

// Each check in the order the program asks, with the ms after its request at which the answer
// is there (the answer delay, 50 ms, included); nothing: never within the program's minute.
TEST_F(SimCheckBenchTest, ChecksAreAnsweredWhenTheTagSensesWhatTheyCheck) {
  struct Case {
    const char* name;
    DadiTagConfig tag;
    std::optional<uint32_t> nfc, still, moved;
  };
  const Case cases[] = {
      {"the bench's usual pace", Tag(), 1550, 1050, 2050},
      {"a slow operator", Tag([](DadiTagConfig& c) {
         c.bench = {4000, 3000, 5500};
       }),
       4050, 3050, 5550},
      {"an operator already holding the reader, a quick tag", Tag([](DadiTagConfig& c) {
         c.bench = {0, 0, 0};
         c.answerDelayMs = 0;
       }),
       0, 0, 0},
      {"a late tag", Tag([](DadiTagConfig& c) { c.faults.lateMs = 300; }), 1850, 1350, 2350},
      // Never lies still; senses the movement at once.
      {"being moved all along", Tag([](DadiTagConfig& c) { c.live.motion = true; }), 1550, kNever,
       50},
      {"broken NFC", Tag([](DadiTagConfig& c) { c.faults.failNfc = true; }), kNever, 1050, 2050},
      {"broken accelerometer at rest", Tag([](DadiTagConfig& c) { c.faults.failStill = true; }),
       1550, kNever, 2050},
      {"never moved", Tag([](DadiTagConfig& c) { c.faults.failMoving = true; }), 1550, 1050,
       kNever},
      {"too old for the checks", Tag([](DadiTagConfig& c) { c.firmware = "ZARO-1.99"; }), kNever,
       kNever, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link(c.tag);
    EXPECT_EQ(AnsweredAfter(0x65, c.nfc), c.nfc) << "NFC";
    EXPECT_EQ(AnsweredAfter(0x66, c.still), c.still) << "at rest";
    EXPECT_EQ(AnsweredAfter(0x67, c.moved), c.moved) << "moved";
  }
}

// Whether the tag is being moved counts at each request: the operator who kept it moving during
// the first at-rest check lays it down and the check asked again passes; a tag picked up before
// the moved check answers it at once. A check waiting when the tag leaves the bench is gone.
TEST_F(SimCheckBenchTest, EachCheckJudgesTheTagAsItIsWhenAsked) {
  Link(Tag([](DadiTagConfig& c) { c.live.motion = true; }));
  EXPECT_EQ(AnsweredAfter(0x66, kNever), kNever);
  tag->Update([](DadiTagConfig& c) { c.live.motion = false; });
  EXPECT_EQ(AnsweredAfter(0x66, 1050), 1050u);
  tag->Update([](DadiTagConfig& c) { c.live.motion = true; });
  EXPECT_EQ(AnsweredAfter(0x67, 50), 50u);

  // Out of range the tag answers no connection event: the module holds the link, hearing
  // nothing, until the link's supervision timeout (4 s) has run out; then the link is gone for
  // good, also when the tag comes back.
  Link(Tag());
  ASSERT_TRUE(Send(*dev, Request(0x65)));
  clock.Sleep(1000);
  tag->Update([](DadiTagConfig& c) { c.inRange = false; });
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  clock.Sleep(3800);
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNoStringAnswer);
  clock.Sleep(200);
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNotConnectedAnswer);
  EXPECT_FALSE(tag->IsConnected());
  tag->Update([](DadiTagConfig& c) { c.inRange = true; });
  clock.Sleep(1000);
  EXPECT_EQ(Poll("BLE_STR_GET"), vxsim::kNotConnectedAnswer);
  EXPECT_FALSE(tag->IsConnected());
}

TEST(SimCheckBenchScenarioTest, BenchKeysOfTagLines) {
  struct Good {
    const char* keys;
    vxsim::Bench bench;
  };
  const Good good[] = {
      {"", {1500, 1000, 2000}},
      {"nfc_after=0 still_ms=0 moved_after=0", {0, 0, 0}},
      {"nfc_after=600000 moved_after=3500", {600000, 1000, 3500}},
      {"still_ms=250", {1500, 250, 2000}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.keys);
    const vxsim::Scenario s = vxsim::ParseScenario(
        std::string("adapter vx serial=1001\ntag adapter=1001 number=5 ") + g.keys + "\n");
    EXPECT_EQ(s.problems, std::vector<std::string>{});
    ASSERT_EQ(s.tags.size(), 1u);
    EXPECT_EQ(s.tags[0].tag.bench, g.bench);
  }

  const std::pair<const char*, const char*> bad[] = {
      {"nfc_after=600001", "cfg:2: nfc_after: '600001' is not a number from 0 to 600000"},
      {"still_ms=-1", "cfg:2: still_ms: '-1' is not a number from 0 to 600000"},
      {"moved_after=soon", "cfg:2: moved_after: 'soon' is not a number from 0 to 600000"},
      {"moved_after=", "cfg:2: moved_after: '' is not a number from 0 to 600000"},
      {"nfc_after=1 nfc_after=2", "cfg:2: nfc_after given twice"},
  };
  for (const auto& [keys, problem] : bad) {
    SCOPED_TRACE(keys);
    const vxsim::Scenario s =
        vxsim::ParseScenario(std::string("adapter vx serial=1001\ntag adapter=1001 number=5 ") +
                                 keys + "\ntag adapter=1001 number=6\n",
                             "cfg");
    EXPECT_EQ(s.problems, std::vector<std::string>{problem});
    ASSERT_EQ(s.tags.size(), 1u);  // the bad line is skipped, the next one kept
    EXPECT_EQ(s.tags[0].tag.number, 6u);
  }
}

}  // namespace
