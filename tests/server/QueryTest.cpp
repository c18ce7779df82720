// The server's reading of the registration query, without HTTP.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "server/Query.h"
#include "server/RequestHead.h"
#include "server/Visible.h"

using namespace vx::server;

namespace {

const std::string kFlags = "00000000000000000000000020000000";
const std::string kEndRecord =
    "SERIAL=123&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=ZARO%2d2%2e09&STATE=1&IMEI=+&"
    "FLAGCHECK=" +
    kFlags + "&FLAGRESULT=" + kFlags;

TEST(PercentDecodeTest, DecodesEscapesAndPlusAndRefusesWhatNoClientSends) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"a+b", "a b"},
      {"%ce%EF", "\xce\xef"},
      {"%2d%2e%00", std::string("-.\0", 3)},
      {"-._~!*()", "-._~!*()"},
      {"%", std::nullopt},
      {"ab%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"%4g", std::nullopt},
      {"a b", std::nullopt},
      {"a\tb", std::nullopt},
      {"\xc0", std::nullopt},
      {"a&b", std::nullopt},
      {"a=b", std::nullopt},
      {"a#b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(Cp1251Test, CyrillicAndSignsBecomeUtf8AndTheOneHoleIsRefused) {
  EXPECT_EQ(Cp1251ToUtf8("\xce\xef\xe5\xf0\xe0\xf2\xee\xf0 1"), "Оператор 1");
  EXPECT_EQ(Cp1251ToUtf8("\xc0\xdf\xe0\xff\xa8\xb8"), "АЯаяЁё");
  EXPECT_EQ(Cp1251ToUtf8("\x88\xb9\x96\xa0"), "€№–\u00a0");
  EXPECT_EQ(Cp1251ToUtf8("plain ASCII ~"), "plain ASCII ~");
  EXPECT_EQ(Cp1251ToUtf8("a\x98"), std::nullopt);
}

TEST(ParseQueryTest, TheClientsEndAndStartRecordsAreRead) {
  ParsedQuery end = ParseRegistrationQuery(kEndRecord);
  ASSERT_TRUE(end.record) << end.error;
  EXPECT_EQ(end.record->serial, "123");
  EXPECT_EQ(end.record->executor, "Оператор 1");
  EXPECT_EQ(end.record->firmware, "ZARO-2.09");
  EXPECT_EQ(end.record->state, 1);
  EXPECT_EQ(end.record->imei, " ");
  EXPECT_EQ(end.record->flagCheck, kFlags);
  EXPECT_EQ(end.record->flagResult, kFlags);

  // Start record: empty firmware, no end-only keys; key case and order do not matter.
  ParsedQuery start = ParseRegistrationQuery("state=0&Fwver=&executor=Ivan&SERIAL=000042");
  ASSERT_TRUE(start.record) << start.error;
  EXPECT_EQ(start.record->serial, "000042");
  EXPECT_EQ(start.record->firmware, "");
  EXPECT_EQ(start.record->state, 0);
  EXPECT_FALSE(start.record->imei);
  EXPECT_FALSE(start.record->flagCheck);
}

TEST(ParseQueryTest, BadQueriesAreRefusedWithTheirReason) {
  const std::string ok = "EXECUTOR=x&FWVER=&STATE=0";
  struct Case {
    std::string query;
    std::string reason;
  };
  const Case cases[] = {
      {"", "нет ключа SERIAL"},
      {"SERIAL=1&FWVER=&STATE=0", "нет ключа EXECUTOR"},
      {"SERIAL=1&EXECUTOR=x&STATE=0", "нет ключа FWVER"},
      {"SERIAL=1&EXECUTOR=x&FWVER=", "нет ключа STATE"},
      {"SERIAL=&" + ok, "SERIAL пуст"},
      {"SERIAL=" + std::string(65, '1') + "&" + ok, "значение SERIAL длиннее 64"},
      {"SERIAL=1&EXECUTOR=x&FWVER=&STATE=2", "STATE должен быть 0 или 1"},
      {"SERIAL=1&EXECUTOR=x&FWVER=&STATE=", "STATE должен быть 0 или 1"},
      {"SERIAL=1&EXECUTOR=x&FWVER=&STATE=1&IMEI=+&FLAGCHECK=1", "для STATE=1 нужны"},
      {"SERIAL=1&SERIAL=2&" + ok, "ключ SERIAL повторяется"},
      {"serial=1&SERIAL=2&" + ok, "ключ SERIAL повторяется"},
      {"SERIAL=1&FOO=2&" + ok, "неизвестный ключ FOO"},
      {"SERIAL=1&%3Cscript%3E=2&" + ok, "неизвестный ключ"},
      {"SERIAL&" + ok, "часть запроса без '='"},
      {"SERIAL=1&EXECUTOR=%zz&FWVER=&STATE=0", "неверная %-последовательность"},
      {"SERIAL=1&EXECUTOR=ab%4&FWVER=&STATE=0", "неверная %-последовательность"},
      {"SERIAL=1&EXECUTOR=\xc0&FWVER=&STATE=0", "неверная %-последовательность"},
      {"SERIAL=1&EXECUTOR=" + std::string(257, 'a') + "&FWVER=&STATE=0",
       "значение EXECUTOR длиннее 256"},
      {"SERIAL=1&EXECUTOR=x&FWVER=" + std::string(256, '1') + "&STATE=0",
       "значение FWVER длиннее 255"},
      {"SERIAL=1&" + ok + "&IMEI=" + std::string(33, '1'), "значение IMEI длиннее 32"},
      {"SERIAL=1&" + ok + "&PAD=" + std::string(5000, 'a'), "запрос длиннее 4096"},
      {"SERIAL=1&EXECUTOR=a%00b&FWVER=&STATE=0", "нулевой байт в значении EXECUTOR"},
      {"SERIAL=%00&EXECUTOR=a&FWVER=&STATE=0", "нулевой байт в значении SERIAL"},
      {"SERIAL=%98&EXECUTOR=a&FWVER=&STATE=0", "не в кодировке Windows-1251"},
      {"SERIAL=1&EXECUTOR=a\tb&FWVER=&STATE=0", "неверная %-последовательность"},
      {"SERIAL=1&EXECUTOR=a b&FWVER=&STATE=0", "неверная %-последовательность"},
      {"SERIAL=1&EXECUTOR=a%98&FWVER=&STATE=0", "не в кодировке Windows-1251"},
      {"SERIAL=1&" + ok + "&FLAGCHECK=XYZ", "FLAGCHECK должен состоять из шестнадцатеричных"},
      {"SERIAL=1&" + ok + "&FLAGRESULT=", "FLAGRESULT должен состоять из шестнадцатеричных"},
  };
  for (const Case& c : cases) {
    const ParsedQuery p = ParseRegistrationQuery(c.query);
    EXPECT_FALSE(p.record) << c.query.substr(0, 80);
    EXPECT_EQ(p.error.rfind("ОШИБКА: ", 0), 0u) << p.error;
    EXPECT_NE(p.error.find(c.reason), std::string::npos)
        << c.query.substr(0, 80) << " -> " << p.error;
  }
}

TEST(ParseQueryTest, LimitsAreInclusive) {
  // Every character escaped, as the station sends a text of anything but letters and digits.
  auto escaped = [](size_t n, const char* hh) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += hh;
    return s;
  };
  const std::string query =
      "SERIAL=" + escaped(64, "%2d") + "&EXECUTOR=" + escaped(256, "%ff") +
      "&FWVER=" + escaped(255, "%09") + "&STATE=1&IMEI=" + escaped(32, "%20") +
      "&FLAGCHECK=" + std::string(32, 'f') + "&FLAGRESULT=" + std::string(32, 'F') + "&&";
  ASSERT_LE(query.size(), kMaxQueryBytes);
  const ParsedQuery p = ParseRegistrationQuery(query);
  ASSERT_TRUE(p.record) << p.error;
  EXPECT_EQ(p.record->serial, std::string(64, '-'));
  EXPECT_EQ(p.record->executor.size(), 512u);  // я is two bytes in UTF-8
  EXPECT_EQ(p.record->firmware, std::string(255, '\t'));
  EXPECT_EQ(p.record->imei, std::string(32, ' '));
}

