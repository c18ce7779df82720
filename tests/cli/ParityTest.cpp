// The same job through the window's engine front (the form, its workers inline on the virtual
// clock) and through the tool's (its link with the command's job), each against the same virtual
// adapter: both call the engine's intents, so their event logs say the same, line for line, but
// for the adapter's announcement, which only the window makes (the tool chooses its adapter by
// its own rule and says so nowhere).
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QLineEdit>
#include <QPushButton>
#include <QTextStream>
#include <functional>
#include <map>
#include <utility>
#include <optional>

#include "SimFixture.h"
#include "UpdateTag.h"
#include "check/ServerSettings.h"
#include "cli/CheckJob.h"
#include "cli/Cli.h"
#include "cli/FlashJob.h"
#include "cli/LinkRun.h"
#include "cli/Output.h"
#include "cli/ReadJobs.h"
#include "cli/WriteJob.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "server/RegServer.h"
#include "sim/TagDevice.h"
#include "usb/Drivers.h"

namespace {

using namespace vxtest;
using vx::cli::AdapterChoice;
using vx::cli::JobLink;
using vx::cli::LinkRun;
using vx::cli::TagJob;
using vx::cli::TagResult;

// The virtual adapter "1001" and what each scenario puts behind it.
struct Bench {
  std::function<void(vxsim::VirtualAdapter&)> place;
};

// The tool's run on one adapter: the tags given, in their order, each with the command's job.
class ToolOwner final : public vx::cli::LinkOwner {
 public:
  explicit ToolOwner(const vx::cli::Options& options) : options_(options) {}

  AdapterChoice ChooseAdapter(LinkRun&, const std::vector<TDevEntry*>& present) override {
    if (present.empty()) return {.status = vx::cli::kExitNoAdapter};
    return {.adapter = present.front()};
  }
  QString NextTag(LinkRun&, const std::vector<std::string>& listed,
                  const std::vector<std::string>&) override {
    if (results.size() >= static_cast<size_t>(options_.tags.size())) return {};
    const QString next = options_.tags[static_cast<qsizetype>(results.size())];
    for (const std::string& name : listed)
      if (QString::fromStdString(name) == next) return next;
    return {};
  }
  int ScanOver(LinkRun&) override { return vx::cli::kExitTagNotFound; }
  std::unique_ptr<TagJob> MakeJob(JobLink& link) override {
    switch (options_.command) {
      case vx::cli::Command::Write:
        return std::make_unique<vx::cli::WriteJob>(link);
      case vx::cli::Command::Flash:
        return std::make_unique<vx::cli::FlashJob>(link);
      case vx::cli::Command::Check:
        return std::make_unique<vx::cli::CheckJob>(link);
      default:
        return std::make_unique<vx::cli::InfoJob>(link);
    }
  }
  bool TagFinished(LinkRun&, const TagResult& result) override {
    results.push_back(result);
    return results.size() < static_cast<size_t>(options_.tags.size());
  }
  void LinkEnded(LinkRun&, int code) override {
    ended = true;
    status = code;
  }

  std::vector<TagResult> results;
  bool ended = false;
  int status = -1;

 private:
  const vx::cli::Options& options_;
};

class ParityTest : public SimFormTest {
 protected:
  // The log's lines without the tag's prefix ("Прибор      42\t"), and without the lines only a
  // window has.
  std::vector<std::string> WindowLines() const {
    std::vector<std::string> lines;
    bool announced = false;
    for (const QString& line : LogLines()) {
      const QString text = line.startsWith(QStringLiteral("Прибор ")) && line.contains('\t')
                               ? line.section('\t', 1)
                               : line;
      // "Используем прибор  1001" and the adapter's firmware after it.
      if (std::exchange(announced, text.startsWith(QStringLiteral("Используем прибор"))) ||
          announced)
        continue;
      lines.push_back(text.toStdString());
    }
    return lines;
  }

