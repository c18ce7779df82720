#include "Cli.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextStream>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <mutex>

#include "LogLevel.h"
#include "QuitSignals.h"
#include "Text.h"
#include "jobs/Engine.h"
#include "tag/SettingsRules.h"
#include "tag/TagFeatures.h"
#include "tag/TagSettings.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vx::cli {

namespace {

// How long a discovery pass may take to list the adapters, and the close to end the session.
constexpr int kDiscoveryMs = 20000;
constexpr int kCloseMs = 10000;
// How long the radio's preparation may take before the scan starts (four steps, two seconds
// apart, each answered by the module).
constexpr int kRadioPrepMs = 30000;
// What --seconds means when it is not given.
constexpr int kScanSeconds = 10;
constexpr int kFindTagSeconds = 60;
constexpr int kLiveSeconds = 10;
// How long the last live answer on its way is given after the display stops.
constexpr int kLiveStopMs = 500;

const char* const kUsage =
    "Usage: vxorial-cli [--adapter NUMBER] [--json] [--verbose] COMMAND [ARGUMENTS]\n"
    "Configures and reads Polarbeam Bluetooth tags through the USB \"RI Darez\" adapter.\n"
    "\n"
    "Commands:\n"
    "  adapters                    lists the adapters: number, driver, firmware, module\n"
    "  scan [--seconds N]          lists the tags the adapter finds, as they are found\n"
    "  info TAG [--seconds N]      the tag's firmware and bootloader versions, voltage, and\n"
    "                              what its firmware offers\n"
    "  read TAG [-o FILE]          reads the tag's settings; FILE.atc is a settings file as the\n"
    "                              window keeps and takes them, FILE.json their fields by name\n"
    "  live TAG [--seconds N]      the tilt sensor's live values, one line an answer\n"
    "  zero TAG                    takes the tag's present position as its zero angle\n"
    "\n"
    "Options:\n"
    "  --adapter NUMBER            the adapter to use (needed only when several are present)\n"
    "  --json                      one JSON object a line on standard output\n"
    "  --verbose, -v               the event log's lines on standard error\n"
    "  --help, -h                  this text; COMMAND --help: the command's\n"
    "\n"
    "Exit status: 0 done, 1 the job failed, 2 no adapter, 3 tag not found, 4 bad input,\n"
    "130 interrupted (Ctrl+C: the session is closed first, the radio switched off).\n";

QString CommandHelp(Command command) {
  switch (command) {
    case Command::Adapters:
      return QStringLiteral(
          "Usage: vxorial-cli adapters\n"
          "Lists the adapters the driver libraries find: the adapter's number, its driver (VX:\n"
          "the maker's, FTDI: FTDI's D2XX), its own firmware and its Bluetooth module's.\n");
    case Command::Scan:
      return QStringLiteral(
          "Usage: vxorial-cli scan [--seconds N]\n"
          "Opens a session on the adapter and lists each tag once, as the scan finds it, with\n"
          "the adapter that sees it; after N seconds (10) the session is closed.\n");
    case Command::Info:
      return QStringLiteral(
          "Usage: vxorial-cli info TAG [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and prints its firmware and bootloader\n"
          "versions, its battery voltage and what its firmware offers.\n");
    case Command::Read:
      return QStringLiteral(
          "Usage: vxorial-cli read TAG [-o FILE] [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and prints its settings. With -o the\n"
          "settings also go to FILE: FILE.atc holds the settings answer as the window keeps it\n"
          "(a window takes it when it is dropped on it), FILE.json the fields by name.\n");
    case Command::Live:
      return QStringLiteral(
          "Usage: vxorial-cli live TAG [--seconds N]\n"
          "Connects to TAG and prints the tilt sensor's live values for N seconds (10), one line\n"
          "an answer: angle (degrees, as the window shows it), the two outputs, motion and\n"
          "temperature (degrees Celsius; absent when the tag measures none).\n");
    case Command::Zero:
      return QStringLiteral(
          "Usage: vxorial-cli zero TAG [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and has it take its present position as\n"
          "its zero angle.\n");
  }
  return {};
}

std::optional<Command> CommandNamed(const QString& name) {
  if (name == QLatin1String("adapters")) return Command::Adapters;
  if (name == QLatin1String("scan")) return Command::Scan;
  if (name == QLatin1String("info")) return Command::Info;
  if (name == QLatin1String("read")) return Command::Read;
  if (name == QLatin1String("live")) return Command::Live;
  if (name == QLatin1String("zero")) return Command::Zero;
  return std::nullopt;
}

Parsed Refuse(const QString& why) {
  Parsed p;
  p.text = QStringLiteral("vxorial-cli: ") + why + QStringLiteral("\nTry 'vxorial-cli --help'.\n");
  p.status = kExitBadInput;
  return p;
}

// A whole number from min to max, or nothing.
std::optional<int> NumberIn(const QString& text, int min, int max) {
  bool ok = false;
  const int n = text.toInt(&ok);
  if (!ok || n < min || n > max) return std::nullopt;
  return n;
}

// The tag's name as the scan lists it: letters and digits, at most 31 of them.
bool PlausibleTagName(const QString& name) {
  if (name.isEmpty() || name.size() > 31) return false;
  return std::all_of(name.begin(), name.end(), [](QChar c) {
    return c.unicode() < 128 &&
           (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'));
  });
}

QString ModuleText(const TDevEntry& adapter) {
  if (adapter.BleVersion.Number == 0) return {};
  return QStringLiteral("BLE-%1.%2")
      .arg(adapter.BleVersion.Number / 100)
      .arg(adapter.BleVersion.Number % 100, 2, 10, QLatin1Char('0'));
}

QString DriverText(const TDevEntry& adapter) {
  return adapter.VendorDriver == kVendorDriver ? QStringLiteral("VX") : QStringLiteral("FTDI");
}

QJsonObject OutputJson(const tag::OutputSettings& out) {
  return {{"mode", out.mode}, {"upper", out.upper}, {"lower", out.lower}};
}

// The settings' fields by name, as --json and FILE.json carry them.
QJsonObject SettingsJson(const tag::TagSettings& s) {
  return {{"period", s.period},         {"motion-period", s.motionPeriod},
          {"duration", s.duration},     {"voltage", s.voltage / 100.0},
          {"tilt-mode", s.tiltMode},    {"out1", OutputJson(s.out1)},
          {"out2", OutputJson(s.out2)}, {"radio-power", s.radioPower},
          {"flags", s.flags},           {"sensitivity", s.sensitivity}};
}

QStringList FeatureNames(const TagFeatures& f) {
  QStringList names;
  const std::pair<bool, const char*> all[] = {
      {f.bootloaderVersion, "bootloader-version"},
      {f.selfChecks, "self-checks"},
      {f.updateOverTheAir, "update-over-the-air"},
      {f.tiltSensor, "tilt-sensor"},
      {f.liveValues, "live-values"},
      {f.radioPower, "radio-power"},
      {f.motion, "motion"},
      {f.temperature, "temperature"},
      {f.longPeriods, "long-periods"},
      {f.positionSensor, "position-sensor"},
      {f.dailyPeriod, "daily-period"},
  };
  for (const auto& [on, name] : all)
    if (on) names << QString::fromLatin1(name);
  return names;
}

// One run of a command: the engine on the real clock and threads, heard by this object, which
// also plays the part of the window's buttons when the engine presses them.
class CommandRun final : public adapter::AdapterDiscoveryListener,
                         public adapter::TagLinkListener,
                         public jobs::TagAnswerListener,
                         public jobs::FirmwareUpdateListener,
                         public jobs::ProductionCheckListener,
                         public jobs::EngineDriver {
 public:
  CommandRun(const Options& options, QTextStream& out, QTextStream& err)
      : options_(options),
        out_(out),
        err_(err),
        drivers_(SystemClock(), SystemLibraryLoader()),
        workers_(MakeThreadedHost(&eventContext_)) {
    engine_ = std::make_unique<jobs::Engine>(
        SystemClock(), drivers_, *workers_,
        jobs::EngineListeners{*this, *this, *this, *this, *this, *this},
        [] { return QDir::currentPath(); }, [] { return QDateTime::currentDateTime(); });
    // The settings read after the versions ends the engine's chain after a connection: the
    // live values and the zero angle start from its answer.
    engine_->SetReadSettingsOnConnect(options_.command != Command::Adapters &&
                                      options_.command != Command::Scan);
    deadline_.setSingleShot(true);
    QObject::connect(&deadline_, &QTimer::timeout, &eventContext_, [this] { DeadlinePassed(); });
  }

  ~CommandRun() {
    if (engine_->Link().SessionOpen()) engine_->Link().StopNow();
  }

  int Execute() {
    const bool ftdi = drivers_.FtdiLoaded() || drivers_.LoadFtdiDriver();
    const bool vendor = drivers_.VendorLoaded() || drivers_.LoadVendorDriver();
    if (!ftdi && !vendor) {
      Message(
          QStringLiteral("no adapter driver library could be loaded (libftd2xx.so, "
                         "libpbusb.so)"));
      return kExitNoAdapter;
    }
    QuitSignals quit([this] {
      Message(QStringLiteral("interrupted"));
      Finish(kExitInterrupted);
    });
    phase_ = Phase::FindingAdapters;
    deadline_.start(kDiscoveryMs);
    engine_->Adapters().Start();
    // A run that ended before the loop runs (a pass that failed at once) must not wait in it.
    if (phase_ != Phase::Done) loop_.exec();
    return status_;
  }

 private:
  enum class Phase {
    FindingAdapters,
    PreparingRadio,
    Scanning,
    Connecting,
    Reading,   // connected: the versions and settings are asked for
    Working,   // live values shown, or the zero angle written
    Stopping,  // the live values' display stopped; the answer on its way is given its time
    Closing,
    Done
  };

  // --- adapters
  void DiscoveryLogLine(const QString& text, int level) override { Log(level, text); }
  void DiscoveryFailed(const std::string& line) override {
    if (phase_ != Phase::FindingAdapters) return;
    Message(FromUtf8(line));
    Finish(kExitNoAdapter);
  }
  void NoAdapters() override {
    if (phase_ != Phase::FindingAdapters) return;
    Message(QStringLiteral("no adapter found"));
    Finish(kExitNoAdapter);
  }
  void AdaptersListed() override {
    if (phase_ != Phase::FindingAdapters) return;
    std::lock_guard<std::recursive_mutex> lock(engine_->Adapters().Lock());
    const std::vector<TDevEntry*>& list = engine_->Adapters().List();
    if (options_.command == Command::Adapters) {
      for (const TDevEntry* adapter : list) PrintAdapter(*adapter);
      Finish(kExitOk);
      return;
    }
    TDevEntry* chosen = nullptr;
    for (TDevEntry* adapter : list)
      if (!adapter->Gone && (options_.adapter == 0 || adapter->Serial == options_.adapter)) {
        if (chosen && options_.adapter == 0) {
          Message(
              QStringLiteral("several adapters are present: choose one with --adapter "
                             "NUMBER ('vxorial-cli adapters' lists them)"));
          Finish(kExitBadInput);
          return;
        }
        chosen = adapter;
      }
    if (!chosen) {
      Message(QStringLiteral("adapter %1 is not present").arg(options_.adapter));
      Finish(kExitNoAdapter);
      return;
    }
    engine_->Adapters().Select(chosen);
    adapterNumber_ = chosen->Serial;
    engine_->SessionChanging();
    if (!engine_->OpenSession()) {
      Message(QStringLiteral("adapter %1 could not be opened").arg(adapterNumber_));
      Finish(kExitNoAdapter);
      return;
    }
    phase_ = Phase::PreparingRadio;
    deadline_.start(kRadioPrepMs);
  }

  void PrintAdapter(const TDevEntry& adapter) {
    const QString firmware = FromCp1251(adapter.UsbVersion.Text());
    if (options_.json) {
      Json({{"adapter", adapter.Serial},
            {"driver", DriverText(adapter)},
            {"firmware", firmware},
            {"module", ModuleText(adapter)}});
      return;
    }
    out_ << adapter.Serial << '\t' << DriverText(adapter) << '\t' << firmware << '\t'
         << ModuleText(adapter) << '\n';
    out_.flush();
  }

  // --- the link
  void LinkLogLine(int level, int, const QString& text) override { Log(level, text); }
  // The seconds given count from the scan's start.
  void ScanStarted() override {
    if (phase_ != Phase::PreparingRadio) return;
    phase_ = Phase::Scanning;
    // For live, --seconds is how long the values are shown; the tag is looked for as long as
    // for the other commands.
    int seconds = options_.command == Command::Scan ? kScanSeconds : kFindTagSeconds;
    if (options_.seconds >= 0 && options_.command != Command::Live) seconds = options_.seconds;
    deadline_.start(seconds * 1000);
  }
  void TagsListed(const std::vector<std::string>& names) override {
    if (phase_ != Phase::Scanning) return;
    for (const std::string& name : names) {
      if (options_.command == Command::Scan) {
        if (options_.json)
          Json({{"tag", FromCp1251(name)}, {"adapter", adapterNumber_}});
        else
          out_ << FromCp1251(name) << '\t' << adapterNumber_ << '\n';
        out_.flush();
      } else if (FromCp1251(name) == options_.tag) {
        phase_ = Phase::Connecting;
        engine_->Link().ConnectTag(name);
        return;
      }
    }
  }
  void TagConnected() override {
    if (phase_ == Phase::Connecting) phase_ = Phase::Reading;
  }
  // A step of the connection's service discovery failed: the link reports it and scans on.
  void DiscoveryFailed(adapter::Keyword) override {}
  void TagDisconnected() override {
    if (phase_ == Phase::Reading) phase_ = Phase::Connecting;  // the link connects again
    if (phase_ == Phase::Working || phase_ == Phase::Stopping) {
      Message(QStringLiteral("tag %1 went out of reach").arg(options_.tag));
      Finish(options_.command == Command::Live && phase_ == Phase::Stopping ? kExitOk
                                                                            : kExitFailed);
    }
  }
  void SessionEnded() override {
    if (phase_ == Phase::Closing) {
      phase_ = Phase::Done;
      loop_.quit();
      return;
    }
    if (phase_ == Phase::Done) return;
    // The adapter went, or its session ended by itself.
    Message(QStringLiteral("the adapter's session ended"));
    status_ = kExitNoAdapter;
    phase_ = Phase::Done;
    loop_.quit();
  }

  // --- the tag's answers
  void TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override {
    if (phase_ == Phase::Working || phase_ == Phase::Stopping) {
      if (answer.kind == tag::AnswerKind::Live && options_.command == Command::Live &&
          engine_->Live().Answered())
        PrintLive(answer.live);
      if (answer.kind == tag::AnswerKind::ZeroAngleSet && options_.command == Command::Zero) {
        if (!options_.json)
          out_ << "zero angle set\n";
        else
          Json({{"tag", options_.tag}, {"zero-angle-set", true}});
        out_.flush();
        Finish(kExitOk);
      }
      return;
    }
    if (phase_ != Phase::Reading || answer.kind != tag::AnswerKind::Settings) return;
    switch (options_.command) {
      case Command::Info:
        PrintInfo(answer.settings);
        break;
      case Command::Read:
        if (!PrintSettings(answer, frame)) return;
        break;
      case Command::Live:
      case Command::Zero:
        StartWork();
        return;
      default:
        break;
    }
    Finish(kExitOk);
  }

  // Live values or the zero angle, once the connection's reads are done.
  void StartWork() {
    if (!engine_->Versions().Features().liveValues) {
      Message(QStringLiteral("%1 (%2) has no tilt sensor")
                  .arg(options_.tag, FromCp1251(engine_->Versions().firmwareText)));
      Finish(kExitFailed);
      return;
    }
    phase_ = Phase::Working;
    if (options_.command == Command::Zero) {
      engine_->Live().SetZeroAngle();
      return;  // the tag's answer ends the run; the find deadline still guards it
    }
    if (!engine_->Live().Start()) {
      Finish(kExitFailed);
      return;
    }
    deadline_.start((options_.seconds >= 0 ? options_.seconds : kLiveSeconds) * 1000);
  }

  void PrintLive(const tag::LiveValues& live) {
    const int angle = tag::ShownAngle(live.angle);
    const bool hasTemperature = live.temperature != tag::kNoTemperature;
    if (options_.json) {
      QJsonObject line{{"tag", options_.tag},
                       {"angle", angle},
                       {"out1", live.out1},
                       {"out2", live.out2},
                       {"motion", live.motion != 0}};
      if (hasTemperature) line.insert(QStringLiteral("temperature"), live.temperature);
      Json(line);
      return;
    }
    out_ << "angle=" << angle << " out1=" << live.out1 << " out2=" << live.out2
         << " motion=" << (live.motion ? 1 : 0);
    if (hasTemperature) out_ << " temperature=" << live.temperature;
    out_ << '\n';
    out_.flush();
  }

  void PrintInfo(const tag::TagSettings& settings) {
    const tag::TagVersions& versions = engine_->Versions();
    const QString firmware = FromCp1251(versions.firmwareText);
    const QString loader = FromCp1251(versions.loaderText);
    const QStringList features = FeatureNames(versions.Features());
    const double volts = settings.voltage / 100.0;
    if (options_.json) {
      Json({{"tag", options_.tag},
            {"adapter", adapterNumber_},
            {"firmware", firmware},
            {"bootloader", loader},
            {"voltage", volts},
            {"features", QJsonArray::fromStringList(features)}});
      return;
    }
    out_ << "tag        " << options_.tag << '\n'
         << "firmware   " << firmware << '\n'
         << "bootloader " << loader << '\n'
         << "voltage    " << QString::number(volts, 'f', 2) << " V\n"
         << "offers     " << features.join(QLatin1Char(' ')) << '\n';
    out_.flush();
  }

  bool PrintSettings(const tag::TagAnswer& answer, std::span<const uint8_t> frame) {
    const QJsonObject fields = SettingsJson(answer.settings);
    if (!options_.output.isEmpty() && !WriteOutput(answer, frame, fields)) {
      Finish(kExitFailed);
      return false;
    }
    if (options_.json) {
      QJsonObject line = fields;
      line.insert(QStringLiteral("tag"), options_.tag);
      Json(line);
      return true;
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      if (it.value().isObject()) {
        const QJsonObject o = it.value().toObject();
        out_ << it.key() << " mode=" << o[QStringLiteral("mode")].toInt()
             << " upper=" << o[QStringLiteral("upper")].toInt()
             << " lower=" << o[QStringLiteral("lower")].toInt() << '\n';
      } else {
        out_ << it.key() << '=' << it.value().toVariant().toString() << '\n';
      }
    }
    out_.flush();
    return true;
  }

  // The settings to the file -o names: the answer frame as the window keeps it (.atc) or the
  // fields (.json); written aside and renamed, so no half file is left.
  bool WriteOutput(const tag::TagAnswer& answer, std::span<const uint8_t> frame,
                   const QJsonObject& fields) {
    QByteArray content;
    if (options_.output.endsWith(QLatin1String(".atc"), Qt::CaseInsensitive)) {
      // The frame up to its checksum, which sits at the offset its length field gives.
      const size_t size = std::min<size_t>(frame.size(), size_t{answer.length} + 1);
      content =
          QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(size));
    } else {
      QJsonObject file = fields;
      file.insert(QStringLiteral("tag"), options_.tag);
      file.insert(QStringLiteral("firmware"), FromCp1251(engine_->Versions().firmwareText));
      content = QJsonDocument(file).toJson(QJsonDocument::Indented);
    }
    QSaveFile file(options_.output);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
        !file.commit()) {
      Message(QStringLiteral("cannot write %1: %2").arg(options_.output, file.errorString()));
      return false;
    }
    return true;
  }