// Whatever the station's encoding makes of a text (letters and digits as they are, a space
// '+', any other byte %hh) is taken: control characters, signs, serials that are not numbers.
TEST(ParseQueryTest, EveryTextTheStationCanEncodeIsTaken) {
  struct Case {
    std::string serial, executor, firmware;  // as sent
    std::string storedSerial, storedExecutor, storedFirmware;
  };
  std::string allBytes;  // %01..%ff but the hole of Windows-1251 (0x98)
  std::string allText;
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;
    char hh[4];
    std::snprintf(hh, sizeof hh, "%%%02x", b);
    allBytes += hh;
    allText += std::string(1, static_cast<char>(b));
  }
  const Case cases[] = {
      {"I12", "Ivan", "", "I12", "Ivan", ""},
      {"%2d5", "%ce%ef%e5%f0%e0%f2%ee%f0+1", "ZARO%2d2%2e09", "-5", "Оператор 1", "ZARO-2.09"},
      {"12a", "a%09b", "ZARO%092%0d%0a", "12a", "a\tb", "ZARO\t2\r\n"},
      {"+1", "%1b%5b2J%7f", "%22%27%3cscript%3e", " 1", "\x1b[2J\x7f", "\"'<script>"},
      {"1", allBytes.substr(0, 3 * 127), allBytes.substr(3 * 127), "1", allText.substr(0, 127),
       *Cp1251ToUtf8(allText.substr(127))},
  };
  for (const Case& c : cases) {
    const std::string query =
        "SERIAL=" + c.serial + "&EXECUTOR=" + c.executor + "&FWVER=" + c.firmware + "&STATE=0";
    const ParsedQuery p = ParseRegistrationQuery(query);
    ASSERT_TRUE(p.record) << query << " -> " << p.error;
    EXPECT_EQ(p.record->serial, c.storedSerial) << query;
    EXPECT_EQ(p.record->executor, c.storedExecutor) << query;
    EXPECT_EQ(p.record->firmware, c.storedFirmware) << query;
  }
}

