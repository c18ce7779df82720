// The registration's worker on real threads and the real clock, with a server that holds its
// answer: the main thread's event loop keeps running meanwhile (the wait line counts, the window
// takes keys), and a record broken off is marked so, its worker joined, its late answer dropped.
// Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "RealThreads.h"
#include "check/RegistrationJob.h"
#include "jobs/Engine.h"
#include "ui_MainForm.h"

using namespace vx::check;

namespace {

// A server that holds each answer until the test releases it, the request is broken off, or
// `holdFor` has passed; it then answers "OK" (also to a request broken off: an answer that comes
// too late). Meanwhile it reports its wait, as a real client does.
class HeldHttpClient : public HttpClient {
 public:
  explicit HeldHttpClient(std::chrono::milliseconds holdFor = std::chrono::seconds(5))
      : holdFor_(holdFor) {}

  HttpResult Get(const HttpRequest& request) override {
    if (request.onWait) {
      request.onWait(HttpStage::Connect, 0);
      request.onWait(HttpStage::Receive, 1);
    }
    // Set before our own lock is taken: a cancel already made calls it at once.
    if (request.cancel)
      request.cancel->OnCancel([this] {
        std::lock_guard<std::mutex> lock(mutex_);
        cv_.notify_all();
      });
    // Held, telling how long it has waited every 100 ms, as libcurl's client does each second.
    const auto until = std::chrono::steady_clock::now() + holdFor_;
    std::unique_lock<std::mutex> lock(mutex_);
    holding_ = true;
    cv_.notify_all();
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      return released_ || request.Cancelled();
    }) && std::chrono::steady_clock::now() < until) {
      lock.unlock();
      if (request.onWait) request.onWait(HttpStage::Receive, 1);
      lock.lock();
    }
    holding_ = false;
    sawCancel_ = request.Cancelled();
    ++answered_;
    cv_.notify_all();
    lock.unlock();
    if (request.cancel) request.cancel->OnCancel({});
    return HttpResult::Answer(200, "OK");
  }

  // Waits (the test's thread) until a request is held; false after ten seconds.
  bool WaitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; });
  }
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  bool SawCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sawCancel_;
  }
  int Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds holdFor_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  bool sawCancel_ = false;
  int answered_ = 0;
};

struct Sink : RegistrationSink {
  std::vector<std::string> lines;
  std::vector<std::string> waiting;
  void Log(int, const std::string& text) override { lines.push_back(text); }
  void Warning(const std::string& text) override { lines.push_back("warning " + text); }
  void Waiting(const std::string& text) override { waiting.push_back(text); }
};

