#include "cli/Batch.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/QuitSignals.h"
#include "base/Text.h"
#include "cli/Cli.h"
#include "cli/FlashJob.h"
#include "cli/LinkRun.h"
#include "cli/Output.h"
#include "cli/ReadJobs.h"
#include "cli/WriteJob.h"
#include "usb/Structs.h"

namespace vx::cli {

namespace {

// A tag of the command line on its way.
enum class TagState { Waiting, Claimed, Finished };

struct TagEntry {
  QString name;
  TagState state = TagState::Waiting;
  int adapter = 0;  // the adapter whose link claimed it
  std::optional<TagResult> result = {};
};

// The batch's life: the first link's discovery pass lists the adapters; the other links, one
// for each further adapter, run theirs one after another (a pass opens every adapter for a
// moment, so none may hold a session meanwhile); then every link opens its session and works.
enum class BatchPhase { FindingAdapters, Identifying, Working, Ended };

// Every link runs on the thread that runs the batch, in its event loop: no wait of an engine
// blocks that thread (its pauses and waits are timers, the registration's request has a worker
// of its own), so one link's pauses hold no other up. What still crosses threads is each
// engine's own: its discovery pass and its I/O worker block in the driver's calls, so they run
// on threads of their own, hand each answer over to the engine's thread and wait until it is
// handled (WorkerHost), and post their end to it (WorkerEndPost).
struct LinkSlot {
  std::unique_ptr<LinkRun> link;
  bool passed = false;  // its discovery pass is over
  bool ended = false;
  int status = kExitOk;
};

class Batch final : public LinkOwner {
 public:
  Batch(const Options& options, Output& output, DriverBackends& drivers)
      : options_(options), out_(output), drivers_(drivers) {
    for (const QString& tag : options.tags) tags_.push_back({tag});
    output.OnOutputClosed([this] {
      Later([this] {
        outputClosed_ = true;
        InterruptAll(
            QStringLiteral("standard output is closed: the job is ended as Ctrl+C ends it"));
      });
    });
  }

  ~Batch() {
    out_.OnOutputClosed({});
    // Calls still waiting for a link find none; each link's session stops with it.
    ending_ = true;
    for (auto& slot : slots_) slot->link.reset();
  }

  int Execute() {
    QuitSignals quit([this] { InterruptAll(); });
    elapsed_.start();
    StartLink(0);
    if (phase_ != BatchPhase::Ended) loop_.exec();
    Summarise();
    return Status();
  }

 private:
  // What a link tells the batch is acted on once the link's own call is over: calls into a link
  // (or a new link made) from inside another's callback would run its engine re-entrantly.
  void Later(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        &context_,
        [this, fn = std::move(fn)] {
          if (!ending_) fn();
        },
        Qt::QueuedConnection);
  }

  void StartLink(size_t index) {
    auto slot = std::make_unique<LinkSlot>();
    slot->link = std::make_unique<LinkRun>(options_, out_, drivers_, *this);
    LinkRun* run = slot->link.get();
    linkIndex_[run] = index;
    slots_.push_back(std::move(slot));
    run->Start();
  }

  void OnLink(size_t index, std::function<void(LinkRun&)> fn) {
    Later([this, index, fn = std::move(fn)] {
      if (LinkRun* link = slots_[index]->link.get()) fn(*link);
    });
  }

