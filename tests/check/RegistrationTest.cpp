// The registration request without a window or a network: the query byte for byte, every
// outcome of the HTTP seam with its lines, warnings and request log mark, and the settings.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "EventLog.h"
#include "IniFile.h"
#include "Text.h"
#include "check/Registration.h"
#include "check/ScriptedHttpClient.h"
#include "check/ServerSettings.h"
#include "server/Query.h"

using namespace vx::check;

namespace {

const std::string kFlags = "00000000000000000000000020000000";

TEST(EncodeQueryTest, ValuesBecomeWindows1251WithLowerCaseEscapes) {
  struct Case {
    QString text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"DADI123 abc XYZ", "DADI123+abc+XYZ"},
      {"Оператор 1", "%ce%ef%e5%f0%e0%f2%ee%f0+1"},
      {"ZARO-2.09", "ZARO%2d2%2e09"},
      {"А", "%c0"},
      {"я", "%ff"},
      {"Ёё", "%a8%b8"},
      {"\t", "%09"},
      {"a_b.c~*'()!", "a%5fb%2ec%7e%2a%27%28%29%21"},
      {"&=?%+#/", "%26%3d%3f%25%2b%23%2f"},
      {"€№", "%88%b9"},
      {"中", "%3f"},  // no Windows-1251 form: '?' as the conversion gives it
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeQueryValue(c.text), c.encoded) << c.encoded;
  EXPECT_EQ(EncodeQueryBytes(std::string("\0\x7f\x80", 3)), "%00%7f%80");
}

TEST(EncodeQueryTest, QueriesOfStartAndEndRecordsComeOutByteForByte) {
  const RecordTexts texts{"DADI123", "Оператор 1", "ZARO-2.09"};
  EXPECT_EQ(BuildQuery(texts, false),
            "?SERIAL=123&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=ZARO%2d2%2e09&STATE=1&IMEI=+&"
            "FLAGCHECK=00000000000000000000000020000000&"
            "FLAGRESULT=00000000000000000000000020000000");
  // The start record is made before the version is read: nothing after "&FWVER=".
  EXPECT_EQ(BuildQuery({"DADI123", "Оператор 1", ""}, true),
            "?SERIAL=123&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=&STATE=0");
  EXPECT_EQ(SerialOf("DADI"), "");
  EXPECT_EQ(SerialOf("DAD"), "");
  EXPECT_EQ(SerialOf("DADI7"), "7");
}

// The client's encoder and the reference server's decoder agree on every Windows-1251 byte
// and on every character a panel may show.
TEST(EncodeQueryTest, TheServerDecodesWhatTheClientEncodes) {
  for (int b = 1; b < 256; ++b) {
    if (b == 0x98) continue;  // no character in Windows-1251
    const std::string byte(1, static_cast<char>(b));
    const auto bytes = vx::server::PercentDecode(EncodeQueryBytes(byte));
    ASSERT_EQ(bytes, byte) << b;
    EXPECT_EQ(vx::server::Cp1251ToUtf8(*bytes), vx::ToUtf8(vx::FromCp1251(byte))) << b;
  }
  const auto parsed = vx::server::ParseRegistrationQuery(
      BuildQuery({"DADI4711", "Пётр Иванов-Щукин", "ZARO-2.09"}, false).substr(1));
  ASSERT_TRUE(parsed.record) << parsed.error;
  EXPECT_EQ(parsed.record->serial, "4711");
  EXPECT_EQ(parsed.record->executor, "Пётр Иванов-Щукин");
  EXPECT_EQ(parsed.record->firmware, "ZARO-2.09");
  EXPECT_EQ(parsed.record->imei, " ");
  EXPECT_EQ(parsed.record->flagCheck, kFlags);
}

