// The production check end to end: the window on the virtual clock, the virtual adapter with
// its tags, and the reference registration server on loopback (real HTTP, real SQLite).
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <thread>

#include "SimFixture.h"
#include "check/HttpClient.h"
#include "check/ServerSettings.h"
#include "server/RegServer.h"
#include "server/Store.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "tag/TagFrame.h"

using namespace vxtest;

namespace {

const QColor kGreen(Qt::green);
const QColor kRed(Qt::red);

// The libcurl client, with a hook that runs after every request: a server can come up between
// the two attempts of one record. It notes whether a request ran on the window's thread.
class HookedClient : public vx::check::HttpClient {
 public:
  vx::check::HttpResult Get(const vx::check::HttpRequest& request) override {
    onMainThread += std::this_thread::get_id() == mainThread;
    vx::check::HttpResult result = curl_.Get(request);
    ++requests;
    if (afterRequest) afterRequest();
    return result;
  }
  vx::check::CurlHttpClient curl_{vx::check::HttpTimeouts{2000, 2000, 2000}};
  std::function<void()> afterRequest;
  int requests = 0;
  int onMainThread = 0;
  const std::thread::id mainThread = std::this_thread::get_id();
};

struct CheckEndToEndTest : SimFormTest {
  std::unique_ptr<vx::server::RegServer> server;
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::shared_ptr<vxsim::DadiTag> tag;
  HookedClient client;
  RecordingForm* f = nullptr;
  int port = 0;

