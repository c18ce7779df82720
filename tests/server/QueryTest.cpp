// The server's reading of the registration query, without HTTP.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "server/Query.h"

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
      {"SERIAL=12a&" + ok, "SERIAL должен состоять из цифр"},
      {"SERIAL=&" + ok, "SERIAL должен состоять из цифр"},
      {"SERIAL=+1&" + ok, "SERIAL должен состоять из цифр"},
      {"SERIAL=1234567890123456789&" + ok, "значение SERIAL длиннее 18"},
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
      {"SERIAL=1&EXECUTOR=" + std::string(129, 'a') + "&FWVER=&STATE=0",
       "значение EXECUTOR длиннее 128"},
      {"SERIAL=1&EXECUTOR=x&FWVER=" + std::string(65, '1') + "&STATE=0",
       "значение FWVER длиннее 64"},
      {"SERIAL=1&" + ok + "&IMEI=" + std::string(33, '1'), "значение IMEI длиннее 32"},
      {"SERIAL=1&" + ok + "&PAD=" + std::string(5000, 'a'), "запрос длиннее 4096"},
      {"SERIAL=1&EXECUTOR=a%09b&FWVER=&STATE=0", "управляющие символы в значении EXECUTOR"},
      {"SERIAL=1&EXECUTOR=a%00b&FWVER=&STATE=0", "управляющие символы в значении EXECUTOR"},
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
  const std::string query =
      "SERIAL=" + std::string(18, '9') + "&EXECUTOR=" + std::string(128, 'a') +
      "&FWVER=" + std::string(64, 'b') + "&STATE=1&IMEI=" + std::string(32, '1') +
      "&FLAGCHECK=" + std::string(32, 'f') + "&FLAGRESULT=" + std::string(32, 'F') + "&&";
  const ParsedQuery p = ParseRegistrationQuery(query);
  ASSERT_TRUE(p.record) << p.error;
  EXPECT_EQ(p.record->executor.size(), 128u);
}

TEST(HtmlTest, TheFiveSpecialCharactersAreEscaped) {
  EXPECT_EQ(HtmlEscape("<script>alert('x')&\"</script>"),
            "&lt;script&gt;alert(&#39;x&#39;)&amp;&quot;&lt;/script&gt;");
}

}  // namespace