  // --- what the engine asks of the window's buttons
  void ToggleSession() override {
    engine_->SessionChanging();
    if (engine_->Link().SessionOpen())
      engine_->CloseSession(false);
    else
      engine_->OpenSession();
  }
  void ReopenSession() override { engine_->OpenSession(); }
  void ReadSettings() override { engine_->StartSettingsRead(); }
  void ToggleConnection() override { engine_->Link().Disconnect(); }
  bool RegisterOnServer(bool, bool) override { return false; }

  // --- the end of a run
  void DeadlinePassed() {
    switch (phase_) {
      case Phase::FindingAdapters:
        Message(QStringLiteral("no adapter answered in time"));
        Finish(kExitNoAdapter);
        break;
      case Phase::PreparingRadio:
        Message(QStringLiteral("the adapter's radio did not start a scan"));
        Finish(kExitFailed);
        break;
      case Phase::Scanning:
        if (options_.command == Command::Scan) {
          Finish(kExitOk);
        } else {
          Message(QStringLiteral("tag %1 was not found").arg(options_.tag));
          Finish(kExitTagNotFound);
        }
        break;
      case Phase::Connecting:
      case Phase::Reading:
        Message(QStringLiteral("tag %1 did not answer in time").arg(options_.tag));
        Finish(phase_ == Phase::Connecting ? kExitTagNotFound : kExitFailed);
        break;
      case Phase::Working:
        if (options_.command == Command::Live) {
          // The display stops; the answer already on its way is still shown.
          engine_->Live().Stop();
          phase_ = Phase::Stopping;
          deadline_.start(kLiveStopMs);
        } else {
          Message(QStringLiteral("tag %1 did not answer in time").arg(options_.tag));
          Finish(kExitFailed);
        }
        break;
      case Phase::Stopping:
        Finish(kExitOk);
        break;
      case Phase::Closing:
        // The worker did not end: it is stopped and awaited.
        engine_->Link().StopNow();
        phase_ = Phase::Done;
        loop_.quit();
        break;
      case Phase::Done:
        break;
    }
  }