TEST(ShownAnswerTest, AnswersAreCutAndEscapedForOneLogLine) {
  struct Case {
    std::string body;
    bool truncated;
    std::string shown;
  };
  const Case cases[] = {
      {"", false, ""},
      {"ok", false, "ok"},
      {"Ошибка: нет", false, "Ошибка: нет"},
      {std::string("a\0b\r\n\x7f", 6), false, "a\\x00b\\x0d\\x0a\\x7f"},
      {"C:\\path", false, "C:\\\\path"},
      {"\xce\xef\xe5", false, "\\xce\\xef\\xe5"},  // Windows-1251 bytes are not UTF-8
      {"\xd0", false, "\\xd0"},                    // half a UTF-8 letter
      {"\xc2\x85", false, "\\xc2\\x85"},           // a C1 control character
      {"OKAY", true, "OKAY…"},
      {std::string(250, 'x'), false, std::string(200, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownAnswer(c.body, c.truncated), c.shown) << c.shown;
}

// What the window would show: log lines, warnings and what the request waited for.
struct RecordingSink : RegistrationSink {
  std::vector<std::pair<int, std::string>> lines;
  std::vector<std::string> warnings;
  std::vector<std::string> waiting;
  std::vector<std::string> order;  // "log", "warning", "waiting", "over"
  void Log(int level, const std::string& text) override {
    lines.emplace_back(level, text);
    order.push_back("log");
  }
  void Warning(const std::string& text) override {
    warnings.push_back(text);
    order.push_back("warning");
  }
  void Waiting(const std::string& text) override {
    waiting.push_back(text);
    order.push_back("waiting");
  }
  void WaitOver() override { order.push_back("over"); }
};

struct RegistrationTest : ::testing::Test {
  QTemporaryDir dir;
  std::string logPath = QDir(dir.path()).filePath(kRequestLogName).toStdString();
  ScriptedHttpClient http;
  RecordingSink sink;
  Registration registration{http, sink, RequestLog(logPath, [] {
                              return QDateTime(QDate(2024, 5, 7), QTime(13, 45, 10));
                            })};
  ServerSettings server{"reg.plant.local", 8080, true, "/opt/vxorial/VXOrialConf.ini"};
  RecordTexts texts{"DADI123", "Оператор 1", "ZARO-2.09"};

  std::string LogFile() const {
    QFile f(QString::fromStdString(logPath));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll().toStdString();
  }
  // The mark that ends the last line of the request log.
  std::string LastMark() const {
    const auto lines = ParseRequestLog(LogFile());
    return lines.empty() ? "<none>" : lines.back().mark;
  }
};

TEST_F(RegistrationTest, AnOkAnswerRegistersTheDeviceWithTheRightRequest) {
  http.results.push_back(HttpResult::Answer(200, "OK"));
  EXPECT_TRUE(registration.Register(server, texts, false, false));
  EXPECT_EQ(registration.State(), RegistrationState::Accepted);
  ASSERT_EQ(http.requests.size(), 1u);
  const HttpRequest& r = http.requests[0];
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.host, "reg.plant.local");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.target, "/prog.ashx" + BuildQuery(texts, false));
  EXPECT_EQ(r.userAgent, "VX_ORIAL Check");
  EXPECT_EQ(r.maxBody, 4000u);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0],
            std::make_pair(int{vx::LogSuccess}, std::string("Прибор успешно добавлен в базу")));
  EXPECT_TRUE(sink.warnings.empty());
  EXPECT_EQ(LastMark(), "[OK]");
}

