// The settings record and the decoding of answer frames, against frames written out by hand.
#include <gtest/gtest.h>

#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vx::tag;

namespace {

using Record = std::array<uint8_t, kSettingsRecordSize>;

// A record written byte by byte: offset, then the bytes found there.
Record HandMade(std::initializer_list<std::pair<size_t, std::vector<uint8_t>>> parts) {
  Record r{};
  for (const auto& [at, bytes] : parts) std::copy(bytes.begin(), bytes.end(), r.begin() + at);
  return r;
}

struct RecordCase {
  const char* name;
  TagSettings settings;
  Record bytes;
};

std::vector<RecordCase> RecordCases() {
  TagSettings plain;
  plain.period = 600;
  plain.motionPeriod = 60;
  plain.duration = 1;
  plain.voltage = 305;
  plain.tiltMode = 3;
  plain.out1 = {1, 120, -15};
  plain.out2 = {1, -1, -300};
  plain.radioPower = 9;
  plain.flags = FlagAngleOnlyWhileMoving | FlagMeasureTemperature;
  plain.sensitivity = 6;

  TagSettings position;
  position.period = 100000;
  position.motionPeriod = 100000;
  position.duration = 4;
  position.tiltMode = kPositionSensorMode;
  position.out1 = {2, 60, 0};  // axis Z, tolerance 60
  position.out2 = {0, 0x0500, 0};
  position.wideTriggerTime = 1000;
  position.radioPower = 9;
  position.sensitivity = 6;

  return {
      {"measuring mode with both outputs", plain,
       HandMade({{1, {0x58, 0x02, 0, 0}},
                 {5, {60, 0, 0, 0}},
                 {9, {1, 0, 0, 0}},
                 {13, {100, 0, 0, 0}},
                 {17, {0x31, 0x01, 0, 0}},
                 {21, {3}},
                 {46, {1, 120, 0, 0xF1, 0xFF}},
                 {51, {1, 0xFF, 0xFF, 0xD4, 0xFE}},
                 {56, {9, 3, 6}}})},
      // The trigger time goes out as four bytes over output 2's mode and its upper threshold's
      // low byte; the high byte of that threshold stays.
      {"position sensor", position,
       HandMade({{1, {0xA0, 0x86, 0x01, 0}},
                 {5, {0xA0, 0x86, 0x01, 0}},
                 {9, {4, 0, 0, 0}},
                 {13, {100, 0, 0, 0}},
                 {21, {16}},
                 {46, {2, 60, 0, 0xE8, 0x03, 0, 0, 0x05}},
                 {56, {9, 0, 6}}})},
  };
}

TEST(TagSettings, EncodesEveryFieldAtItsOffset) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeSettings(c.settings), c.bytes);
  }
}

TEST(TagSettings, DecodesWhatItEncodes) {
  for (const RecordCase& c : RecordCases()) {
    SCOPED_TRACE(c.name);
    TagSettings expected = c.settings;
    if (expected.wideTriggerTime) {  // read back, the time is output 1's lower threshold
      expected.out1.lower = static_cast<int16_t>(*expected.wideTriggerTime);
      expected.wideTriggerTime.reset();
    }
    EXPECT_EQ(DecodeSettings(c.bytes.data()), expected);
  }
  const Record r = HandMade({{1, {0xFF, 0xFF, 0xFF, 0xFF}}, {17, {0xB0, 0x04, 0, 0}}});
  EXPECT_EQ(DecodeSettings(r.data()).period, -1);  // shown as signed text
  EXPECT_EQ(DecodeSettings(r.data()).voltage, 1200u);
}

std::vector<uint8_t> Frame(uint8_t code, const std::vector<uint8_t>& payload) {
  return AnswerFrameBytes(code, payload);
}

TagAnswer Decode(const std::vector<uint8_t>& frame) {
  return DecodeAnswer(frame.data(), static_cast<uint8_t>(frame.size()));
}