TEST(VisibleTextTest, ControlAndInvisibleCharactersAreShown) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Оператор 1", "Оператор 1"},
      {"a\tb", "a␉b"},
      {std::string("\0\x01\x1f", 3), "␀␁␟"},
      {"\r\n\x1b[2J", "␍␊␛[2J"},
      {"x\x7f", "x␡"},
      {"\u0085\u00ad\u200b\u202e\u2028\ufeff", "[U+0085][U+00AD][U+200B][U+202E][U+2028][U+FEFF]"},
      {"<script>\"'&", "<script>\"'&"},  // HTML is HtmlEscape's part
      {"\u00a0€№", "\u00a0€№"},
      {"a\xff\xc0" "b\xe2\x82", "a��b��"},
      {"\xed\xa0\x80", "���"},  // a surrogate is no character
  };
  for (const Case& c : cases) EXPECT_EQ(VisibleText(c.in), c.out) << c.in;
}

TEST(HtmlTest, TheFiveSpecialCharactersAreEscaped) {
  EXPECT_EQ(HtmlEscape("<script>alert('x')&\"</script>"),
            "&lt;script&gt;alert(&#39;x&#39;)&amp;&quot;&lt;/script&gt;");
}

TEST(HeadReaderTest, FindsTheEndOfTheHeadWhateverTheBytesComeIn) {
  const std::string head =
      "GET /prog.ashx?SERIAL=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n";
  const std::string bytes = "\r\n" + head + "abcGET / HTTP/1.1\r\n";
  HeadReader whole;
  EXPECT_EQ(whole.Feed(bytes), head.size() + 2);
  HeadReader trickled;
  size_t used = 0;
  for (size_t i = 0; i < bytes.size() && trickled.state() == HeadReader::State::Reading; ++i) {
    EXPECT_EQ(trickled.Started(), i > 2) << i;  // the blank line before a request is no start
    used += trickled.Feed(bytes.substr(i, 1));
  }
  EXPECT_EQ(used, head.size() + 2);
  for (const HeadReader* r : {&whole, &trickled}) {
    ASSERT_EQ(r->state(), HeadReader::State::Complete) << r->Reason();
    EXPECT_EQ(r->Head(), head);
    EXPECT_EQ(r->ContentLength(), 3u);
    EXPECT_EQ(r->Method(), "GET");
    EXPECT_EQ(r->Target(), "/prog.ashx?SERIAL=1");
  }
}