// Every failing step: its red line with the code, its warning on a second attempt only, and
// the mark in the request log.
TEST_F(RegistrationTest, EachFailedStepGivesItsLineItsWarningAndItsMark) {
  struct Case {
    HttpResult result;
    RegistrationState state;
    std::string line;
    std::string warning;  // second attempt
    std::string mark;
  };
  const std::string receiveWarning =
      "Ошибка получения ответа от сервера. Обратитесь к системному администратору";
  const Case cases[] = {
      {HttpResult::Failure(HttpStage::OpenSession, 2), RegistrationState::SessionFailed,
       "Ошибка 2 при открытии соединения.", "", "[FAILED session 2]"},
      {HttpResult::Failure(HttpStage::Connect, 7), RegistrationState::ConnectFailed,
       "Ошибка 7 при установлении соединения.",
       "Ошибка установки соединения с сервером. Обратитесь к системному администратору",
       "[FAILED connect 7]"},
      {HttpResult::Failure(HttpStage::Connect, 6), RegistrationState::ConnectFailed,
       "Ошибка 6 при установлении соединения.",
       "Ошибка установки соединения с сервером. Обратитесь к системному администратору",
       "[FAILED connect 6]"},
      {HttpResult::Failure(HttpStage::OpenRequest, 3), RegistrationState::RequestFailed,
       "Ошибка 3 при создании запроса.",
       "Ошибка отправки запроса к серверу. Обратитесь к системному администратору",
       "[FAILED request 3]"},
      {HttpResult::Failure(HttpStage::Send, 55), RegistrationState::SendFailed,
       "Ошибка 55 при отправке данных.",
       "Ошибка отправки данных к серверу. Обратитесь к системному администратору",
       "[FAILED send 55]"},
      {HttpResult::Failure(HttpStage::Receive, 28), RegistrationState::ReceiveFailed,
       "Ошибка 28 при получении ответа.", receiveWarning, "[FAILED receive 28]"},
      {HttpResult::Failure(HttpStage::Receive, 18), RegistrationState::ReceiveFailed,
       "Ошибка 18 при получении ответа.", receiveWarning, "[FAILED receive 18]"},
      {HttpResult::Answer(200, "ok"), RegistrationState::AnswerRejected,
       "Неизвестный ответ от сервера (длина 2): ok", receiveWarning, "[FAILED answer HTTP 200]"},
      {HttpResult::Answer(200, ""), RegistrationState::AnswerRejected,
       "Неизвестный ответ от сервера (длина 0): ", receiveWarning, "[FAILED answer HTTP 200]"},
      {HttpResult::Answer(200, "O"), RegistrationState::AnswerRejected,
       "Неизвестный ответ от сервера (длина 1): O", receiveWarning, "[FAILED answer HTTP 200]"},
      {HttpResult::Answer(500, "OK? No: the server failed"), RegistrationState::AnswerRejected,
       "Ошибка HTTP 500 от сервера (длина 25): OK? No: the server failed", receiveWarning,
       "[FAILED answer HTTP 500]"},
      {HttpResult::Answer(302, "OK"), RegistrationState::AnswerRejected,
       "Ошибка HTTP 302 от сервера (длина 2): OK", receiveWarning, "[FAILED answer HTTP 302]"},
  };
  for (const Case& c : cases) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(c.line + (second ? " (second attempt)" : " (first attempt)"));
      sink = {};
      http.results.push_back(c.result);
      EXPECT_FALSE(registration.Register(server, texts, true, second));
      EXPECT_EQ(registration.State(), c.state);
      ASSERT_FALSE(sink.lines.empty());
      EXPECT_EQ(sink.lines[0], std::make_pair(int{vx::LogError}, c.line));
      if (second && !c.warning.empty()) {
        EXPECT_EQ(sink.warnings, std::vector<std::string>{c.warning});
        EXPECT_EQ(sink.order.back(), "warning");  // after the red line
      } else {
        EXPECT_TRUE(sink.warnings.empty());
      }
      EXPECT_EQ(LastMark(), c.mark);
    }
  }
}

TEST_F(RegistrationTest, OkIsSuccessWhateverFollowsButOnlyWithA2xxStatus) {
  struct Case {
    long status;
    std::string body;
    bool truncated;
    bool accepted;
  };
  const Case cases[] = {
      {200, "OK", false, true},   {200, "OK, записано", false, true},
      {204, "OK", false, true},   {200, "OK" + std::string(3998, 'x'), true, true},
      {200, " OK", false, false}, {200, "Ok", false, false},
      {404, "OK", false, false},  {503, "OK", false, false},
  };
  for (const Case& c : cases) {
    http.results.push_back(HttpResult::Answer(c.status, c.body, c.truncated));
    EXPECT_EQ(registration.Register(server, texts, false, false), c.accepted)
        << c.status << " " << c.body.substr(0, 10);
  }
}

