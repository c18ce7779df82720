// The run of a command on one adapter, on the main thread: the adapter the command names (or the
// only one present), its session, and the one tag the command names.
#include "cli/SingleRun.h"

#include <QEventLoop>
#include <QTextStream>

#include "base/QuitSignals.h"
#include "base/Text.h"
#include "cli/CheckJob.h"
#include "cli/Cli.h"
#include "cli/FlashJob.h"
#include "cli/LinkRun.h"
#include "cli/Output.h"
#include "cli/ReadJobs.h"
#include "cli/WriteJob.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"

namespace vx::cli {

namespace {

enum class RunPhase { Running, Ended };

class SingleRun final : public LinkOwner {
 public:
  SingleRun(const Options& options, Output& output, DriverBackends& drivers)
      : options_(options), out_(output), link_(options, output, drivers, *this) {
    // The write that failed may run inside a handler of the link: the end comes after it.
    output.OnOutputClosed([this] {
      QMetaObject::invokeMethod(&loop_, [this] { OutputClosed(); }, Qt::QueuedConnection);
    });
    if (options.command != Command::Check) return;
    QString why;
    registration_ = std::make_unique<CheckRegistration>(
        options.server.isEmpty() ? WindowRegistrationServer() : ServerOption(options.server, why),
        output);
    registration_->SayWhereItGoes();
    link_.SetRegistration([this](bool secondAttempt, bool startOfCheck) {
      jobs::Engine& engine = link_.Engine();
      return registration_->Register(FromCp1251(engine.TagName()),
                                     FromCp1251(engine.Versions().firmwareText), startOfCheck,
                                     secondAttempt);
    });
  }

  ~SingleRun() { out_.OnOutputClosed({}); }

  int Execute() {
    QuitSignals quit([this] { link_.Interrupt(); });
    link_.Start();
    // A run that ended before the loop runs (a pass that failed at once) must not wait in it.
    if (phase_ != RunPhase::Ended) loop_.exec();
    return status_;
  }

 private:
  AdapterChoice ChooseAdapter(LinkRun&, const std::vector<TDevEntry*>& present) override {
    if (options_.command == Command::Adapters) {
      for (const TDevEntry* adapter : present) PrintAdapter(*adapter);
      return {.status = kExitOk};
    }
    TDevEntry* chosen = nullptr;
    for (TDevEntry* adapter : present) {
      if (options_.adapter != 0 && adapter->Serial != options_.adapter) continue;
      if (chosen) {
        out_.Message(
            QStringLiteral("several adapters are present: choose one with --adapter NUMBER "
                           "('vxorial-cli adapters' lists them)"));
        return {.status = kExitBadInput};
      }
      chosen = adapter;
    }
    if (!chosen) {
      out_.Message(QStringLiteral("adapter %1 is not present").arg(options_.adapter));
      return {.status = kExitNoAdapter};
    }
    return {.adapter = chosen};
  }

  void PrintAdapter(const TDevEntry& adapter) {
    const QString firmware = FromCp1251(adapter.UsbVersion.Text());
    if (out_.Json()) {
      out_.Object("adapter", {{"adapter", adapter.Serial},
                   {"driver", DriverText(adapter)},
                   {"firmware", firmware},
                   {"module", ModuleText(adapter)}});
      return;
    }
    out_.Line(QStringLiteral("%1\t%2\t%3\t%4")
                  .arg(adapter.Serial)
                  .arg(DriverText(adapter), firmware, ModuleText(adapter)));
  }

  // scan, info and recover look on every adapter (Batch); the commands here take one.
  QString NextTag(LinkRun&, const std::vector<std::string>& listed,
                  const std::vector<std::string>&) override {
    for (const std::string& name : listed)
      if (FromCp1251(name) == options_.tags.front()) return options_.tags.front();
    return {};
  }

  int ScanOver(LinkRun&) override {
    out_.Message(QStringLiteral("tag %1 was not found").arg(options_.tags.front()));
    return kExitTagNotFound;
  }

  std::unique_ptr<TagJob> MakeJob(JobLink& link) override {
    switch (options_.command) {
      case Command::Live:
      case Command::Zero:
        return std::make_unique<LiveJob>(link);
      case Command::Write:
        return std::make_unique<WriteJob>(link);
      case Command::Flash:
      case Command::Recover:
        return std::make_unique<FlashJob>(link);
      case Command::Check:
        return std::make_unique<CheckJob>(link);
      default:
        return std::make_unique<InfoJob>(link);
    }
  }

  bool TagFinished(LinkRun&, const TagResult&) override { return false; }

  void OutputClosed() {
    link_.Interrupt(QStringLiteral("standard output is closed: the job is ended as Ctrl+C ends it"));
  }

  void LinkEnded(LinkRun&, int status) override {
    // What the job printed did not all arrive: it failed, however it ended.
    status_ = out_.OutputClosed() ? kExitFailed : status;
    phase_ = RunPhase::Ended;
    loop_.quit();
  }

  const Options& options_;
  Output& out_;
  QEventLoop loop_;
  std::unique_ptr<CheckRegistration> registration_;
  LinkRun link_;
  RunPhase phase_ = RunPhase::Running;
  int status_ = kExitOk;
};

}  // namespace

int RunOnOneAdapter(const Options& options, Output& output, DriverBackends& drivers) {
  SingleRun run(options, output, drivers);
  return run.Execute();
}

}  // namespace vx::cli