std::string ReadFile(const std::string& path) {
  QFile f(QString::fromStdString(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
}

std::string LastMark(const std::string& path) {
  const auto lines = ParseRequestLog(ReadFile(path));
  return lines.empty() ? "<none>" : lines.back().mark;
}

struct RegistrationThreadTest : ::testing::Test {
  QTemporaryDir dir;
  std::string logPath = QDir(dir.path()).filePath("server-dialog.txt").toStdString();
  ServerSettings server{"reg.plant.local", 8080, true, "x.ini"};
  RecordTexts texts{"DADI123", "Оператор 1", ""};
  Sink sink;
};

// While the server holds its answer the main thread's timer draws the wait line with the
// seconds counting; the answer, once released, comes back to the main thread and is taken up.
TEST_F(RegistrationThreadTest, TheWaitLineCountsWhileTheWorkerWaitsAndTheAnswerComesBack) {
  HeldHttpClient http;
  RegistrationJob job(vx::SystemClock(), false, sink);
  job.Configure(&http, logPath);
  std::vector<bool> outcomes;
  job.Start(server, texts, true, false, [&](bool accepted) { outcomes.push_back(accepted); });
  ASSERT_TRUE(http.WaitUntilHolding());
  const std::string counted =
      "Ожидание сервера регистрации reg.plant.local:8080: получение ответа, 1 с";
  ASSERT_TRUE(vxtest::WaitReal([&] { return job.WaitText() == counted; }, 4000));
  EXPECT_TRUE(http.Holding());
  EXPECT_EQ(job.State(), RecordState::Requesting);
  EXPECT_EQ(sink.waiting.front(),
            "Ожидание сервера регистрации reg.plant.local:8080: установление соединения, 0 с");
  EXPECT_TRUE(outcomes.empty());

  http.Release();
  ASSERT_TRUE(vxtest::WaitReal([&] { return !outcomes.empty(); }, 4000));
  EXPECT_EQ(outcomes, std::vector<bool>{true});
  EXPECT_EQ(job.State(), RecordState::Accepted);
  EXPECT_EQ(job.WaitText(), "");
  EXPECT_EQ(sink.lines, std::vector<std::string>{"Прибор успешно добавлен в базу"});
  EXPECT_EQ(LastMark(logPath), "[OK]");
}

// Broken off mid-request, by Cancel (the tag or the session gone) or by the job's end (the
// program's): the transfer ends at once, the worker is joined, the mark says so, and the late
// "OK" the server gives is applied to nothing.
TEST_F(RegistrationThreadTest, ARequestBrokenOffIsMarkedAndItsLateAnswerDropped) {
  for (const bool byDestruction : {false, true}) {
    SCOPED_TRACE(byDestruction ? "the job ends" : "Cancel");
    sink = {};
    HeldHttpClient http(std::chrono::seconds(30));
    std::vector<bool> outcomes;
    auto job = std::make_unique<RegistrationJob>(vx::SystemClock(), false, sink);
    job->Configure(&http, logPath);
    job->Start(server, texts, true, false, [&](bool accepted) { outcomes.push_back(accepted); });
    ASSERT_TRUE(http.WaitUntilHolding());
    const auto before = std::chrono::steady_clock::now();
    if (byDestruction) {
      job.reset();
    } else {
      EXPECT_TRUE(job->Cancel());
      EXPECT_EQ(job->State(), RecordState::Cancelled);
      EXPECT_EQ(job->WaitText(), "");
    }
    // Joined: the worker has given its answer, well before the server's 30 s hold ran out.
    EXPECT_EQ(http.Answered(), 1);
    EXPECT_TRUE(http.SawCancel());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(LastMark(logPath), "[BROKEN OFF receive]");
    // Whatever the worker queued for the main thread is handled now: it brings nothing.
    QCoreApplication::processEvents();
    EXPECT_TRUE(outcomes.empty());
    EXPECT_EQ(sink.lines, std::vector<std::string>{});
    EXPECT_EQ(UnconfirmedQueries(logPath), std::vector<std::string>{BuildQuery(texts, true)});
  }
}

// The window on the real clock with its own threads, in the production check, while the server
// holds the start record: a key typed into the window is handled at once, the wait line shows.
// The operator letting the tag go, or closing the window, then breaks the record off cleanly:
// the mark says so, and the check goes no further with the late answer.
TEST(RegistrationWindowTest, TheWindowAnswersWhileTheServerHoldsItsAnswer) {
  for (const bool closeWindow : {false, true}) {
    SCOPED_TRACE(closeWindow ? "the window closed" : "the tag let go");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
      QFile ini(QDir(folder.path()).filePath("VXOrialConf.ini"));
      ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
      ini.write("[SERVER]\nHost=127.0.0.1\nPort=1\n");
    }
    vxtest::FixedUserNames users;
    HeldHttpClient http(std::chrono::seconds(5));
    FormSeams seams = vxtest::RealThreadSeams(folder.path(), &users);
    seams.http = &http;
    auto form = std::make_unique<TMainForm>(QStringList{"-startcheck"}, seams);
    const std::string requestLog = QDir(folder.path()).filePath("server-dialog.txt").toStdString();

    // The start record, as a tag's connection asks for it.
    form->Engine().ProductionCheck().RegisterStart();
    ASSERT_TRUE(http.WaitUntilHolding());
    QLineEdit* edit = form->ui->TypedTagsEdit;
    edit->setEnabled(true);
    QCoreApplication::postEvent(
        edit, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, QStringLiteral("x")));
    ASSERT_TRUE(vxtest::WaitReal([&] { return edit->text() == QStringLiteral("x"); }, 4000));
    EXPECT_TRUE(http.Holding());  // handled while the record was still outstanding
    EXPECT_EQ(form->Engine().ProductionCheck().Registration().State(), RecordState::Requesting);
    auto* wait = form->findChild<QLabel*>(QStringLiteral("RegistrationWait"));
    ASSERT_NE(wait, nullptr);
    EXPECT_TRUE(wait->text().startsWith(QStringLiteral("Ожидание сервера регистрации 127.0.0.1:1")))
        << wait->text().toStdString();

    if (closeWindow) {
      form.reset();
    } else {
      form->Engine().DisconnectTag();
      EXPECT_EQ(form->Engine().ProductionCheck().Registration().State(), RecordState::Cancelled);
      EXPECT_EQ(vxtest::LoggedCount(*form, QStringLiteral("Запрос к серверу регистрации прерван")),
                1u);
      EXPECT_TRUE(wait->text().isEmpty());
      QCoreApplication::processEvents();
      // Neither the record's lines nor the version request of a check that went on.
      EXPECT_EQ(vxtest::LoggedCount(*form, QStringLiteral("Прибор успешно добавлен в базу")), 0u);
      EXPECT_EQ(vxtest::LoggedCount(*form, QStringLiteral("Нет открытых устройств")), 0u);
    }
    EXPECT_TRUE(http.SawCancel());
    EXPECT_EQ(LastMark(requestLog), "[BROKEN OFF receive]");
  }
}

}  // namespace