// 4000 bytes of binary from a longer answer: the line names 4000 bytes and shows a short,
// escaped beginning (its first 200 bytes), never the whole buffer.
TEST_F(RegistrationTest, ALongBinaryAnswerIsShownShortAndEscaped) {
  const std::string body = std::string("\0\x7f\xc3\\", 4) + std::string(196, 'a') +
                           std::string(3800, '\xfe');
  http.results.push_back(HttpResult::Answer(200, body, true));
  EXPECT_FALSE(registration.Register(server, texts, true, true));
  ASSERT_FALSE(sink.lines.empty());
  EXPECT_EQ(sink.lines[0].second, "Неизвестный ответ от сервера (длина 4000): \\x00\\x7f\\xc3\\\\" +
                                      std::string(196, 'a') + "…");
}

TEST_F(RegistrationTest, TheFailureDetailFollowsTheRedLine) {
  http.results.push_back(
      HttpResult::Failure(HttpStage::Receive, 28, "время ожидания (30000 мс) истекло"));
  EXPECT_FALSE(registration.Register(server, texts, false, false));
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0].second, "Ошибка 28 при получении ответа.");
  EXPECT_EQ(sink.lines[1],
            std::make_pair(int{vx::LogInfo},
                           std::string("Подробности: время ожидания (30000 мс) истекло")));
}

TEST_F(RegistrationTest, WithoutAServerNothingIsSentAndTheLineSaysWhatToSet) {
  server.host.clear();
  for (bool second : {false, true}) {
    sink = {};
    EXPECT_FALSE(registration.Register(server, texts, true, second));
    EXPECT_EQ(registration.State(), RegistrationState::NoServer);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, vx::LogError);
    const std::string& line = sink.lines[0].second;
    for (const char* part : {"Host=", "Port=", "[SERVER]", "/opt/vxorial/VXOrialConf.ini"}) {
      EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
    }
    EXPECT_TRUE(sink.warnings.empty());
  }
  EXPECT_TRUE(http.requests.empty());
  // The record is kept in the request log all the same.
  EXPECT_EQ(LastMark(), "[NOT SENT no server]");
  EXPECT_EQ(UnconfirmedQueries(logPath), std::vector<std::string>{BuildQuery(texts, true)});
}

// VX_REGISTRATION_SERVER set but naming no usable server: nothing is sent (the file's server is
// not taken instead), and the line names the variable, its text and why.
TEST_F(RegistrationTest, AnUnusableVariableSendsNothingAndTheLineSaysWhy) {
  server = ServerFromVariable("reg.plant.local:0", "/opt/vxorial/VXOrialConf.ini");
  EXPECT_FALSE(registration.Register(server, texts, true, true));
  EXPECT_EQ(registration.State(), RegistrationState::UnusableServer);
  EXPECT_TRUE(http.requests.empty());
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0],
            std::make_pair(int{vx::LogError},
                           std::string("Сервер регистрации в VX_REGISTRATION_SERVER=\"reg.plant.local:0\" "
                                       "задан неверно (порт должен быть числом от 1 до 65535), "
                                       "запись не отправлена: укажите host:port или "
                                       "https://host:port")));
  EXPECT_TRUE(sink.warnings.empty());
  EXPECT_EQ(LastMark(), "[NOT SENT unusable VX_REGISTRATION_SERVER]");
}

TEST_F(RegistrationTest, TheOperatorSeesWhatTheRequestWaitsFor) {
  http.results.push_back(HttpResult::Answer(200, "OK"));
  ASSERT_TRUE(registration.Register(server, texts, true, false));
  EXPECT_EQ(sink.waiting,
            (std::vector<std::string>{
                "Ожидание сервера регистрации reg.plant.local:8080: установление соединения, 1 с",
                "Ожидание сервера регистрации reg.plant.local:8080: отправка данных, 2 с",
                "Ожидание сервера регистрации reg.plant.local:8080: получение ответа, 3 с"}));
  EXPECT_EQ(sink.order, (std::vector<std::string>{"waiting", "waiting", "waiting", "over", "log"}));
}