  // The window: the adapter opened, `tag` connected as the user picks it, `work` done until it
  // says it is over, the adapter closed.
  std::vector<std::string> RunWindow(const Bench& bench, const QString& tag, bool readsSettings,
                                     const std::function<bool()>& work = {},
                                     const QStringList& args = {QStringLiteral("-startprog")}) {
    auto adapter = AddAdapter("1001");
    vxsim::InstallRadio(*adapter);
    bench.place(*adapter);
    RecordingForm& f = StartForm(args);
    // "Считывать настройки при подключении" as the tool's command reads them or not.
    f.ui->ReadOnConnectCheck->setChecked(readsSettings);
    f.ui->SessionBtn->click();
    EXPECT_TRUE(RunUntil([&] { return !f.ui->TagList->findItems(tag, Qt::MatchExactly).isEmpty(); },
                         60000, 1));
    f.ui->TagList->setCurrentItem(f.ui->TagList->findItems(tag, Qt::MatchExactly).front());
    f.ui->ConnectBtn->click();
    if (work) {
      EXPECT_TRUE(RunUntil(work, 600000));
    }
    // An update closes the session itself at its end.
    if (f.Engine().Link().SessionOpen() && !f.Engine().Link().SessionClosing())
      f.ui->SessionBtn->click();
    EXPECT_TRUE(RunUntil([&] { return !f.Engine().Link().SessionOpen(); }, 30000));
    std::vector<std::string> lines = WindowLines();
    form.reset();
    bus.reset();
    return lines;
  }

  // The tool: `args` as its command line, its link on a virtual clock of its own with its own
  // virtual adapter, to its end. The log's lines (with --json --verbose), in order.
  std::vector<std::string> RunTool(
      const Bench& bench, const QStringList& args,
      std::vector<std::pair<QString, std::string>>* tagged = nullptr,
      const std::function<void(LinkRun&, const vx::cli::Options&, vx::cli::Output&)>& prepare =
          {}) {
    vx::VirtualClock toolClock;
    auto toolBus = std::make_unique<vxsim::VirtualBus>(toolClock);
    toolBus->MakeCurrent();
    vxsim::UsbPort port;
    port.serial = "1001";
    auto adapter = toolBus->AddAdapter(port);
    vxsim::InstallRadio(*adapter);
    bench.place(*adapter);
    auto libraries = std::make_shared<vx::TableLibraryLoader>();
    vxsim::VirtualBus::InstallInto(*libraries);
    vx::DriverBackends drivers(toolClock, libraries);
    drivers.LoadFtdiDriver();
    drivers.LoadVendorDriver();

    const vx::cli::Parsed parsed = vx::cli::ParseArguments(args);
    EXPECT_TRUE(parsed.options) << parsed.text.toStdString();
    if (!parsed.options) return {};
    vx::cli::Options options = *parsed.options;
    options.json = true;
    options.verbose = true;
    QString outText, errText;
    QTextStream out(&outText), err(&errText);
    vx::cli::Output output(out, err, true, true);
    ToolOwner owner(options);
    vx::cli::LinkSeams seams;
    seams.clock = &toolClock;
    seams.workers = vx::MakeInlineHost();
    seams.confFolder = QDir(folder.path()).filePath(QStringLiteral("tool/CONF"));
    {
      LinkRun link(options, output, drivers, owner, std::move(seams));
      if (prepare) prepare(link, options, output);
      toolClock.SetIdleHook([&] { link.Engine().Link().Pump(); });
      link.Start();
      EXPECT_TRUE(toolClock.AdvanceUntil(
          [&] {
            for (int i = 0; i < 100; ++i) {
              link.Engine().Link().Pump();
              if (toolClock.Advance(0) == 0 && !toolClock.HasPosted()) break;
            }
            return owner.ended;
          },
          600000, 10));
      toolClock.SetIdleHook({});
      if (link.Engine().Link().SessionOpen()) link.Engine().Link().StopNow();
    }
    std::vector<std::string> lines;
    for (const QString& line : errText.split('\n', Qt::SkipEmptyParts)) {
      const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
      if (object.value(QStringLiteral("type")).toString() != QStringLiteral("log")) continue;
      lines.push_back(object.value(QStringLiteral("text")).toString().toStdString());
      if (tagged) {
        tagged->emplace_back(object.value(QStringLiteral("tag")).toString(), lines.back());
      }
    }
    toolStatus = owner.status;
    return lines;
  }

