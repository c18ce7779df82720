// The registration's job on the virtual clock: the request is answered on a worker thread, the
// outcome taken up on the main thread by a posted call at the same virtual moment, with the
// attempt's lines, warning and wait line in their order.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <thread>

#include "check/RegistrationJob.h"
#include "check/ScriptedHttpClient.h"

using namespace vx::check;

namespace {

struct Sink : RegistrationSink {
  std::vector<std::string> events;  // "log <text>", "warning <text>", "waiting <text>", "over"
  void Log(int, const std::string& text) override { events.push_back("log " + text); }
  void Warning(const std::string& text) override { events.push_back("warning " + text); }
  void Waiting(const std::string& text) override { events.push_back("waiting " + text); }
  void WaitOver() override { events.push_back("over"); }
};

// The scripted client, noting the thread each request ran on.
struct ThreadNotingClient : ScriptedHttpClient {
  std::vector<std::thread::id> threads;
  HttpResult Get(const HttpRequest& request) override {
    threads.push_back(std::this_thread::get_id());
    return ScriptedHttpClient::Get(request);
  }
};

struct RegistrationJobTest : ::testing::Test {
  QTemporaryDir dir;
  std::string logPath = QDir(dir.path()).filePath("server-dialog.txt").toStdString();
  vx::VirtualClock clock;
  ThreadNotingClient http;
  Sink sink;
  RegistrationJob job{clock, true, sink};
  ServerSettings server{"reg.plant.local", 8080, true, "/opt/vxorial/VXOrialConf.ini"};
  RecordTexts texts{"DADI123", "Оператор 1", "ZARO-2.09"};
  std::vector<bool> outcomes;

  void SetUp() override { job.Configure(&http, logPath); }
  RegistrationJob::Done Note() {
    return [this](bool accepted) { outcomes.push_back(accepted); };
  }
  std::string LastMark() const {
    QFile f(QString::fromStdString(logPath));
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    const auto lines = ParseRequestLog(f.readAll().toStdString());
    return lines.empty() ? "<none>" : lines.back().mark;
  }
};

const std::string kConnectWait =
    "waiting Ожидание сервера регистрации reg.plant.local:8080: установление соединения, 0 с";

TEST_F(RegistrationJobTest, TheWorkersOutcomeIsTakenUpOnTheMainThreadWithItsLinesInOrder) {
  struct Case {
    const char* name;
    std::optional<HttpResult> answer;  // none: no server set
    bool secondAttempt;
    bool accepted;
    RecordState state;
    std::vector<std::string> events;
    std::string mark;
  };
  const std::string warning =
      "warning Ошибка установки соединения с сервером. Обратитесь к системному администратору";
  const Case cases[] = {
      {"accepted",
       HttpResult::Answer(200, "OK"),
       false,
       true,
       RecordState::Accepted,
       {kConnectWait, "over", "log Прибор успешно добавлен в базу"},
       "[OK]"},
      {"refused, first attempt",
       HttpResult::Failure(HttpStage::Connect, 7),
       false,
       false,
       RecordState::Failed,
       {kConnectWait, "over", "log Ошибка 7 при установлении соединения."},
       "[FAILED connect 7]"},
      {"refused, second attempt",
       HttpResult::Failure(HttpStage::Connect, 7),
       true,
       false,
       RecordState::Failed,
       {kConnectWait, "over", "log Ошибка 7 при установлении соединения.", warning},
       "[FAILED connect 7]"},
      {"no server", std::nullopt, true, false, RecordState::Failed, {}, "[NOT SENT no server]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.events.clear();
    outcomes.clear();
    http.threads.clear();
    ServerSettings to = server;
    if (c.answer)
      http.results.push_back(*c.answer);
    else
      to.host.clear();
    const uint64_t before = clock.Now();
    job.Start(to, texts, true, c.secondAttempt, Note());
    // Nothing of the outcome before the main thread takes it up.
    EXPECT_TRUE(outcomes.empty());
    clock.Advance(0);
    EXPECT_EQ(clock.Now(), before);  // a request takes no virtual time
    EXPECT_EQ(outcomes, std::vector<bool>{c.accepted});
    EXPECT_EQ(job.State(), c.state);
    EXPECT_EQ(job.WaitText(), "");
    EXPECT_EQ(LastMark(), c.mark);
    if (!c.answer) {
      // The red line names what to set; nothing went to a worker.
      ASSERT_EQ(sink.events.size(), 1u);
      EXPECT_NE(sink.events[0].find("Host="), std::string::npos) << sink.events[0];
      EXPECT_TRUE(http.threads.empty());
      continue;
    }
    EXPECT_EQ(sink.events, c.events);
    ASSERT_EQ(http.threads.size(), 1u);
    EXPECT_NE(http.threads[0], std::this_thread::get_id());
  }
}

// An attempt begun again before the earlier one was taken up, or one broken off, brings nothing
// of the earlier one: its continuation is not called, its mark says what became of it.
TEST_F(RegistrationJobTest, AnOutcomeNotYetTakenUpIsDroppedByACancelOrANewAttempt) {
  http.results.push_back(HttpResult::Answer(200, "OK"));
  job.Start(server, texts, true, false, Note());
  EXPECT_EQ(job.State(), RecordState::Requesting);
  // The answer was in, but not taken up: its own mark, no line, no continuation.
  EXPECT_FALSE(job.Cancel());
  EXPECT_EQ(job.State(), RecordState::Cancelled);
  clock.Advance(1000);
  EXPECT_TRUE(outcomes.empty());
  EXPECT_EQ(LastMark(), "[OK]");
  EXPECT_EQ(sink.events, (std::vector<std::string>{kConnectWait, "over"}));
  EXPECT_FALSE(job.Cancel());  // nothing under way

  http.results.push_back(HttpResult::Failure(HttpStage::Receive, 28));
  http.results.push_back(HttpResult::Answer(200, "OK"));
  job.Start(server, texts, true, false, Note());
  job.Start(server, texts, false, false, Note());
  clock.Advance(0);
  EXPECT_EQ(outcomes, std::vector<bool>{true});  // only the second's
  QFile f(QString::fromStdString(logPath));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const auto lines = ParseRequestLog(f.readAll().toStdString());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].mark, "[FAILED receive 28]");
  EXPECT_EQ(lines[2].mark, "[OK]");
  EXPECT_EQ(lines[2].query, BuildQuery(texts, false));
}

}  // namespace
