// A tag running its normal firmware, straight on the tag on virtual ticks: which settings fields
// each firmware version keeps, the live values (temperature, a moving angle, the zero angle, the
// outputs, the position sensor) and a power cycle. Requests are built and answers checked with
// the program's own frame code, so the two sides have to agree byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "sim/Version.h"
#include "tag/TagFrame.h"

namespace {

using vxsim::DadiTag;
using vxsim::DadiTagConfig;
using vxsim::SettingsRecord;

constexpr uint32_t kNewAdapter = 405;

void Put(SettingsRecord& r, size_t at, int32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) r[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The payload of the tag's one answer, checked as the program checks it; nothing when the tag
// did not answer.
std::optional<std::vector<uint8_t>> AnswerTo(DadiTag& tag, std::span<const uint8_t> frame,
                                             uint8_t code, uint32_t now, uint32_t adapter) {
  const auto replies = tag.Forwarded(frame, adapter, now);
  if (replies.empty()) return std::nullopt;
  EXPECT_EQ(replies.size(), 1u);
  const std::vector<uint8_t>& bytes = replies[0].bytes;
  vx::tag::AnswerFrame checked;
  EXPECT_TRUE(vx::tag::ValidateAnswer(bytes.data(), static_cast<uint8_t>(bytes.size()), checked));
  EXPECT_EQ(checked.code, code);
  return std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + checked.length);
}

std::optional<std::vector<uint8_t>> Ask(DadiTag& tag, uint8_t code, uint32_t now = 0) {
  const auto block = vx::tag::ShortRequestBlock(code);
  return AnswerTo(tag, std::span(block).subspan(vx::tag::kPrefixSize), code, now, kNewAdapter);
}

std::optional<std::vector<uint8_t>> Write(DadiTag& tag, const SettingsRecord& record,
                                          uint32_t now = 0) {
  const auto block = vx::tag::SettingsWriteBlock(record, kNewAdapter);
  return AnswerTo(tag, std::span(block).subspan(vx::tag::kPrefixSize), 0xFC, now, kNewAdapter);
}

std::vector<uint8_t> Bytes(const SettingsRecord& r) {
  return {r.begin(), r.end()};
}

struct Live {
  int temperature;
  int angle;
  int out1, out2, motion;

