// The check demo's scenario (sim/demo-check.conf) as `scripts/run -startcheck` shows it: the
// window in check mode on the virtual clock, the file's adapter and tags, and the reference
// registration server on loopback. Every tag ends the way the file's comments promise.
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <fstream>
#include <sstream>

// The window fixture of tests/support (this directory has a SimFixture.h of its own).
#include "../support/SimFixture.h"
#include "check/HttpClient.h"
#include "server/RegServer.h"
#include "server/Store.h"
#include "sim/Scenario.h"

using namespace vxtest;

namespace {

const QColor kGreen(Qt::green);
const QColor kRed(Qt::red);
const QColor kWhite(Qt::white);
const QString kFinished = QStringLiteral("Проверка Завершена");
const QString kNotFinished = QStringLiteral("Проверка НЕ закончена");
const QString kNoAnswer = QStringLiteral("Нет ответа");

struct DemoCheckTest : SimFormTest {
  void SetUp() override {
    SimFormTest::SetUp();
    http = &client;
  }
  void TearDown() override {
    SimFormTest::TearDown();
    if (server) server->Stop();
  }
  size_t Opens() const { return Count(QStringLiteral("Адаптер RI Darez - USB подключен")); }
  // The session closed and opened again for the next tag: one more open than `opens`.
  void AwaitNextSession(size_t opens) {
    ASSERT_TRUE(RunUntil(
        [&] { return Opens() > opens && f->Link().Worker() && !f->Link().SessionClosing(); },
        10000));
    EXPECT_EQ(Opens(), opens + 1);
  }

  std::unique_ptr<vx::server::RegServer> server;
  vx::check::CurlHttpClient client{vx::check::HttpTimeouts{2000, 2000, 2000}};
  RecordingForm* f = nullptr;
};

TEST_F(DemoCheckTest, EveryDemoTagEndsAsTheScenarioSays) {
  std::ifstream file(VXSIM_DEMO_CHECK_SCENARIO);
  ASSERT_TRUE(file);
  std::stringstream text;
  text << file.rdbuf();
  // Parsed from its text: the tags' state stays in memory, no state file beside the source.
  const vxsim::Scenario scenario = vxsim::ParseScenario(text.str(), "demo-check.conf");
  ASSERT_EQ(scenario.problems, std::vector<std::string>{});
  ASSERT_EQ(scenario.adapters.size(), 1u);
  EXPECT_EQ(scenario.adapters[0].port.serial, "1001");
  EXPECT_EQ(scenario.adapters[0].port.backend, vxsim::Backend::Vendor);
  vxsim::ApplyScenario(*bus, scenario);

  vx::server::ServerOptions options;
  options.port = 0;
  options.database = QDir(folder.path()).filePath("demo-registrations.sqlite").toStdString();
  options.logRequests = false;
  options.fullSync = false;
  server = std::make_unique<vx::server::RegServer>(options);
  std::string error;
  ASSERT_TRUE(server->Start(error)) << error;
  QFile ini(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(QStringLiteral("[SERVER]\nHost=127.0.0.1\nPort=%1\n").arg(server->Port()).toUtf8());
  ini.close();

  f = &StartForm({"-startcheck"});
  f->LinkView().PressSessionButton(By::User);

  struct Expected {
    const char* name;
    bool registered;
    QColor ble, nfc, acc, adc;  // when not registered
    bool noAnswer;              // the program gave up on a check
  };
  const Expected tags[] = {
      {"DADI1201", true, kWhite, kWhite, kWhite, kWhite, false},
      {"DADI1202", true, kWhite, kWhite, kWhite, kWhite, false},
      {"DADI1203", true, kWhite, kWhite, kWhite, kWhite, false},
      {"DADI1204", false, kGreen, kGreen, kGreen, kRed, false},
      {"DADI1205", false, kGreen, kRed, kRed, kGreen, true},
  };
  for (const Expected& e : tags) {
    SCOPED_TRACE(e.name);
    const QString name = QString::fromUtf8(e.name);
    ASSERT_TRUE(RunUntil(
        [&] { return !f->ui->TagList->findItems(name, Qt::MatchExactly).empty(); }, 20000));
    f->ui->TagList->setCurrentItem(f->ui->TagList->findItems(name, Qt::MatchExactly).front());
    const size_t opens = Opens();
    f->LinkView().PressConnectButton();
    const size_t noAnswers = Count(kNoAnswer);
    // Over once registered, once the last check was answered, or once the program gave up.
    ASSERT_TRUE(RunUntil(
        [&] {
          return f->ui->CheckResultLabel->text() == kFinished ||
                 f->ui->PieACC->brushColor() == kGreen || Count(kNoAnswer) > noAnswers;
        },
        90000));
    EXPECT_EQ(f->ui->CheckResultLabel->text(), e.registered ? kFinished : kNotFinished);
    EXPECT_EQ(Count(kNoAnswer) > noAnswers, e.noAnswer);
    if (e.registered) {
      AwaitNextSession(opens);  // registered, disconnected, the session opened again
      continue;
    }
    Run(3000);  // nothing more comes
    const std::pair<TPie*, QColor> pies[] = {{f->ui->PieBLE, e.ble},
                                             {f->ui->PieNFC, e.nfc},
                                             {f->ui->PieACC, e.acc},
                                             {f->ui->PieADC, e.adc}};
    for (const auto& [pie, colour] : pies)
      EXPECT_EQ(pie->brushColor(), colour) << pie->objectName().toStdString();
    EXPECT_EQ(f->ui->CheckResultLabel->text(), kNotFinished);
    f->LinkView().PressConnectButton();  // "Отключить метку"
    AwaitNextSession(opens);
  }

  // Every tag's start was recorded; the end only for the three that passed.
  std::vector<std::pair<std::string, int>> records;
  for (const auto& r : server->Database()->Records(error))
    records.emplace_back(r.record.serial, r.record.state);
  EXPECT_EQ(records, (std::vector<std::pair<std::string, int>>{{"1201", 0},
                                                               {"1201", 1},
                                                               {"1202", 0},
                                                               {"1202", 1},
                                                               {"1203", 0},
                                                               {"1203", 1},
                                                               {"1204", 0},
                                                               {"1205", 0}}));
}

}  // namespace