  // Ends the run with `status`: an open session is closed as the window's button closes it
  // (the tag let go, the radio switched off) before the program ends.
  void Finish(int status) {
    if (phase_ == Phase::Closing || phase_ == Phase::Done) return;
    status_ = status;
    if (engine_->Live().Running()) engine_->Live().Stop();
    if (!engine_->Link().SessionOpen()) {
      // A discovery pass may be what calls: it ends by itself, and the engine's end awaits it.
      phase_ = Phase::Done;
      loop_.quit();
      return;
    }
    phase_ = Phase::Closing;
    engine_->SessionChanging();
    engine_->CloseSession(true);
    deadline_.start(kCloseMs);
  }

  void Log(int level, const QString& text) {
    if (options_.verbose || level == LogError) {
      err_ << (level == LogError ? "! " : "  ") << text << '\n';
      err_.flush();
    }
  }
  void Message(const QString& text) {
    err_ << "vxorial-cli: " << text << '\n';
    err_.flush();
  }
  void Json(const QJsonObject& object) {
    out_ << QJsonDocument(object).toJson(QJsonDocument::Compact) << '\n';
    out_.flush();
  }

  const Options options_;
  QTextStream& out_;
  QTextStream& err_;
  QObject eventContext_;
  DriverBackends drivers_;
  std::unique_ptr<WorkerHost> workers_;
  std::unique_ptr<jobs::Engine> engine_;
  QEventLoop loop_;
  QTimer deadline_;
  Phase phase_ = Phase::FindingAdapters;
  int status_ = kExitOk;
  int adapterNumber_ = 0;
};

}  // namespace