  bool operator==(const Live&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Live& v) {
  return out << "{" << v.temperature << ", " << v.angle << ", " << v.out1 << ", " << v.out2 << ", "
             << v.motion << "}";
}

std::optional<Live> ReadLive(DadiTag& tag, uint32_t now = 0) {
  const auto p = Ask(tag, 0x68, now);
  if (!p) return std::nullopt;
  EXPECT_EQ(p->size(), 14u);
  if (p->size() != 14) return std::nullopt;
  for (size_t unused : {3, 4, 5, 6, 7, 8, 10, 12}) EXPECT_EQ((*p)[unused], 0) << unused;
  return Live{(*p)[0], static_cast<int16_t>((*p)[1] | ((*p)[2] << 8)), (*p)[9], (*p)[11], (*p)[13]};
}

std::shared_ptr<DadiTag> MakeTag(std::string firmware, void (*change)(DadiTagConfig&) = nullptr) {
  DadiTagConfig c;
  c.number = 42;
  c.firmware = std::move(firmware);
  if (change) change(c);
  return std::make_shared<DadiTag>(c);
}

TEST(SimTagTest, VersionNumbersReadAsTheProgramReadsThem) {
  struct Case {
    const char* text;
    std::optional<uint32_t> adapter;  // any name
    uint32_t tag;                     // "ZARO-" only; unreadable: the newest firmware
  };
  const Case cases[] = {
      {"VXDN-4.04", 404, vxsim::kNewestFirmware},
      {"ZARO-2.08", 208, 208},
      {"ZARO-2.8", 208, 208},
      {"ZARO-2.10", 210, 210},
      {"ZARO-2.09b rc", 209, 209},
      {"ZARO- 2. 05", 205, 205},
      {"ZARO 2.10", std::nullopt, vxsim::kNewestFirmware},
      {"ZARO-x.y", std::nullopt, vxsim::kNewestFirmware},
      {"ZARO-2", std::nullopt, vxsim::kNewestFirmware},
      {"-4.04", std::nullopt, vxsim::kNewestFirmware},
      {"", std::nullopt, vxsim::kNewestFirmware},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vxsim::VersionNumber(c.text), c.adapter);
    EXPECT_EQ(vxsim::AdapterFirmwareNumber(c.text), c.adapter.value_or(0));
    EXPECT_EQ(vxsim::TagFirmwareNumber(c.text), c.tag);
  }
}

// A record that sets every field away from its factory value.
SettingsRecord Everything() {
  SettingsRecord r{};
  r[0] = 0x5A;                                   // reserved
  Put(r, 1, 3600, 4);                            // period
  Put(r, 5, 120, 4);                             // motion period
  Put(r, 9, 4, 4);                               // duration
  Put(r, 13, 100, 4);                            // reserved word
  Put(r, 17, 999, 4);                            // voltage: never stored
  r[21] = 10;                                    // tilt mode
  for (size_t i = 22; i < 46; ++i) r[i] = 0x11;  // reserved area
  r[46] = 1;                                     // output 1: out of range, 30 / -10
  Put(r, 47, 30, 2);
  Put(r, 49, -10, 2);
  r[51] = 1;  // output 2: out of range, 50 / 0
  Put(r, 52, 50, 2);
  r[56] = 4;     // radio power
  r[57] = 0x0F;  // flags: bits 0..2 and an unknown bit 3
  r[58] = 2;     // sensitivity
  return r;
}

// A field the firmware does not know keeps its factory value; the voltage in the answer is the
// tag's own. The same record is echoed by the write and answered by a later read.
TEST(SimTagTest, EachFirmwareKeepsOnlyTheFieldsItKnows) {
  struct Case {
    const char* firmware;
    bool tiltSensor;  // bytes 21..55 kept (else all 0)
    uint8_t mode;     // tilt mode held after writing 10
    uint8_t power, flags, sensitivity;
  };
  const Case cases[] = {
      {"ZARO-1.50", false, 0, 9, 0x00, 6}, {"ZARO-2.00", false, 0, 9, 0x00, 6},
      {"ZARO-2.01", true, 0, 9, 0x00, 6},  {"ZARO-2.04", true, 0, 4, 0x00, 6},
      {"ZARO-2.05", true, 10, 4, 0x01, 2}, {"ZARO-2.06", true, 10, 4, 0x03, 2},
      {"ZARO-2.07", true, 10, 4, 0x07, 2}, {"ZARO-2.09", true, 10, 4, 0x07, 2},
      {"ZARO 2.10", true, 10, 4, 0x07, 2},  // unreadable: the newest
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    auto tag = MakeTag(c.firmware);
    SettingsRecord expected = Everything();
    Put(expected, 17, 305, 4);
    if (!c.tiltSensor)
      for (size_t i = 21; i < 56; ++i) expected[i] = 0;
    expected[21] = c.mode;
    expected[56] = c.power;
    expected[57] = c.flags;
    expected[58] = c.sensitivity;
    EXPECT_EQ(Write(*tag, Everything()), Bytes(expected));
    EXPECT_EQ(Ask(*tag, 0xFB), Bytes(expected));
    EXPECT_EQ(tag->Settings(), expected);
  }
}

// A tilt mode the firmware does not know is refused: the mode held before stays.
TEST(SimTagTest, ATiltModeTheFirmwareDoesNotKnowLeavesTheHeldOne) {
  struct Case {
    const char* firmware;
    uint8_t written, held;
  };
  const Case cases[] = {
      {"ZARO-2.04", 7, 7},   {"ZARO-2.04", 8, 3},  {"ZARO-2.05", 15, 15}, {"ZARO-2.06", 16, 3},
      {"ZARO-2.07", 16, 16}, {"ZARO-2.09", 17, 3}, {"ZARO-2.00", 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + " mode " + std::to_string(c.written));
    auto tag = MakeTag(c.firmware);
    SettingsRecord r = vxsim::DefaultSettingsRecord();
    r[21] = 3;
    Write(*tag, r);
    r[21] = c.written;
    const auto echo = Write(*tag, r);
    ASSERT_TRUE(echo);
    EXPECT_EQ((*echo)[21], c.held);
  }
}

// Codes a firmware does not know go unanswered; the temperature is measured from 206.
TEST(SimTagTest, LiveValuesAndChecksByFirmware) {
  struct Case {
    const char* firmware;
    bool checks;                     // 0x64..0x67
    std::optional<int> temperature;  // nothing: 0x68 and 0x69 unanswered
  };
  const Case cases[] = {
      {"ZARO-1.99", false, std::nullopt},
      {"ZARO-2.00", true, std::nullopt},
      {"ZARO-2.01", true, 255},
      {"ZARO-2.05", true, 255},
      {"ZARO-2.06", true, 31},
      {"ZARO-2.09", true, 31},
      {"unknown", true, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware);
    auto tag = MakeTag(c.firmware, [](DadiTagConfig& t) { t.live.temperature = 31; });
    for (uint8_t code : {0x64, 0x65, 0x66, 0x67})
      EXPECT_EQ(Ask(*tag, code).has_value(), c.checks) << int(code);
    const auto live = ReadLive(*tag);
    EXPECT_EQ(live.has_value(), c.temperature.has_value());
    if (live && c.temperature) {
      EXPECT_EQ(live->temperature, *c.temperature);
    }
    EXPECT_EQ(Ask(*tag, 0x69).has_value(), c.temperature.has_value());
    EXPECT_TRUE(Ask(*tag, 0xF8));  // the version is always answered
  }
}

// While moving, the angle swings from the configured one up to angleMax, down to angleMin and
// back, at angleRate degrees per second of the ticks the tag sees; the swing begins with the
// first frame taken while moving (also across the wrap of the tick counter). At rest it is the
// configured angle again.
TEST(SimTagTest, AMovingTagsAngleSwingsOverTime) {
  for (uint32_t begin : {1000u, 0xFFFFFC18u}) {
    SCOPED_TRACE(begin);
    auto tag = MakeTag("ZARO-2.09", [](DadiTagConfig& c) {
      c.live.angle = 10;
      c.live.angleMin = -20;
      c.live.angleMax = 30;
      c.live.angleRate = 10;
    });
    EXPECT_EQ(ReadLive(*tag, begin), (Live{22, 10, 0, 0, 0}));
    tag->Update([](DadiTagConfig& c) { c.live.motion = true; });
    EXPECT_EQ(ReadLive(*tag, begin + 500)->angle, 10);  // the swing begins here
    const std::pair<uint32_t, int> steps[] = {
        {1000, 20}, {2000, 30}, {2500, 25}, {3099, 20}, {7000, -20}, {8000, -10}, {12000, 30},
    };
    for (const auto& [after, angle] : steps) {
      const auto live = ReadLive(*tag, begin + 500 + after);
      ASSERT_TRUE(live) << after;
      EXPECT_EQ(live->angle, angle) << after;
      EXPECT_EQ(live->motion, 1) << after;
    }
    tag->Update([](DadiTagConfig& c) { c.live.motion = false; });
    EXPECT_EQ(ReadLive(*tag, begin + 20000), (Live{22, 10, 0, 0, 0}));
    tag->Update([](DadiTagConfig& c) { c.live.motion = true; });
    EXPECT_EQ(ReadLive(*tag, begin + 30000)->angle, 10);  // a new swing from the start
    EXPECT_EQ(ReadLive(*tag, begin + 31000)->angle, 20);
  }
}

// 0x69 takes the present angle as zero; later angles are reported against it, also while
// moving, and the zero stays over a new connection.
TEST(SimTagTest, ZeroAngleShiftsTheReportedAngle) {
  auto tag = MakeTag("ZARO-2.09", [](DadiTagConfig& c) {
    c.live.angle = 25;
    c.live.angleRate = 10;
  });
  EXPECT_EQ(ReadLive(*tag)->angle, 25);
  ASSERT_EQ(Ask(*tag, 0x69), std::vector<uint8_t>{});
  EXPECT_EQ(ReadLive(*tag)->angle, 0);
  EXPECT_EQ(tag->State().zeroAngle, 25);
  tag->Update([](DadiTagConfig& c) { c.live.angle = 5; });
  EXPECT_EQ(ReadLive(*tag)->angle, -20);
  tag->Disconnected(100);
  tag->Connected(200);
  EXPECT_EQ(ReadLive(*tag, 300)->angle, -20);
  tag->Update([](DadiTagConfig& c) { c.live.motion = true; });
  EXPECT_EQ(ReadLive(*tag, 1000)->angle, -20);
  EXPECT_EQ(ReadLive(*tag, 3000)->angle, 0);  // raw 25
  ASSERT_TRUE(Ask(*tag, 0x69, 3000));         // zero taken while moving
  EXPECT_EQ(ReadLive(*tag, 4000)->angle, 10);
}

// In tilt modes 1..15 an output in mode 1 is on while the reported angle lies outside its
// thresholds (the thresholds themselves count as inside).
TEST(SimTagTest, OutputsFollowTheThresholdsTheTagHolds) {
  auto tag = MakeTag("ZARO-2.09");
  SettingsRecord r = vxsim::DefaultSettingsRecord();
  r[21] = 4;
  r[46] = 1;  // output 1: -10 .. 30
  Put(r, 47, 30, 2);
  Put(r, 49, -10, 2);
  r[51] = 1;  // output 2: 0 .. 10
  Put(r, 52, 10, 2);
  Put(r, 54, 0, 2);
  ASSERT_TRUE(Write(*tag, r));
  const std::pair<int16_t, std::pair<int, int>> angles[] = {
      {-11, {1, 1}}, {-10, {0, 1}}, {-1, {0, 1}}, {0, {0, 0}},
      {10, {0, 0}},  {11, {0, 1}},  {30, {0, 1}}, {31, {1, 1}},
  };
  for (const auto& [angle, outputs] : angles) {
    tag->Update([a = angle](DadiTagConfig& c) { c.live.angle = a; });
    const auto live = ReadLive(*tag);
    ASSERT_TRUE(live);
    EXPECT_EQ(std::make_pair(live->out1, live->out2), outputs) << angle;
  }
  // Against the reported angle: raw 45 with a zero of 40 reads 5.
  tag->Update([](DadiTagConfig& c) { c.live.angle = 40; });
  ASSERT_TRUE(Ask(*tag, 0x69));
  tag->Update([](DadiTagConfig& c) { c.live.angle = 45; });
  EXPECT_EQ(ReadLive(*tag), (Live{22, 5, 0, 0, 0}));

  // An output in mode 0, or a tilt mode that does not measure, leaves both off.
  tag->Update([](DadiTagConfig& c) { c.live.angle = 500; });
  r[51] = 0;
  ASSERT_TRUE(Write(*tag, r));
  EXPECT_EQ(ReadLive(*tag), (Live{22, 460, 1, 0, 0}));
  for (uint8_t mode : {0, 16}) {
    r[21] = mode;
    ASSERT_TRUE(Write(*tag, r));
    const auto live = ReadLive(*tag);
    EXPECT_EQ(std::make_pair(live->out1, live->out2), std::make_pair(0, 0)) << int(mode);
  }
}

// In position-sensor mode the motion byte reports a trigger: the tag lies along the stored axis
// within the tolerance, and has at every frame over the trigger time.
TEST(SimTagTest, PositionSensorTriggersAfterItsTimeInPosition) {
  auto tag = MakeTag("ZARO-2.07", [](DadiTagConfig& c) {
    c.live.position = vxsim::Axis::MinusY;
    c.live.angle = 20;
    c.live.motion = true;  // not what the byte shows in this mode
    c.live.angleRate = 0;
  });
  SettingsRecord r = vxsim::DefaultSettingsRecord();
  r[21] = 16;
  r[46] = 4;           // -Y
  Put(r, 47, 30, 2);   // tolerance
  Put(r, 49, 160, 4);  // trigger time, ms
  ASSERT_TRUE(Write(*tag, r, 0));
  const std::pair<uint32_t, int> frames[] = {{100, 0}, {200, 0}, {259, 0}, {260, 1}, {5000, 1}};
  for (const auto& [now, motion] : frames) EXPECT_EQ(ReadLive(*tag, now)->motion, motion) << now;

  tag->Update([](DadiTagConfig& c) { c.live.angle = -31; });  // out of tolerance
  EXPECT_EQ(ReadLive(*tag, 5100)->motion, 0);
  tag->Update([](DadiTagConfig& c) { c.live.angle = -30; });  // back: the time starts again
  EXPECT_EQ(ReadLive(*tag, 5200)->motion, 0);
  EXPECT_EQ(ReadLive(*tag, 5360)->motion, 1);
  tag->Update([](DadiTagConfig& c) { c.live.position = vxsim::Axis::Y; });  // another axis
  EXPECT_EQ(ReadLive(*tag, 5400)->motion, 0);
  EXPECT_EQ(ReadLive(*tag, 9000)->motion, 0);
}

// A power cycle brings back the factory record and zero angle unless the tag keeps its
// settings; the state listener hears of it either way (the count of power cycles changes).
TEST(SimTagTest, PowerCycleLosesTheSettingsUnlessTheyAreKept) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    auto tag = MakeTag("ZARO-2.09");
    tag->Update([keep](DadiTagConfig& c) {
      c.keepSettings = keep;
      c.live.angle = 7;
    });
    std::vector<vxsim::TagState> told;
    tag->SetStateListener([&](const vxsim::TagState& s) { told.push_back(s); });
    SettingsRecord r = Everything();
    Put(r, 17, 0, 4);
    r[57] = 0x07;  // as 2.09 keeps them
    ASSERT_TRUE(Write(*tag, r));
    ASSERT_TRUE(Ask(*tag, 0x69));
    const vxsim::TagState before{r, 7, 0};
    EXPECT_EQ(tag->State(), before);

    tag->PowerCycle();
    const vxsim::TagState after =
        keep ? vxsim::TagState{r, 7, 1} : vxsim::TagState{vxsim::DefaultSettingsRecord(), 0, 1};
    EXPECT_EQ(tag->State(), after);
    EXPECT_EQ(ReadLive(*tag)->angle, keep ? 0 : 7);
    // A changed count through Update is a power cycle too.
    tag->Update([](DadiTagConfig& c) { c.powerCycles = 5; });
    EXPECT_EQ(tag->State().powerCycles, 5u);
    const std::vector<vxsim::TagState> expected = {
        {r, 0, 0}, before, after, {after.record, after.zeroAngle, 5}};
    EXPECT_EQ(told, expected);
  }
}

// A power cycle while linked takes the tag off the air until the link has ended.
TEST(SimTagTest, PowerCycleWhileLinkedDropsTheLink) {
  auto tag = MakeTag("ZARO-2.09");
  tag->PowerCycle();
  EXPECT_TRUE(tag->InRange(0));  // not linked: back at once
  tag->Connected(0);
  tag->PowerCycle();
  EXPECT_FALSE(tag->InRange(0));
  tag->Disconnected(10);
  EXPECT_TRUE(tag->InRange(10));
}

}  // namespace