TEST(TagAnswers, AreSortedByTheirCode) {
  const Record r = RecordCases()[0].bytes;
  const std::vector<uint8_t> record(r.begin(), r.end());
  struct Case {
    std::vector<uint8_t> frame;
    AnswerKind kind;
  } cases[] = {
      {Frame(CmdReadSettings, record), AnswerKind::Settings},
      {Frame(CmdWriteSettings, record), AnswerKind::WriteEcho},
      {Frame(CmdReadVersion, {'Z', 0}), AnswerKind::FirmwareVersion},
      {Frame(CmdReadLoaderVersion, {'N', 0}), AnswerKind::LoaderVersion},
      {Frame(CmdCheckNfc, {}), AnswerKind::NfcChecked},
      {Frame(CmdCheckAccStill, {}), AnswerKind::StillChecked},
      {Frame(CmdCheckAccMoving, {}), AnswerKind::MovingChecked},
      {Frame(CmdReadLiveParams, std::vector<uint8_t>(14, 0)), AnswerKind::Live},
      {Frame(CmdSetZeroAngle, {}), AnswerKind::ZeroAngleSet},
      {Frame(CmdStartBootloader, {0}), AnswerKind::Ignored},
      {Frame(0x42, {0}), AnswerKind::Ignored},
      // A settings answer too short for its record, or a live answer without its motion byte,
      // cannot be read: nothing is taken from the zeros after it.
      {Frame(CmdReadSettings, std::vector<uint8_t>(58, 1)), AnswerKind::Ignored},
      {Frame(CmdReadLiveParams, std::vector<uint8_t>(13, 1)), AnswerKind::Ignored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << std::hex << int(c.frame[7]));
    EXPECT_EQ(Decode(c.frame).kind, c.kind);
  }
  const TagAnswer settings = Decode(cases[0].frame);
  EXPECT_EQ(settings.settings.period, 600);
  EXPECT_EQ(settings.length, 67);
}

TEST(TagAnswers, VersionTextsEndAtTheirZeroOrTheFrame) {
  EXPECT_EQ(Decode(Frame(CmdReadVersion, {'Z', 'A', 'R', 'O', '-', '2', '.', '0', '8', 0, 'x'})).text,
            "ZARO-2.08");
  EXPECT_EQ(Decode(Frame(CmdReadLoaderVersion, {'N', 'R', 'F'})).text, "NRF");
  EXPECT_EQ(Decode(Frame(CmdReadVersion, {})).text, "");
}

// Whole answers as a tag sends them, checksum included, written out byte by byte: the frame
// builder the other tests use must produce exactly these.
TEST(TagAnswers, FramesWrittenOutByHandDecodeToWhatTheyCarry) {
  // Length 67, code 0xFB, the record of the first record case, checksum 0xCC.
  const std::vector<uint8_t> settings = {
      0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB,                          // header
      0x00, 0x58, 0x02, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,  // 0..11
      0x00, 0x64, 0x00, 0x00, 0x00, 0x31, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00,  // 12..23
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 24..35
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x78,  // 36..47
      0x00, 0xF1, 0xFF, 0x01, 0xFF, 0xFF, 0xD4, 0xFE, 0x09, 0x03, 0x06,        // 48..58
      0xCC};
  const std::vector<uint8_t> version = {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8,
                                        'Z',  'A',  'R',  'O',  '-',  '2',  '.',  '0',
                                        '8',  0x00, 0x1F};
  const std::vector<uint8_t> loader = {0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64,
                                       'N',  'R',  'F',  'L',  'D',  'R',  '-',  '1',
                                       '.',  '0',  '2',  0x00, 0x08};
  // Temperature 21, angle -42 (0xFFD6), output 1 on, output 2 off, motion 4; checksum 0x35.
  const std::vector<uint8_t> live = {0x16, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x68,
                                     0x15, 0xD6, 0xFF, 0x09, 0x09, 0x09, 0x09, 0x09,
                                     0x09, 0x01, 0x09, 0x00, 0x09, 0x04, 0x35};

  const TagAnswer a = Decode(settings);
  ASSERT_EQ(a.kind, AnswerKind::Settings);
  EXPECT_EQ(a.length, 67);
  EXPECT_EQ(a.settings, RecordCases()[0].settings);
  const Record r = RecordCases()[0].bytes;
  EXPECT_EQ(Frame(CmdReadSettings, std::vector<uint8_t>(r.begin(), r.end())), settings);

  const TagAnswer v = Decode(version);
  EXPECT_EQ(v.kind, AnswerKind::FirmwareVersion);
  EXPECT_EQ(v.text, "ZARO-2.08");
  EXPECT_EQ(Frame(CmdReadVersion, {'Z', 'A', 'R', 'O', '-', '2', '.', '0', '8', 0}), version);

  const TagAnswer l = Decode(loader);
  EXPECT_EQ(l.kind, AnswerKind::LoaderVersion);
  EXPECT_EQ(l.text, "NRFLDR-1.02");

  const TagAnswer p = Decode(live);
  ASSERT_EQ(p.kind, AnswerKind::Live);
  EXPECT_EQ(p.live, (LiveValues{21, -42, 1, 0, 4}));
  EXPECT_EQ(Frame(CmdReadLiveParams, std::vector<uint8_t>(live.begin() + 8, live.end() - 1)), live);
}

}  // namespace