TEST_F(RegistrationTest, AServerOfTheVariableIsShownAsSuch) {
  server = ServerFromVariable("https://reg.plant.local", "x.ini");
  http.results.push_back(HttpResult::Answer(200, "OK"));
  ASSERT_TRUE(registration.Register(server, texts, true, false));
  EXPECT_EQ(sink.waiting.at(0),
            "Ожидание сервера регистрации https://reg.plant.local:443 (VX_REGISTRATION_SERVER): "
            "установление соединения, 1 с");
  EXPECT_TRUE(http.requests[0].tls);
  EXPECT_EQ(http.requests[0].host, "reg.plant.local");
  EXPECT_EQ(http.requests[0].port, 443);
}

TEST_F(RegistrationTest, HttpsHostsUseTlsAndTheirPort) {
  server = ServerSettings{"https://reg.plant.local/", 80, false, "x.ini"};
  http.results.push_back(HttpResult::Answer(200, "OK"));
  ASSERT_TRUE(registration.Register(server, texts, true, false));
  EXPECT_TRUE(http.requests[0].tls);
  EXPECT_EQ(http.requests[0].host, "reg.plant.local");
  EXPECT_EQ(http.requests[0].port, 443);
}

// The request log line is on disk before the request goes out: a program that ends while it
// waits still leaves the record, without a mark.
TEST_F(RegistrationTest, TheRequestIsLoggedBeforeItGoesOut) {
  struct PeekingClient : HttpClient {
    RegistrationTest* test;
    std::string seen;
    HttpResult Get(const HttpRequest&) override {
      seen = test->LogFile();
      return HttpResult::Failure(HttpStage::Receive, 28);
    }
  } peeking;
  peeking.test = this;
  Registration reg(peeking, sink, RequestLog(logPath, [] {
                     return QDateTime(QDate(2024, 5, 7), QTime(13, 45, 10));
                   }));
  const std::string query = BuildQuery(texts, true);
  ASSERT_FALSE(reg.Register(server, texts, true, false));
  const std::string date =
      vx::ToUtf8(QLocale::system().toString(QDate(2024, 5, 7), QLocale::ShortFormat));
  EXPECT_EQ(peeking.seen, date + " 13:45:10 " + query);
  EXPECT_EQ(LogFile(), date + " 13:45:10 " + query + " [FAILED receive 28]\n");
}

TEST(RequestLogTest, ALineLeftOpenByAnEndedProgramStaysUnconfirmed) {
  QTemporaryDir dir;
  const std::string path = QDir(dir.path()).filePath(kRequestLogName).toStdString();
  {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(
        "01.05.2024 09:00:00 ?SERIAL=1&STATE=0 [FAILED connect 7]\n"
        "01.05.2024 09:00:01 ?SERIAL=1&STATE=0 [OK]\n"
        "01.05.2024 09:10:00 ?SERIAL=2&STATE=1 [OK]\n"
        "01.05.2024 09:20:00 ?SERIAL=3&STATE=1 [FAILED answer HTTP 500]\n"
        "01.05.2024 09:30:00 ?SERIAL=4&STATE=1");  // the program ended while it waited
  }
  RequestLog log(path, [] { return QDateTime(QDate(2024, 5, 8), QTime(8, 0, 0)); });
  ASSERT_TRUE(log.Begin("?SERIAL=5&STATE=0"));
  log.End("[OK]");
  const auto lines = ParseRequestLog([&] {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll().toStdString();
  }());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4].query, "?SERIAL=4&STATE=1");
  EXPECT_EQ(lines[4].mark, "");
  EXPECT_EQ(lines[5].query, "?SERIAL=5&STATE=0");
  EXPECT_EQ(lines[5].mark, "[OK]");
  EXPECT_EQ(UnconfirmedQueries(path),
            (std::vector<std::string>{"?SERIAL=3&STATE=1", "?SERIAL=4&STATE=1"}));
}