  int toolStatus = -1;
};

Bench OneTag(const std::function<void(vxsim::DadiTagConfig&)>& tune = {}) {
  return {[tune](vxsim::VirtualAdapter& adapter) {
    vxsim::DadiTagConfig config;
    config.number = 42;
    config.firmware = "ZARO-2.09";
    if (tune) tune(config);
    adapter.AddTag(std::make_shared<vxsim::DadiTag>(config));
  }};
}

// Each row: the scenario, the tool's command line, and what the user does in the window once the
// tag is connected (until it is over).
struct Row {
  const char* name;
  Bench bench;
  const char* tag;
  QStringList tool;
  std::function<std::function<bool()>()> window;
};

TEST_F(ParityTest, WindowAndToolLogTheSameLines) {
  const auto logged = [this](const char* text) {
    return [this, text] {
      for (const std::string& line : WindowLines())
        if (line == text) return true;
      return false;
    };
  };
  std::optional<vxsim::TagDevice> updateTag;
  const Row rows[] = {
      {"a settings read", OneTag(), "DADI42", {"read", "DADI42"},
       [&] { return logged("Настройки считаны из устройства"); }},
      {"a write", OneTag(), "DADI42", {"write", "DADI42", "--set", "period=1200"},
       [&] {
         return [this, done = logged("Настройки считаны из устройства"), sent = false]() mutable {
           if (!sent && done()) {
             form->ui->PeriodEdit->setText(QStringLiteral("1200"));
             form->ui->WriteSettingsBtn->click();
             sent = true;
           }
           for (const std::string& line : WindowLines())
             if (line == "Настройки записаны в устройство") return true;
           return false;
         };
       }},
      {"a tag that never answers",
       OneTag([](vxsim::DadiTagConfig& c) { c.faults.dropAnswers = vxsim::kEveryAnswer; }),
       "DADI42",
       {"read", "DADI42"},
       [&] { return logged("Нет ответа"); }},
      {"a one-pass update",
       {[&](vxsim::VirtualAdapter& adapter) { PlaceUpdateTag(updateTag, adapter, "NRFLDR-2.05"); }},
       "DADI21",
       {"flash", "DADI21", kUpdateFirmwareFile},
       [&] {
         return [this, versions = logged("Версия загрузчика считана"), pressed = false]() mutable {
           if (!pressed && versions()) {
             form->ui->ImageFileBox->addItem(kUpdateFirmwareFile);
             form->ui->ImageFileBox->setCurrentIndex(form->ui->ImageFileBox->count() - 1);
             form->ui->UpdateBtn->click();
             pressed = true;
           }
           return pressed && form->Engine().Update().State() ==
                                 vx::jobs::FirmwareUpdateState::Idle;
         };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    const std::vector<std::string> window =
        RunWindow(row.bench, QString::fromLatin1(row.tag),
                  vx::cli::CommandReadsSettings(vx::cli::ParseArguments(row.tool).options->command),
                  row.window());
    const std::vector<std::string> tool = RunTool(row.bench, row.tool);
    ASSERT_FALSE(window.empty());
    // One line each, so that a difference reads as text.
    const auto text = [](const std::vector<std::string>& lines) {
      std::string all;
      for (const std::string& line : lines) all += line + '\n';
      return all;
    };
    EXPECT_EQ(text(tool), text(window));
  }
}

// Two tags written one after the other by the tool: the second one's answers are counted from
// one, as a connection in the window counts them.
TEST_F(ParityTest, TheToolsSecondTagCountsItsPollsFromOne) {
  const Bench two{[](vxsim::VirtualAdapter& adapter) {
    for (uint32_t number : {42u, 43u}) {
      vxsim::DadiTagConfig config;
      config.number = number;
      config.firmware = "ZARO-2.09";
      config.answerDelayMs = 2500;  // a few polls go unanswered before every answer
      adapter.AddTag(std::make_shared<vxsim::DadiTag>(config));
    }
  }};
  std::vector<std::pair<QString, std::string>> tagged;
  RunTool(two, {"write", "DADI42", "DADI43", "--set", "period=1200"}, &tagged);
  EXPECT_EQ(toolStatus, vx::cli::kExitOk);
  std::map<QString, std::string> firstPoll;
  for (const auto& [tag, line] : tagged)
    if (line.rfind("NO_STR", 0) == 0 && !firstPoll.count(tag)) firstPoll[tag] = line;
  EXPECT_EQ(firstPoll[QStringLiteral("DADI42")], "NO_STR 1");
  EXPECT_EQ(firstPoll[QStringLiteral("DADI43")], "NO_STR 1");
}

// A production check that passes, registered on the reference registration server over loopback
// by each front end's own registration (real HTTP): the same lines up to the tag's record, after
// which the window opens the adapter again for the next tag and the tool, done with its one tag,
// closes it.
TEST_F(ParityTest, AProductionCheckLogsTheSameLinesUpToItsRecord) {
  vx::server::ServerOptions serverOptions;
  serverOptions.port = 0;
  serverOptions.database = QDir(folder.path()).filePath("registrations.sqlite").toStdString();
  serverOptions.logRequests = false;
  serverOptions.fullSync = false;
  vx::server::RegServer server(serverOptions);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  const QString address = QStringLiteral("127.0.0.1:%1").arg(server.Port());
  {
    QFile ini(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[SERVER]\nHost=127.0.0.1\nPort=%1\n").arg(server.Port()).toUtf8());
  }
  vx::check::CurlHttpClient client;
  http = &client;
  const Bench checked = OneTag([](vxsim::DadiTagConfig& c) {
    c.voltage = 600;  // the measuring circuit passes between 5.51 and 7.99 V
  });
  // Both logs up to and including the record of the passed tag.
  const auto upToTheRecord = [](std::vector<std::string> lines) {
    const auto record = std::find(lines.begin(), lines.end(), "Прибор успешно добавлен в базу");
    const auto last = std::find(record == lines.end() ? lines.end() : record + 1, lines.end(),
                                "Прибор успешно добавлен в базу");
    EXPECT_NE(last, lines.end()) << "the start and the end of the check recorded";
    if (last != lines.end()) lines.erase(last + 1, lines.end());
    return lines;
  };
  // The server's request log goes to the working folder: a scratch one.
  const QString working = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder.path()));
  const std::vector<std::string> window = upToTheRecord(RunWindow(
      checked, QStringLiteral("DADI42"), true,
      [this] { return form && form->Engine().Check().Finished(); }, {QStringLiteral("-startcheck")}));
  std::unique_ptr<vx::cli::CheckRegistration> registration;
  const std::vector<std::string> tool = upToTheRecord(RunTool(
      checked, {QStringLiteral("check"), QStringLiteral("DADI42"), QStringLiteral("--server"), address},
      nullptr, [&](LinkRun& link, const vx::cli::Options& options, vx::cli::Output& output) {
        QString why;
        registration = std::make_unique<vx::cli::CheckRegistration>(
            vx::cli::ServerOption(options.server, why), output);
        registration->Configure(link.Engine());
      }));
  QDir::setCurrent(working);
  server.Stop();
  ASSERT_FALSE(window.empty());
  std::string w, t;
  for (const std::string& line : window) w += line + '\n';
  for (const std::string& line : tool) t += line + '\n';
  EXPECT_EQ(t, w);
}

}  // namespace