TEST(HeadReaderTest, AHeadWithinEveryLimitIsTaken) {
  std::string head = "HEAD /" + std::string(8000, 'p') + " HTTP/1.1\r\n";
  // 32 fields in 8148 bytes (Expect counts, though it is not passed on).
  for (int i = 0; i < 29; ++i) {
    head += "X-" + std::to_string(100 + i) + ": " + std::string(270, 'v') + "\r\n";
  }
  head += "Host: x\r\nContent-Length: 1024\r\nExpect: 100-Continue\r\n\r\n";
  HeadReader r;
  EXPECT_EQ(r.Feed(head), head.size());
  ASSERT_EQ(r.state(), HeadReader::State::Complete) << r.Reason();
  EXPECT_EQ(r.ContentLength(), 1024u);
  EXPECT_TRUE(r.ExpectsContinue());
  EXPECT_EQ(r.Head().find("Expect"), std::string::npos);
  HeadReader old;  // HTTP/1.0 needs no Host
  old.Feed("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.state(), HeadReader::State::Complete) << old.Reason();
}

TEST(HeadReaderTest, MalformedOrOversizedHeadsAreRefusedWithTheirStatus) {
  const std::string host = "Host: x\r\n";
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\n", 400},
      {"GET /  HTTP/1.1\r\n", 400},
      {"GET / HTTP/1.1 x\r\n", 400},
      {"G(T / HTTP/1.1\r\n", 400},
      {"GET /a\x01b HTTP/1.1\r\n", 400},
      {"GET /\xd0\x90 HTTP/1.1\r\n", 400},
      {"GET / HTTP/2.0\r\n", 505},
      {"GET / HTTX/1.1\r\n", 400},
      {"GET /" + std::string(8200, 'a'), 414},
      {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + " folded: x\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X: a\x1b[2J\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "X: a\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), 431},
      {"GET / HTTP/1.1\r\n" + host + "X: " + std::string(8180, 'a') + "\r\n", 431},
      {"POST / HTTP/1.1\r\n", 405},
      {"OPTIONS * HTTP/1.1\r\n", 405},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1025\r\n", 413},
      {"GET / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999\r\n", 400},
      {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n", 411},
      {"GET / HTTP/1.1\r\n" + host + "Expect: something\r\n", 417},
      {"GET / HTTP/1.1\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    HeadReader r;
    r.Feed(c.bytes);
    EXPECT_EQ(r.state(), HeadReader::State::Refused) << c.bytes.substr(0, 60);
    EXPECT_EQ(r.Status(), c.status) << c.bytes.substr(0, 60) << " -> " << r.Reason();
    EXPECT_EQ(r.Reason().rfind("ОШИБКА: ", 0), 0u) << r.Reason();
  }
}

TEST(LoggedTextTest, EveryByteButPrintableAsciiIsEscaped) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "-"},
      {"/prog.ashx", "/prog.ashx"},
      {"/x%0aforged", "/x%0aforged"},  // the raw path: an escape is not decoded
      {"/a\nb\r", "/a\\x0ab\\x0d"},
      {"\x1b[2J", "\\x1b[2J"},
      {"a b\tc", "a\\x20b\\x09c"},
      {"\\x41", "\\\\x41"},  // a backslash in the input cannot pass for an escape
      {"\x7f\xd0\x90", "\\x7f\\xd0\\x90"},
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoggedText(c.in), c.out) << c.in;
  EXPECT_EQ(LoggedText(std::string(300, 'p')), std::string(256, 'p') + "...");
  EXPECT_EQ(LoggedText("\n\n\n", 2), "\\x0a\\x0a...");
}

}  // namespace