  void SetUp() override {
    SimFormTest::SetUp();
    http = &client;
  }
  void TearDown() override {
    SimFormTest::TearDown();
    if (server) server->Stop();
  }
  // The server on a free loopback port (started or not), and the settings pointing at it.
  void PrepareServer(bool start) {
    vx::server::ServerOptions options;
    options.port = 0;
    options.database = QDir(folder.path()).filePath("registrations.sqlite").toStdString();
    options.logRequests = false;
    options.fullSync = false;
    server = std::make_unique<vx::server::RegServer>(options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    port = server->Port();
    if (!start) server->Stop();
    QFile ini(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[SERVER]\nHost=127.0.0.1\nPort=%1\n").arg(port).toUtf8());
  }
  void RestartServer() {
    vx::server::ServerOptions options;
    options.port = port;
    options.database = QDir(folder.path()).filePath("registrations.sqlite").toStdString();
    options.logRequests = false;
    options.fullSync = false;
    server = std::make_unique<vx::server::RegServer>(options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }
  std::vector<vx::server::StoredRecord> Records() {
    std::string error;
    return server && server->Database() ? server->Database()->Records(error)
                                        : std::vector<vx::server::StoredRecord>{};
  }
  // A session open in check mode with one tag heard, and the operator's connect.
  void ConnectTag(vxsim::DadiTagConfig config) {
    config.number = 42;
    adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    tag = std::make_shared<vxsim::DadiTag>(config);
    adapter->AddTag(tag);
    f = &StartForm({"-startcheck"});
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    ASSERT_EQ(f->ui->TagList->count(), 1);
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    Settle();
  }
  // The line under the indicators.
  QString StatusLine() const {
    auto* line = f->findChild<QLabel*>(QStringLiteral("CheckStatusLine"));
    return line ? line->text() : QStringLiteral("<no line>");
  }
  QString DialogLog() const {
    QFile log(QDir(folder.path()).filePath("server-dialog.txt"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }
};

vxsim::DadiTagConfig PassingTag() {
  vxsim::DadiTagConfig c;
  c.firmware = "ZARO-2.09";
  c.voltage = 600;  // the measuring circuit passes between 5.51 and 7.99
  return c;
}

TEST_F(CheckEndToEndTest, APassingTagIsRegisteredTwiceAndMakesWayForTheNext) {
  PrepareServer(true);
  users.displayName = QStringLiteral("Оператор 1");
  ConnectTag(PassingTag());
  ASSERT_TRUE(RunUntil(
      [&] { return f->ui->CheckResultLabel->text() == QStringLiteral("Проверка Завершена"); }));
  for (TPie* pie : {f->ui->PieBLE, f->ui->PieNFC, f->ui->PieACC, f->ui->PieADC}) {
    EXPECT_EQ(pie->brushColor(), QColor(Qt::white)) << pie->objectName().toStdString();
    EXPECT_EQ(pie->endAngle(), 360);
  }
  EXPECT_EQ(StatusLine(), QStringLiteral("Метка DADI42 прошла проверку и добавлена в базу. "
                                         "Подключите следующую метку"));
  // The start record, the three prompts and the end record came once each, in this order.
  const std::vector<QString> steps = {QStringLiteral("Прибор успешно добавлен в базу"),
                                      QStringLiteral("Проверяется NFC. Поднесите считываетль"),
                                      QStringLiteral("Проверяется акселерометр. НЕ шевелите устройство"),
                                      QStringLiteral("Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство"),
                                      QStringLiteral("Добавляем серийный номер DADI42 в базу"),
                                      QStringLiteral("Прибор успешно добавлен в базу")};
  std::vector<QString> seen;
  for (const QString& line : LogLines())
    for (const QString& step : steps)
      if (line.endsWith(step)) {
        seen.push_back(step);
        break;
      }
  EXPECT_EQ(seen, steps);
  EXPECT_EQ(Count(QStringLiteral("Попытка добавить в базу 2")), 0u);
  EXPECT_TRUE(dialogs.calls.empty());
  // Both requests ran on the registration's worker, not on the window's thread.
  EXPECT_EQ(client.requests, 2);
  EXPECT_EQ(client.onMainThread, 0);

  const auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].record.state, 0);
  EXPECT_EQ(records[0].record.serial, "42");
  EXPECT_EQ(records[0].record.executor, "Оператор 1");
  EXPECT_EQ(records[0].record.firmware, "");  // the version is asked for after the start record
  EXPECT_EQ(records[1].record.state, 1);
  EXPECT_EQ(records[1].record.firmware, "ZARO-2.09");
  EXPECT_EQ(records[1].record.flagCheck.value_or(""), "00000000000000000000000020000000");

  // Disconnected, the session closes and opens again for the next tag.
  const QString opened = QStringLiteral("Адаптер RI Darez - USB подключен");
  ASSERT_TRUE(RunUntil(
      [&] { return Count(opened) == 2 && f->Link().Worker() && !f->Link().SessionClosing(); },
      5000));
  EXPECT_FALSE(tag->IsConnected());
  // Both requests are in the request log, each marked with its outcome.
  const QString log = DialogLog();
  EXPECT_EQ(log.count(QStringLiteral("[OK]")), 2) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("?SERIAL=42&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=&STATE=0")))
      << log.toStdString();
}

// The adapter pulled out in the middle of a check: a clear line, no finished record for the
// tag, no reopening of a session on nothing, and after the replug the next check passes.
TEST_F(CheckEndToEndTest, AnUnplugMidCheckRegistersNothingMoreAndTheCheckGoesOnAfterTheReplug) {
  PrepareServer(true);
  ConnectTag(PassingTag());
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Проверяется NFC. Поднесите считываетль")) == 1; }));
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  Run(5000);
  EXPECT_EQ(Count(QStringLiteral(
                "Используемый прибор отключен: 1001, вместе с ним отключена метка DADI42")),
            1u);
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Подключиться"));
  EXPECT_NE(f->ui->CheckResultLabel->text(), QStringLiteral("Проверка Завершена"));
  const size_t lines = LogLines().size();
  Run(30000);
  EXPECT_EQ(LogLines().size(), lines);  // nothing retried on an adapter that is not there
  ASSERT_EQ(Records().size(), 1u);      // the start record only
  EXPECT_EQ(Records()[0].record.state, 0);

  ASSERT_NO_FATAL_FAILURE(ReplugAndOpen(vxsim::Backend::Vendor, "1001"));
  ASSERT_EQ(f->ui->TagList->count(), 1);
  f->ui->TagList->setCurrentRow(0);
  f->LinkView().PressConnectButton();
  ASSERT_TRUE(RunUntil(
      [&] { return f->ui->CheckResultLabel->text() == QStringLiteral("Проверка Завершена"); }));
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].record.state, 1);
  EXPECT_EQ(f->RunMode(), RunModeCheck);
}