TEST(RequestLogTest, AnUnwritableLogDoesNotStopTheRequest) {
  ScriptedHttpClient http;
  RecordingSink sink;
  Registration reg(http, sink, RequestLog("/nonexistent-folder/server-dialog.txt"));
  http.results.push_back(HttpResult::Answer(200, "OK"));
  EXPECT_TRUE(
      reg.Register(ServerSettings{"reg", 80, true, "x.ini"}, {"DADI1", "x", ""}, true, false));
  EXPECT_EQ(http.requests.size(), 1u);
}

TEST(ServerSettingsTest, HostAndPortComeFromTheServerSection) {
  QTemporaryDir dir;
  const std::string ini = QDir(dir.path()).filePath("VXOrialConf.ini").toStdString();
  struct Case {
    std::string host, port;  // "-": key absent
    bool configured;
    bool tls;
    std::string bareHost;
    uint16_t applied;
  };
  const Case cases[] = {
      {"-", "-", false, false, "", 80},
      {"", "8080", false, false, "", 8080},
      {"reg.plant.local", "-", true, false, "reg.plant.local", 80},
      {"reg.plant.local", "8080", true, false, "reg.plant.local", 8080},
      {"reg.plant.local", " 8080 ", true, false, "reg.plant.local", 8080},
      {"reg.plant.local", "abc", true, false, "reg.plant.local", 80},
      {"reg.plant.local", "8080x", true, false, "reg.plant.local", 80},
      {"reg.plant.local", "0", true, false, "reg.plant.local", 80},
      {"reg.plant.local", "65536", true, false, "reg.plant.local", 80},
      {"reg.plant.local", "-1", true, false, "reg.plant.local", 80},
      {"10.0.0.5", "65535", true, false, "10.0.0.5", 65535},
      {"http://reg/", "-", true, false, "reg", 80},
      {"https://reg", "-", true, true, "reg", 443},
      {"HTTPS://reg", "8443", true, true, "reg", 8443},
      {"https://reg", "oops", true, true, "reg", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.port);
    QFile::remove(QString::fromStdString(ini));
    ASSERT_TRUE(vx::WriteIniString(ini, "COMMON", "MainForm", "1,2,3,4,5"));
    if (c.host != "-") {
      ASSERT_TRUE(vx::WriteIniString(ini, "SERVER", "Host", c.host));
    }
    if (c.port != "-") {
      ASSERT_TRUE(vx::WriteIniString(ini, "SERVER", "Port", c.port));
    }
    const ServerSettings s = ReadServerSettings(ini);
    EXPECT_EQ(s.Configured(), c.configured);
    EXPECT_EQ(s.file, ini);
    const ServerAddress a = AddressOf(s);
    EXPECT_EQ(a.tls, c.tls);
    EXPECT_EQ(a.host, c.bareHost);
    EXPECT_EQ(a.port, c.applied);
  }
  EXPECT_FALSE(ReadServerSettings(ini + ".missing").Configured());
  EXPECT_EQ(ReadServerSettings(ini + ".missing").port, 80);
}