Parsed ParseArguments(const QStringList& args) {
  Options options;
  std::optional<Command> command;
  QStringList positional;
  bool help = false;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    auto value = [&](QString& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    QString v;
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      help = true;
    } else if (a == QLatin1String("--json")) {
      options.json = true;
    } else if (a == QLatin1String("--verbose") || a == QLatin1String("-v")) {
      options.verbose = true;
    } else if (a == QLatin1String("--adapter")) {
      if (!value(v)) return Refuse(QStringLiteral("--adapter needs a number"));
      const auto n = NumberIn(v, 1, 0x7fffffff);
      if (!n) return Refuse(QStringLiteral("--adapter: '%1' is not an adapter's number").arg(v));
      options.adapter = *n;
    } else if (a == QLatin1String("--seconds")) {
      if (!value(v)) return Refuse(QStringLiteral("--seconds needs a number"));
      const auto n = NumberIn(v, 1, 3600);
      if (!n) return Refuse(QStringLiteral("--seconds: '%1' is not from 1 to 3600").arg(v));
      options.seconds = *n;
    } else if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
      if (!value(v) || v.isEmpty()) return Refuse(QStringLiteral("-o needs a file name"));
      options.output = v;
    } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      return Refuse(QStringLiteral("unknown option '%1'").arg(a));
    } else if (!command) {
      command = CommandNamed(a);
      if (!command) return Refuse(QStringLiteral("unknown command '%1'").arg(a));
    } else {
      positional << a;
    }
  }
  Parsed parsed;
  if (help) {
    parsed.text = command ? CommandHelp(*command) : QString::fromUtf8(kUsage);
    return parsed;
  }
  if (!command) return Refuse(QStringLiteral("no command given"));
  options.command = *command;
  const bool takesTag = *command != Command::Adapters && *command != Command::Scan;
  if (takesTag) {
    if (positional.size() != 1) return Refuse(QStringLiteral("name one tag, as DADI42"));
    if (!PlausibleTagName(positional[0]))
      return Refuse(QStringLiteral("'%1' is not a tag's name").arg(positional[0]));
    options.tag = positional[0];
  } else if (!positional.isEmpty()) {
    return Refuse(QStringLiteral("unexpected argument '%1'").arg(positional[0]));
  }
  if (options.seconds >= 0 && *command == Command::Adapters)
    return Refuse(QStringLiteral("--seconds is for scan, info and read"));
  if (!options.output.isEmpty()) {
    if (*command != Command::Read) return Refuse(QStringLiteral("-o is for read"));
    const QString suffix = QFileInfo(options.output).suffix().toLower();
    if (suffix != QLatin1String("atc") && suffix != QLatin1String("json"))
      return Refuse(QStringLiteral("-o: the file's name ends in .atc or .json"));
    const QFileInfo folder(QFileInfo(options.output).absolutePath());
    if (!folder.isDir() || !folder.isWritable())
      return Refuse(QStringLiteral("-o: cannot write into %1").arg(folder.filePath()));
  }
  parsed.options = options;
  return parsed;
}

int Run(const Options& options, QTextStream& out, QTextStream& err) {
  CommandRun run(options, out, err);
  return run.Execute();
}

}  // namespace vx::cli