TEST_F(CheckEndToEndTest, ALowVoltageKeepsTheMeasuringCircuitRedAndTheTagUnregistered) {
  PrepareServer(true);
  vxsim::DadiTagConfig c = PassingTag();
  c.voltage = 550;
  ConnectTag(c);
  ASSERT_TRUE(RunUntil([&] { return f->ui->PieACC->brushColor() == kGreen; }));
  Run(5000);
  EXPECT_EQ(f->ui->PieADC->brushColor(), kRed);
  EXPECT_EQ(f->ui->PieBLE->brushColor(), kGreen);
  EXPECT_EQ(f->ui->CheckResultLabel->text(), QStringLiteral("Проверка НЕ закончена"));
  EXPECT_TRUE(tag->IsConnected());
  ASSERT_EQ(Records().size(), 1u);  // the start record only
  EXPECT_EQ(Count(QStringLiteral("Добавляем серийный номер DADI42 в базу")), 0u);
}

// A check that ends without passing says so under the indicators and once in the log: the tag
// and the rule in words, with the voltage read.
TEST_F(CheckEndToEndTest, ACheckThatFailsSaysWhichRuleUnderTheIndicators) {
  PrepareServer(true);
  vxsim::DadiTagConfig c = PassingTag();
  c.voltage = 420;
  ConnectTag(c);
  // While it runs, the line is the prompt of the step under way.
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Проверяется NFC. Поднесите считываетль")) == 1; }));
  EXPECT_EQ(StatusLine(), QStringLiteral("Проверяется NFC. Поднесите считываетль"));
  ASSERT_TRUE(RunUntil([&] { return f->ui->PieACC->brushColor() == kGreen; }));
  Run(2000);
  const QString verdict = QStringLiteral(
      "Метка DADI42 не прошла проверку: цепь измерения — напряжение 4.20 В вне пределов от 5.51 "
      "до 7.99 В");
  EXPECT_EQ(StatusLine(), verdict);
  EXPECT_EQ(f->ui->CheckResultLabel->text(), QStringLiteral("Проверка НЕ закончена"));
  EXPECT_EQ(Count(verdict), 1u);
  EXPECT_EQ(LogLines().back().section(QLatin1Char('\t'), 1), verdict);
}

// The operator lets a tag go: its colours go with it, at once, not at the next connection; the
// line still says how that tag ended.
TEST_F(CheckEndToEndTest, LettingATagGoClearsItsIndicatorsAtOnce) {
  PrepareServer(true);
  vxsim::DadiTagConfig c = PassingTag();
  c.voltage = 420;
  ConnectTag(c);
  ASSERT_TRUE(RunUntil([&] { return f->ui->PieACC->brushColor() == kGreen; }));
  Run(2000);
  ASSERT_EQ(f->ui->PieNFC->brushColor(), kGreen);
  ASSERT_EQ(f->ui->ConnectBtn->text(), QStringLiteral("Отключить метку"));
  f->LinkView().PressConnectButton();
  for (TPie* pie : {f->ui->PieBLE, f->ui->PieNFC, f->ui->PieACC, f->ui->PieADC}) {
    EXPECT_EQ(pie->brushColor(), kRed) << pie->objectName().toStdString();
    EXPECT_EQ(pie->endAngle(), 360);
  }
  EXPECT_TRUE(StatusLine().startsWith(QStringLiteral("Метка DADI42 не прошла проверку: цепь измерения")))
      << StatusLine().toStdString();
  Run(5000);
  EXPECT_EQ(f->ui->PieNFC->brushColor(), kRed);
}