  // A link's pass is over: the next adapter's link runs its pass, or every link opens its
  // session.
  void PassOver(size_t index) {
    slots_[index]->passed = true;
    if (interrupted_) return;
    if (index + 1 < serials_.size()) {
      phase_ = BatchPhase::Identifying;
      StartLink(index + 1);
      return;
    }
    phase_ = BatchPhase::Working;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i]->ended) OnLink(i, [](LinkRun& link) { link.Release(); });
  }

  void LinkOver(size_t index, int status) {
    LinkSlot& slot = *slots_[index];
    slot.ended = true;
    slot.status = status;
    if (!slot.passed) PassOver(index);
    for (const auto& s : slots_)
      if (!s->ended) return;
    // Links still to come keep the batch going.
    if (!interrupted_ && slots_.size() < serials_.size()) return;
    phase_ = BatchPhase::Ended;
    loop_.quit();
  }

  void InterruptAll(const QString& why = QStringLiteral("interrupted")) {
    if (interrupted_) return;
    interrupted_ = true;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (!slots_[i]->ended) OnLink(i, [why](LinkRun& link) { link.Interrupt(why); });
  }

  // What became of a tag, as the summary counts it.
  enum class Outcome { Done, Failed, NotFound, Interrupted, NotStarted };

  static QString OutcomeWord(Outcome outcome) {
    switch (outcome) {
      case Outcome::Done:
        return QStringLiteral("done");
      case Outcome::Failed:
        return QStringLiteral("failed");
      case Outcome::NotFound:
        return QStringLiteral("not found");
      case Outcome::Interrupted:
        return QStringLiteral("interrupted");
      case Outcome::NotStarted:
        return QStringLiteral("not started");
    }
    return {};
  }

  void Summarise() {
    const bool cut = interrupted_;
    std::map<Outcome, int> counts;
    QStringList rows;
    QStringList recover;
    for (TagEntry& tag : tags_) {
      Outcome outcome;
      if (!tag.result) {
        // Never tried: the run was ended first, or no adapter saw it in time. One claimed and
        // cut short with its link keeps the adapter that had it.
        TagResult r;
        r.tag = tag.name;
        r.adapter = tag.adapter;
        if (tag.state == TagState::Waiting) {
          r.status = cut ? kExitInterrupted : kExitTagNotFound;
          r.detail = cut ? QStringLiteral("not started") : QStringLiteral("not found");
        } else {
          r.status = cut ? kExitInterrupted : kExitFailed;
          r.detail =
              cut ? QStringLiteral("interrupted") : QStringLiteral("the adapter's session ended");
        }
        tag.result = r;
        outcome = tag.state == TagState::Waiting ? (cut ? Outcome::NotStarted : Outcome::NotFound)
                                                 : (cut ? Outcome::Interrupted : Outcome::Failed);
      } else {
        const int status = tag.result->status;
        outcome = status == kExitOk            ? Outcome::Done
                  : status == kExitTagNotFound ? Outcome::NotFound
                  : status == kExitInterrupted ? Outcome::Interrupted
                                               : Outcome::Failed;
      }
      ++counts[outcome];
      const TagResult& r = *tag.result;
      const QString command = r.erased ? RecoverCommand(r.adapter, options_.image) : QString();
      if (r.erased)
        recover << QStringLiteral("%1 sits erased in its bootloader; it comes back with: %2")
                       .arg(r.tag, command);
      if (tags_.size() < 2) continue;
      if (out_.Json()) {
        QJsonObject row{{"tag", r.tag}, {"result", OutcomeWord(outcome)}, {"detail", r.detail}};
        if (r.adapter) row.insert(QStringLiteral("adapter"), r.adapter);
        if (r.seconds > 0) row.insert(QStringLiteral("seconds"), r.seconds);
        if (r.erased) row.insert(QStringLiteral("recover"), command);
        for (auto it = r.fields.begin(); it != r.fields.end(); ++it) row.insert(it.key(), *it);
        out_.Object("tag-result", row);
      } else {
        rows << QStringLiteral("%1\t%2\t%3\t%4\t%5")
                    .arg(r.tag, r.adapter ? QString::number(r.adapter) : QStringLiteral("-"),
                         OutcomeWord(outcome), r.detail,
                         r.seconds > 0 ? QString::number(r.seconds, 'f', 1) + QStringLiteral(" s")
                                       : QString());
      }
    }
    if (tags_.size() == 1 && tags_.front().result->status == kExitTagNotFound &&
        tags_.front().state == TagState::Waiting)
      out_.Message(QStringLiteral("tag %1 was not found").arg(tags_.front().name));
    if (tags_.size() >= 2) {
      const double seconds = elapsed_.elapsed() / 1000.0;
      if (out_.Json()) {
        out_.Object("summary", {{"tags", int(tags_.size())},
                                {"done", counts[Outcome::Done]},
                                {"failed", counts[Outcome::Failed]},
                                {"not-found", counts[Outcome::NotFound]},
                                {"interrupted", counts[Outcome::Interrupted]},
                                {"not-started", counts[Outcome::NotStarted]},
                                {"seconds", seconds}});
      } else {
        out_.Line(QStringLiteral("%1 tags in %2 s: %3 done, %4 failed, %5 not found, %6 "
                                 "interrupted, %7 not started")
                      .arg(tags_.size())
                      .arg(seconds, 0, 'f', 1)
                      .arg(counts[Outcome::Done])
                      .arg(counts[Outcome::Failed])
                      .arg(counts[Outcome::NotFound])
                      .arg(counts[Outcome::Interrupted])
                      .arg(counts[Outcome::NotStarted]) +
                  QLatin1Char('\n') + rows.join(QLatin1Char('\n')));
      }
    }
    // Each erased tag's command on standard error, which reaches the operator whatever became
    // of standard output (a tag alone had it in its job's last line).
    if (tags_.size() >= 2)
      for (const QString& line : recover) out_.Message(line);
  }

  int Status() const {
    // Results that did not arrive are a failure, however the tags fared.
    if (outputClosed_ || out_.OutputClosed()) return kExitFailed;
    if (interrupted_) return kExitInterrupted;
    if (options_.command == Command::Scan || options_.command == Command::Recover) {
      if (serials_.empty()) return kExitNoAdapter;
      // A recovery done on one adapter is the run's success; else the worst a link came to.
      for (int status : recoveries_)
        if (status == kExitOk) return kExitOk;
      int worst = kExitOk;
      for (int status : recoveries_) worst = std::max(worst, status);
      for (const auto& slot : slots_) worst = std::max(worst, slot->status);
      if (options_.command == Command::Recover && recoveries_.empty() && worst == kExitOk)
        return kExitTagNotFound;
      return worst;
    }
    bool claimed = false, failed = false, notFound = false;
    for (const TagEntry& tag : tags_) {
      claimed = claimed || tag.state != TagState::Waiting;
      const int status = tag.result ? tag.result->status : kExitTagNotFound;
      failed = failed || (status != kExitOk && status != kExitTagNotFound);
      notFound = notFound || status == kExitTagNotFound;
    }
    if (!claimed) {
      // No tag reached: when no link got as far as its adapter, it is the adapters' fault.
      bool anyWorked = false;
      for (const auto& slot : slots_) anyWorked = anyWorked || slot->status != kExitNoAdapter;
      if (!anyWorked || serials_.empty()) return kExitNoAdapter;
    }
    if (failed) return kExitFailed;
    if (notFound) return kExitTagNotFound;
    return kExitOk;
  }

  // --- LinkOwner: called by a link from inside its engine's events

  AdapterChoice ChooseAdapter(LinkRun& link, const std::vector<TDevEntry*>& present) override {
    const size_t index = linkIndex_.at(&link);
    if (index == 0) {
      for (const TDevEntry* adapter : present)
        if (options_.adapter == 0 || adapter->Serial == options_.adapter)
          serials_.push_back(adapter->Serial);
      if (serials_.empty()) {
        out_.Message(QStringLiteral("adapter %1 is not present").arg(options_.adapter));
        return {.status = kExitNoAdapter};
      }
      // Every further adapter gets a link of its own.
    }
    const int want = index < serials_.size() ? serials_[index] : 0;
    Later([this, index] { PassOver(index); });
    for (TDevEntry* adapter : present)
      if (adapter->Serial == want) return {.adapter = adapter, .hold = serials_.size() > 1};
    out_.Message(QStringLiteral("adapter %1 went").arg(want));
    return {.status = kExitNoAdapter};
  }

  QString NextTag(LinkRun& link, const std::vector<std::string>& listed,
                  const std::vector<std::string>& fresh) override {
    if (options_.command == Command::Scan) {
      // Each name once, with the adapter that heard it first.
      for (const std::string& name : fresh) {
        const QString tag = FromCp1251(name);
        if (std::find(scanned_.begin(), scanned_.end(), tag) != scanned_.end()) continue;
        scanned_.push_back(tag);
        if (out_.Json())
          out_.Object("tag", {{"tag", tag}, {"adapter", link.AdapterNumber()}});
        else
          out_.Line(tag + QLatin1Char('\t') + QString::number(link.AdapterNumber()));
      }
      return {};
    }
    if (options_.command == Command::Recover) return {};
    for (const std::string& name : listed) {
      for (TagEntry& tag : tags_) {
        if (tag.state != TagState::Waiting || tag.name != FromCp1251(name)) continue;
        tag.state = TagState::Claimed;
        tag.adapter = link.AdapterNumber();
        // Links that only wait for tags to come have nothing left to wait for.
        if (!AnyWaiting())
          for (size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i]->link.get() != &link)
              OnLink(i, [](LinkRun& other) { other.FinishIfScanning(); });
        return tag.name;
      }
    }
    // A link that starts its scan after the last tag went to another has nothing to wait for.
    if (!AnyWaiting()) OnLink(linkIndex_.at(&link), [](LinkRun& self) { self.FinishIfScanning(); });
    return {};
  }

  int ScanOver(LinkRun& link) override {
    const auto it = recovered_.find(&link);
    if (it != recovered_.end() && !it->second.named) {
      // Flashed, but its own name was not heard.
      out_.Message(QStringLiteral("the tag brought back was not heard under its own name"));
      if (out_.Json())
        out_.Object("flashed", {{"tag", QStringLiteral("DfuTarg")},
                                {"adapter", link.AdapterNumber()},
                                {"flashed", true},
                                {"firmware", it->second.version}});
      else
        out_.Line(QStringLiteral("DfuTarg: flashed %1").arg(it->second.version));
    }
    return kExitOk;
  }

  std::unique_ptr<TagJob> MakeJob(JobLink& link) override {
    switch (options_.command) {
      case Command::Write:
        return std::make_unique<WriteJob>(link);
      case Command::Info:
        return std::make_unique<InfoJob>(link);
      default:
        return std::make_unique<FlashJob>(link);
    }
  }

  bool TagFinished(LinkRun& link, const TagResult& result) override {
    if (options_.command == Command::Recover) {
      // A recovery flashed: the link goes on to find the tag's own name; a tag heard that runs
      // another firmware is not it.
      auto it = recovered_.find(&link);
      if (it == recovered_.end()) {
        recoveries_.push_back(result.status);
        if (result.status != kExitOk) return false;
        recovered_[&link] = {result.detail, false};
        return true;
      }
      if (!result.fields.value(QStringLiteral("named")).toBool()) return true;
      it->second.named = true;
      return false;
    }
    for (TagEntry& tag : tags_)
      if (tag.name == result.tag) {
        tag.state = TagState::Finished;
        tag.result = result;
      }
    return AnyWaiting();
  }

  void LinkEnded(LinkRun& link, int status) override {
    const size_t index = linkIndex_.at(&link);
    Later([this, index, status] { LinkOver(index, status); });
  }

  // A recovery's image, and whether the tag it brought back was named.
  struct Recovered {
    QString version;
    bool named = false;
  };

  bool AnyWaiting() const {
    for (const TagEntry& tag : tags_)
      if (tag.state == TagState::Waiting) return true;
    return false;
  }

  const Options& options_;
  Output& out_;
  DriverBackends& drivers_;
  QEventLoop loop_;
  QElapsedTimer elapsed_;
  BatchPhase phase_ = BatchPhase::FindingAdapters;
  bool interrupted_ = false;
  bool outputClosed_ = false;  // standard output could not be written
  bool ending_ = false;        // the batch is being taken down
  std::vector<std::unique_ptr<LinkSlot>> slots_;
  std::map<const LinkRun*, size_t> linkIndex_;
  std::vector<int> serials_;  // the adapters the links take, in the order the first pass listed
  std::vector<TagEntry> tags_;
  std::vector<QString> scanned_;  // scan: the names listed
  std::map<const LinkRun*, Recovered> recovered_;
  std::vector<int> recoveries_;  // recover: each link's status
  // The calls put off by Later: dropped with the batch.
  QObject context_;
};

}  // namespace

int RunOnEveryAdapter(const Options& options, Output& output, DriverBackends& drivers) {
  Batch batch(options, output, drivers);
  return batch.Execute();
}

}  // namespace vx::cli
