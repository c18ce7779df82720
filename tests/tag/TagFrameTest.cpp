#include <gtest/gtest.h>

#include <cstring>

#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vx::tag;

namespace {

std::vector<uint8_t> Frame(const std::array<uint8_t, kShortRequestBlockSize>& block) {
  return std::vector<uint8_t>(block.begin() + 13, block.end());
}

TEST(FrameChecksum, IsCrc8Maxim) {
  EXPECT_EQ(FrameChecksum(nullptr, 0), 0);
  EXPECT_EQ(FrameChecksum(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xA1);
  const uint8_t one = 1;
  EXPECT_EQ(FrameChecksum(&one, 1), 0x5E);
}

TEST(TagFrame, ShortRequestsCarryTheirElevenFrameBytes) {
  const std::pair<uint8_t, uint8_t> cases[] = {{0xF8, 0x16}, {0xFB, 0x43}, {0xFE, 0xBC},
                                               {0x64, 0x98}, {0x65, 0x5C}, {0x66, 0x09},
                                               {0x67, 0xCD}, {0x68, 0xD5}, {0x69, 0x11}};
  for (auto [code, crc] : cases) {
    const auto block = ShortRequestBlock(code);
    EXPECT_EQ(std::memcmp(block.data(), "BLE_STR_SEND:", 13), 0);
    EXPECT_EQ(Frame(block), (std::vector<uint8_t>{0x09, 0, 0, 0, 0, 0, 0, code, 0, crc, 0}))
        << std::hex << int(code);
  }
}

TEST(TagFrame, TheSettingsWriteFollowsTheAdaptersFirmware) {
  std::array<uint8_t, kSettingsRecordSize> record{};
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
  for (int32_t adapter : {404, 405, 0}) {
    const auto block = SettingsWriteBlock(record, adapter);
    const uint8_t* frame = block.data() + 13;
    EXPECT_EQ(frame[0], adapter <= 404 ? 68 : 67) << adapter;
    EXPECT_EQ(frame[1], 0);
    EXPECT_EQ(frame[7], CmdWriteSettings);
    EXPECT_EQ(std::memcmp(frame + 8, record.data(), record.size()), 0);
    EXPECT_EQ(frame[67], FrameChecksum(frame, 67)) << adapter;  // covers the raised length too
  }
  const auto a = SettingsWriteBlock(record, 404), b = SettingsWriteBlock(record, 405);
  EXPECT_NE(a[13 + 67], b[13 + 67]);
}

// Every frame the decoder must drop unread, and the longest one it can still check: whether
// the frame check passes, and whether the decoder takes the frame at all.
TEST(TagFrame, AnswersAreCheckedInsideTheWorkBuffer) {
  const std::vector<uint8_t> version = AnswerFrameBytes(CmdReadVersion, {'Z', 'A', 'R', 'O', 0});
  AnswerFrame f;
  ASSERT_TRUE(ValidateAnswer(version.data(), static_cast<uint8_t>(version.size()), f));
  EXPECT_EQ(f.code, CmdReadVersion);
  EXPECT_EQ(f.length, 13);

  std::vector<uint8_t> flipped = version;
  flipped.back() ^= 0x01;  // one bit of the checksum
  const std::vector<uint8_t> truncated(version.begin(), version.end() - 3);
  std::vector<uint8_t> length256 = version;
  length256[1] = 0x01;
  // All 255 bytes received, the length field 255: the checksum would lie past the buffer.
  std::vector<uint8_t> length255(255, 0);
  length255[0] = 0xFF;
  // A checksum that matches, but no header to read a code from.
  std::vector<uint8_t> headless = {7, 0, 0, 0, 0, 0, 0, 0};
  headless[7] = FrameChecksum(headless.data(), 7);
  // Length 254 with the checksum in the last byte of the buffer is still checkable.
  std::vector<uint8_t> longest(255, 0);
  longest[0] = 254;
  longest[254] = FrameChecksum(longest.data(), 254);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool checks;   // ValidateAnswer
    bool decoded;  // DecodeAnswer takes it (a code it ignores counts)
  } cases[] = {
      {"the frame as sent", version, true, true},
      {"one bit of the checksum flipped", flipped, false, false},
      {"the last three bytes missing", truncated, false, false},
      {"length 256", length256, false, false},
      {"length 255", length255, false, false},
      // Checked against the zeros past the end, an empty answer would pass.
      {"nothing at all", {}, false, false},
      {"shorter than its header", headless, true, false},
      {"length 254", longest, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto count = static_cast<uint8_t>(c.bytes.size());
    EXPECT_EQ(ValidateAnswer(c.bytes.data(), count, f), c.checks);
    EXPECT_EQ(DecodeAnswer(c.bytes.data(), count).kind != AnswerKind::Invalid, c.decoded);
  }
  EXPECT_FALSE(ValidateAnswer(nullptr, 0, f));
}

}  // namespace