// A tag that goes in the middle of its check: the indicators clear and the line says it went.
TEST_F(CheckEndToEndTest, ATagGoneMidCheckClearsItsIndicatorsAndSaysSo) {
  PrepareServer(true);
  vxsim::DadiTagConfig c = PassingTag();
  c.faults.failNfc = true;
  ConnectTag(c);
  ASSERT_TRUE(RunUntil([&] { return f->ui->PieBLE->brushColor() == kGreen; }));
  f->LinkView().PressConnectButton();  // "Отключить метку"
  for (TPie* pie : {f->ui->PieBLE, f->ui->PieNFC, f->ui->PieACC, f->ui->PieADC})
    EXPECT_EQ(pie->brushColor(), kRed) << pie->objectName().toStdString();
  EXPECT_EQ(StatusLine(),
            QStringLiteral("Метка DADI42 не прошла проверку: метка отключилась до конца проверки"));
}

// The operator has a minute to bring the reader: "Нет ответа" comes 60 s after the NFC check's
// request, not before, and the check goes no further.
TEST_F(CheckEndToEndTest, AnUnansweredNfcCheckGivesUpAMinuteAfterItsRequest) {
  PrepareServer(true);
  vxsim::DadiTagConfig c = PassingTag();
  c.faults.failNfc = true;
  ConnectTag(c);
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Проверяется NFC. Поднесите считываетль")) == 1; }));
  const auto block = vx::tag::ShortRequestBlock(vx::tag::CmdCheckNfc);
  const std::vector<uint8_t> nfcRequest(block.begin(), block.end());
  std::vector<uint64_t> sent;
  auto nfcRequestsSent = [&] {
    sent.clear();
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.bytes == nfcRequest) sent.push_back(m.tick);
    return !sent.empty();
  };
  ASSERT_TRUE(RunUntil(nfcRequestsSent, 1000, 1));
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Нет ответа")) == 1; }, 70000, 1));
  const uint64_t gaveUp = clock.Now();
  nfcRequestsSent();
  ASSERT_EQ(sent.size(), 1u);
  // The wait counts from the request's hand-over to the worker, a USB round trip at most before
  // the adapter has it.
  EXPECT_GE(gaveUp - sent[0], 59998u);
  EXPECT_LE(gaveUp - sent[0], 60000u);
  EXPECT_EQ(f->ui->PieNFC->brushColor(), kRed);
  Run(5000);
  EXPECT_EQ(Count(QStringLiteral("Проверяется акселерометр. НЕ шевелите устройство")), 0u);
  EXPECT_EQ(StatusLine(),
            QStringLiteral("Метка DADI42 не прошла проверку: NFC — нет ответа на проверку"));
}

TEST_F(CheckEndToEndTest, AServerDownForTheFirstAttemptTakesTheSecond) {
  PrepareServer(false);
  // The server comes up once the first request was refused.
  client.afterRequest = [&] {
    if (client.requests == 1) RestartServer();
  };
  ConnectTag(PassingTag());
  ASSERT_TRUE(RunUntil(
      [&] { return f->ui->CheckResultLabel->text() == QStringLiteral("Проверка Завершена"); }));
  EXPECT_EQ(Count(QStringLiteral("Попытка добавить в базу 2")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Прибор успешно добавлен в базу")), 2u);
  EXPECT_TRUE(dialogs.calls.empty());  // the second attempt succeeded: no warning
  bool connectLine = false;
  for (const QString& line : LogLines()) connectLine |= line.endsWith("при установлении соединения.");
  EXPECT_TRUE(connectLine);
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(CheckEndToEndTest, AServerDownForBothAttemptsLosesNothing) {
  PrepareServer(false);
  ConnectTag(PassingTag());
  ASSERT_TRUE(RunUntil([&] { return f->ui->PieACC->brushColor() == kGreen; }));
  Run(3000);
  for (TPie* pie : {f->ui->PieBLE, f->ui->PieNFC, f->ui->PieACC, f->ui->PieADC})
    EXPECT_EQ(pie->brushColor(), kGreen) << pie->objectName().toStdString();
  EXPECT_EQ(f->ui->CheckResultLabel->text(), QStringLiteral("Проверка НЕ закончена"));
  EXPECT_TRUE(tag->IsConnected());
  EXPECT_EQ(Count(QStringLiteral("Не удалось добавить в базу запись о начале проверки")), 1u);
  // Two records, two attempts each; the second attempts warned the operator.
  EXPECT_EQ(client.requests, 4);
  EXPECT_EQ(dialogs.calls.size(), 2u);
  const QString log = DialogLog();
  EXPECT_EQ(log.count(QStringLiteral("&STATE=0")), 2) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral("&STATE=1")), 2) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral("[FAILED")), 4) << log.toStdString();
}