TEST(ServerSettingsTest, TheVariableNamesAServerOrSaysWhyItCannot) {
  struct Case {
    std::string text;
    std::string problem;  // "": usable
    bool tls;
    std::string host;
    uint16_t port;
  };
  const std::string badPort = "порт должен быть числом от 1 до 65535";
  const std::string noHost = "не указан сервер";
  const std::string badHost = "недопустимое имя сервера";
  const std::string brackets = "адрес IPv6 пишется в квадратных скобках, например [::1]:8080";
  const Case cases[] = {
      {"127.0.0.1:41503", "", false, "127.0.0.1", 41503},
      {"reg.plant.local", "", false, "reg.plant.local", 80},
      {" reg.plant.local:8080\n", "", false, "reg.plant.local", 8080},
      {"http://reg:8080/", "", false, "reg", 8080},
      {"https://reg.plant.local", "", true, "reg.plant.local", 443},
      {"HTTPS://reg.plant.local:8443/", "", true, "reg.plant.local", 8443},
      {"[::1]:8080", "", false, "[::1]", 8080},
      {"[::1]", "", false, "[::1]", 80},
      {"https://[fe80::1]", "", true, "[fe80::1]", 443},
      {"reg:", badPort, false, "", 80},
      {"reg:0", badPort, false, "", 80},
      {"reg:65536", badPort, false, "", 80},
      {"reg:80x", badPort, false, "", 80},
      {"reg:-1", badPort, false, "", 80},
      {":8080", noHost, false, "", 80},
      {"https://", noHost, false, "", 80},
      {"   ", noHost, false, "", 80},
      {"::1", brackets, false, "", 80},
      {"fe80::1:8080", brackets, false, "", 80},
      {"[::1", "нет закрывающей скобки адреса IPv6", false, "", 80},
      {"[::1]8080", "после адреса IPv6 может стоять только :порт", false, "", 80},
      {"[]:80", badHost, false, "", 80},
      {"[::g]:80", badHost, false, "", 80},
      {"reg name:80", badHost, false, "", 80},
      {"user@reg:80", badHost, false, "", 80},
      {"reg:80/prog.ashx", "после адреса не может быть пути", false, "", 80},
      {"ftp://reg", "известны только http:// и https://", false, "", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerSettings s = ServerFromVariable(c.text, "f.ini");
    EXPECT_TRUE(s.FromVariable());
    EXPECT_EQ(s.variable, c.text);
    EXPECT_EQ(s.problem, c.problem);
    EXPECT_EQ(s.Configured(), c.problem.empty());
    EXPECT_EQ(s.file, "f.ini");
    const ServerAddress a = AddressOf(s);
    EXPECT_EQ(a.tls, c.tls);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
  }
  EXPECT_EQ(DisplayServer(ServerFromVariable("[::1]:8080", "f.ini")),
            "[::1]:8080 (VX_REGISTRATION_SERVER)");
  EXPECT_EQ(DisplayServer(ServerSettings{"reg", 81, true, "f.ini"}), "reg:81");
}

// The variable, when set and not empty, is the server of the run, usable or not; the file's
// server is taken only without it.
TEST(ServerSettingsTest, TheVariableTakesPrecedenceOverTheFile) {
  QTemporaryDir dir;
  const std::string ini = QDir(dir.path()).filePath("VXOrialConf.ini").toStdString();
  ASSERT_TRUE(vx::WriteIniString(ini, "SERVER", "Host", "file.example"));
  ASSERT_TRUE(vx::WriteIniString(ini, "SERVER", "Port", "81"));
  struct Case {
    const char* value;  // nullptr: not set
    bool fromVariable;
    bool configured;
    std::string shown;
  };
  const Case cases[] = {
      {nullptr, false, true, "file.example:81"},
      {"", false, true, "file.example:81"},
      {"env.example:82", true, true, "env.example:82 (VX_REGISTRATION_SERVER)"},
      {"env.example:0", true, false, ""},  // not the file's server instead
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(not set)");
    if (c.value)
      setenv(kServerVariable, c.value, 1);
    else
      unsetenv(kServerVariable);
    const ServerSettings s = RegistrationServer(ini);
    EXPECT_EQ(s.FromVariable(), c.fromVariable);
    EXPECT_EQ(s.Configured(), c.configured);
    EXPECT_EQ(s.file, ini);
    if (c.configured) {
      EXPECT_EQ(DisplayServer(s), c.shown);
    }
    EXPECT_EQ(s.host.empty(), !c.configured);
  }
  unsetenv(kServerVariable);
}

}  // namespace
