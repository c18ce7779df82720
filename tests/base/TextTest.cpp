/*
 * Pins down the text helpers of base/Text.h: scanning ints by a pattern, converting between
 * Windows-1251 bytes and QString, formatting into limited room, and trimming both ends. The tests
 * share no state and can run in any order. The scan and format tests also fix what happens at the
 * limit: scanning goes on counting without storing, and formatting drops a character that would
 * fit only in part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Text.h"

namespace {

struct ScanCase {
  const char* text;
  const char* pattern;
  int count;
  std::vector<int> values;
};

TEST(ScanInts, FollowsScanfRules) {
  const ScanCase cases[] = {
      {"120,80,600,680,513", "%d,%d,%d,%d,%d", 5, {120, 80, 600, 680, 513}},
      {"10,20,700", "%d,%d,%d,%d,%d", 3, {10, 20, 700}},
      {" -5, +7", "%d,%d", 2, {-5, 7}},  // blanks before a number are skipped
      {"5 ,7", "%d,%d", 1, {5}},         // but a literal must match at once
      {"4.04b", "%d.%d", 2, {4, 4}},
      {"x.y", "%d.%d", 0, {}},
      {"ZARO-2.08", "ZARO-%d.%d", 2, {2, 8}},
      {"ZAR0-2.08", "ZARO-%d.%d", 0, {}},
      {"DADI0042;", "DADI%d", 1, {42}},
      {"DADI;", "DADI%d", 0, {}},
      {"-", "%d", 0, {}},
      {"", "%d", 0, {}},
  };
  for (const ScanCase& c : cases) {
    int out[5] = {};
    // Only the leading elements are compared, so a row says nothing about what a failed scan
    // leaves in the rest of the array.
    EXPECT_EQ(vx::ScanInts(c.text, c.pattern, out, 5), c.count) << c.text;
    for (size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(out[i], c.values[i]) << c.text;
  }
}

TEST(ScanInts, NeverWritesPastTheOutputArray) {
  // Room for two is handed over; the third element, right behind them, is the guard.
  int out[3] = {0, 0, 77};
  // The result counts the numbers matched, not the numbers stored: 3 here with room for 2. A
  // caller must not use it as an index limit without comparing it with the room.
  EXPECT_EQ(vx::ScanInts("1,2,3", "%d,%d,%d", out, 2), 3);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 77);
}

TEST(Cp1251, DecodesAndEncodesCyrillicAndSymbols) {
  const std::string bytes = "\xCE\xEF\xE5\xF0\xE0\xF2\xEE\xF0 \xB9\xA8\xB8";
  const QString text = vx::FromCp1251(bytes);
  EXPECT_EQ(text, QStringLiteral("Оператор №Ёё"));
  EXPECT_EQ(vx::ToCp1251(text), bytes);
  // U+4E2D has no code in Windows-1251, so it comes back as a question mark.
  EXPECT_EQ(vx::ToCp1251(QStringLiteral("a\u4e2d")), "a?");
  std::string all;
  // 0x98 is the one byte Windows-1251 leaves unassigned, so it is kept out of the round trip.
  for (int b = 0; b < 256; ++b)
    if (b != 0x98) all.push_back(static_cast<char>(b));
  EXPECT_EQ(vx::ToCp1251(vx::FromCp1251(all)), all);
}

TEST(Format, CutsAtTheRoomWithoutSplittingACharacter) {
  EXPECT_EQ(vx::Format("%d-%s", 7, "x"), "7-x");
  const std::string cyr = "ЖЖЖ";  // two bytes each
  // The room counts bytes, with no terminator included: 4 holds two Cyrillic letters, while 3
  // holds one and drops the half of the next.
  auto cut = [](size_t room, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vx::FormatV(room, fmt, args);
    va_end(args);
    return s;
  };
  EXPECT_EQ(cut(3, "%s", cyr.c_str()), "Ж");
  EXPECT_EQ(cut(4, "%s", cyr.c_str()), "ЖЖ");
  EXPECT_EQ(cut(100, "%s", cyr.c_str()), cyr);
}

TEST(TrimControl, RemovesBlanksAndLineEndsAtBothEnds) {
  EXPECT_EQ(vx::TrimControl(std::string_view("\r\n VXDN-4.04\r\n\t")), "VXDN-4.04");
  EXPECT_EQ(vx::TrimControl(std::string_view(" \r\n")), "");
  // Only the ends are trimmed; the blank between the letters stays.
  EXPECT_EQ(vx::TrimControl(QStringLiteral("\x01 a b \x1f")), QStringLiteral("a b"));
}

}  // namespace