// VX_REGISTRATION_SERVER for the length of one test.
struct ServerVariable {
  explicit ServerVariable(const std::string& value) {
    setenv(vx::check::kServerVariable, value.c_str(), 1);
  }
  ~ServerVariable() { unsetenv(vx::check::kServerVariable); }
};

// The variable points the run at the reference server while the settings file names one that
// is down: the records go to the variable's server, the start says so, the file stays as it was.
TEST_F(CheckEndToEndTest, TheEnvironmentPointsOneRunAtAnotherServer) {
  PrepareServer(true);
  const QString ini = QString::fromStdString(ProgramFile("VXOrialConf.ini"));
  {
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[SERVER]\nHost=127.0.0.1\nPort=1\n");
  }
  const ServerVariable variable("127.0.0.1:" + std::to_string(port));
  ConnectTag(PassingTag());
  ASSERT_TRUE(RunUntil(
      [&] { return f->ui->CheckResultLabel->text() == QStringLiteral("Проверка Завершена"); }));
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_EQ(Count(QStringLiteral("Попытка добавить в базу 2")), 0u);
  EXPECT_EQ(LogLines().at(0),
            QStringLiteral("Прибор -------\tСервер регистрации на этот запуск: 127.0.0.1:%1 "
                           "(VX_REGISTRATION_SERVER), а не из файла %2")
                .arg(port)
                .arg(ini));
  QFile file(ini);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll().toStdString().rfind("[SERVER]\nHost=127.0.0.1\nPort=1\n", 0), 0u);
}

// A variable that names no usable server is said so at start and at each registration, naming
// the variable and its text; the file's server is not used in its place.
TEST_F(CheckEndToEndTest, AnUnusableVariableIsSaidSoAndTheFilesServerIsNotUsed) {
  PrepareServer(true);
  const ServerVariable variable("127.0.0.1:http");
  const QString line = QStringLiteral(
      "Прибор -------\tСервер регистрации в VX_REGISTRATION_SERVER=\"127.0.0.1:http\" задан "
      "неверно (порт должен быть числом от 1 до 65535), запись не отправлена: укажите host:port "
      "или https://host:port");
  ConnectTag(PassingTag());
  EXPECT_EQ(LogLines().at(0), line);
  EXPECT_EQ(LogColor(0), QColor(255, 0, 0));
  Run(3000);
  EXPECT_GE(Count(line.mid(line.indexOf('\t') + 1)), 3u);  // at start, and both attempts
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(client.requests, 0);
  EXPECT_TRUE(DialogLog().contains(QStringLiteral("[NOT SENT unusable VX_REGISTRATION_SERVER]")));
}

TEST_F(CheckEndToEndTest, CheckModeSaysAtOnceWhenNoServerIsSet) {
  ConnectTag(PassingTag());  // no settings file at all
  const std::vector<QString> lines = LogLines();
  ASSERT_FALSE(lines.empty());
  bool said = false;
  for (const QString& line : lines) said |= line.contains("[SERVER]") && line.contains("Host=");
  EXPECT_TRUE(said);
}

}  // namespace
