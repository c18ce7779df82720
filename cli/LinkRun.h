// One adapter's link in a run of vxorial-cli: an engine of its own on the real clock, from the
// discovery pass that finds the adapter through the session, its scan and the tags connected
// one after another, each handed to the command's job (TagJob), to the close. It plays the
// part of the window for its engine: all six listeners, and the buttons the engine presses.
// Everything of a link runs on the thread that made it, several links on the same one: no wait
// of the engine blocks that thread, so one link's pauses never hold another's up.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "cli/TagJob.h"
#include "jobs/Engine.h"
#include "usb/WorkerHost.h"

class TDevEntry;

namespace vx {
class DriverBackends;
}  // namespace vx

namespace vx::cli {

struct Options;
class Output;
class LinkRun;

// An event-log line as the tool shows it: the advice to press a button of the window cut off.
QString WithoutWindowAdvice(const QString& line);

// The adapter a link takes once its pass has listed them, or the status it ends with (the
// message said why).
struct AdapterChoice {
  TDevEntry* adapter = nullptr;
  int status = 0;
  // The session waits for Release(): other links' passes still look at the adapters.
  bool hold = false;
};

// What a link asks of the run it belongs to and tells it, on the link's thread, from inside the
// engine's events: what the run does to a link in answer waits until that call is over.
class LinkOwner {
 public:
  // The pass listed `present` (none gone).
  virtual AdapterChoice ChooseAdapter(LinkRun& link, const std::vector<TDevEntry*>& present) = 0;
  // The scan listed `fresh` names (Tags() of the link holds every name so far): the tag to
  // connect next, or none yet.
  virtual QString NextTag(LinkRun& link, const std::vector<std::string>& listed,
                          const std::vector<std::string>& fresh) = 0;
  // The scan's time ran out with no tag to connect: the status the link ends with.
  virtual int ScanOver(LinkRun& link) = 0;
  virtual std::unique_ptr<TagJob> MakeJob(JobLink& link) = 0;
  // A job is over; true when the link goes on with the next tag.
  virtual bool TagFinished(LinkRun& link, const TagResult& result) = 0;
  // The link's session is closed; nothing of it runs any more.
  virtual void LinkEnded(LinkRun& link, int status) = 0;

 protected:
  ~LinkOwner() = default;
};

// What a link runs on: the system's clock and worker threads of its own, or (tests) a virtual
// clock and workers stepped inline, with the settings archive in a folder of their choosing.
struct LinkSeams {
  Clock* clock = nullptr;                // the system clock when null
  std::unique_ptr<WorkerHost> workers;   // worker threads when null
  QString confFolder;                    // CONF/ of the working directory when empty
  std::function<QDateTime()> now;        // the local time when empty
};

// The link's life; the deadline of each phase is in DeadlinePassed.
enum class LinkPhase {
  FindingAdapters,  // the discovery pass runs
  Holding,          // the adapter is chosen; other links' passes run
  PreparingRadio,   // the session is open; the radio is being readied for the scan
  Scanning,         // waiting for a tag to connect
  Connecting,
  Reading,    // connected: what the job needs is being read
  Working,    // the job runs
  Releasing,  // a finished tag is let go; the next one follows
  Reopening,  // the job closed the session; a new one opens for the next tag
  Closing,
  Done
};

class LinkRun final : public adapter::AdapterDiscoveryListener,
                      public adapter::TagLinkListener,
                      public jobs::TagAnswerListener,
                      public jobs::FirmwareUpdateListener,
                      public jobs::ProductionCheckListener,
                      public jobs::EngineListener,
                      private JobLink {
 public:
  LinkRun(const Options& options, Output& output, DriverBackends& drivers, LinkOwner& owner,
          LinkSeams seams = {});
  ~LinkRun();
  LinkRun(const LinkRun&) = delete;
  LinkRun& operator=(const LinkRun&) = delete;

  // Starts the discovery pass.
  void Start();
  // A held adapter's session opens.
  void Release();
  // Ctrl+C: what runs says what it leaves, and the session closes as the window's button
  // closes it. `why`: what is said first.
  void Interrupt(const QString& why = QStringLiteral("interrupted"));
  // Ends the link with `status`: an open session is closed first (the tag let go, the radio
  // off).
  void Finish(int status);
  // A link that only waits for a tag to come ends: nothing is left for it.
  void FinishIfScanning();

  LinkPhase Phase() const { return phase_; }
  int AdapterNumber() const override { return adapterNumber_; }
  jobs::Engine& Engine() override { return *engine_; }
  QObject* Context() override { return &context_; }

 private:
  // --- adapter::AdapterDiscoveryListener
  void DiscoveryLogLine(const QString& text, int level) override;
  void DiscoveryFailed(const std::string& line) override;
  void NoAdapters() override;
  void AdaptersListed() override;

  // --- adapter::TagLinkListener
  void LinkLogLine(int level, int number, const QString& text) override;
  void ScanStarted() override;
  void TagsListed(const std::vector<std::string>& names) override;
  void TagConnected() override;
  void ConnectionRefused() override;
  void DiscoveryFailed(adapter::Keyword keyword) override;
  void TagNotConnected() override;
  void TagDisconnected() override;
  void AnswerWaitGaveUp(adapter::Awaited what) override;
  void SessionEnded() override;

  // --- jobs::TagAnswerListener
  void TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override;

  // --- jobs::FirmwareUpdateListener
  void UpdateJobChanged() override;
  void UpdateProgressed() override;

  // --- jobs::ProductionCheckListener
  void CheckChanged() override;
  void RegistrationWaiting(const std::string& text) override;
  void RegistrationWarning(const std::string& text) override;

  // --- JobLink
  Output& Out() override { return out_; }
  const Options& Opts() const override { return options_; }
  const QString& Tag() const override { return tag_; }
  void SetDeadline(int ms) override;
  void Done(TagResult result) override;

  void OpenSession();
  // The scan looks for the next tag for --seconds (or the command's default) from now.
  void StartFindWindow();
  // The adapter said no to the connection (`why`: its answer): the tag fails at once.
  void ConnectionFailed(const QString& why);
  // The scan listed something, or a tag was let go: the next tag is connected, if any.
  void ConnectNext(const std::vector<std::string>& fresh);
  // The rest of Finish, once the live values' stop (if any) is over: the session closes.
  void CloseLink();
  // After a tag: the next one the scan listed is connected, or a fresh session scans for it.
  void ScanOn();
  void BeginJob(const tag::TagAnswer* settings, std::span<const uint8_t> frame);
  void DeadlinePassed();
  // The current tag did not get as far as its job: its result, then on to the next.
  void TagFailed(int status, const QString& detail);
  void CutShort(int status, const QString& detail);
  void Log(int level, const QString& text);
  void Message(const QString& text);

  const Options& options_;
  Output& out_;
  LinkOwner& owner_;
  QObject context_;
  std::unique_ptr<WorkerHost> workers_;
  std::unique_ptr<jobs::Engine> engine_;
  std::unique_ptr<TagJob> job_;
  std::unique_ptr<TagJob> finishedJob_;
  // Time on the link's clock since a start: what a QElapsedTimer does, on any clock.
  class Stopwatch {
   public:
    explicit Stopwatch(Clock& clock) : clock_(clock) {}
    void start() { start_ = clock_.TickCount(), valid_ = true; }
    bool isValid() const { return valid_; }
    qint64 elapsed() const { return static_cast<uint32_t>(clock_.TickCount() - start_); }

   private:
    Clock& clock_;
    uint32_t start_ = 0;
    bool valid_ = false;
  };
  // The phase's deadline: one shot, a new start replaces the last.
  class Deadline {
   public:
    Deadline(Clock& clock, std::function<void()> passed)
        : timer_(clock, "LinkDeadline", 1000, false, [this, passed = std::move(passed)] {
            timer_.SetEnabled(false);
            passed();
          }) {}
    void start(qint64 ms) {
      timer_.SetEnabled(false);
      timer_.SetInterval(static_cast<uint32_t>(std::max<qint64>(ms, 1)));
      timer_.SetEnabled(true);
    }
    void stop() { timer_.SetEnabled(false); }

   private:
    FormTimer timer_;
  };

  Clock& clock_;
  Deadline deadline_;
  Stopwatch tagTime_;
  Stopwatch findTime_;  // since the window for finding and connecting the tag began
  int findMs_ = 0;
  LinkPhase phase_ = LinkPhase::FindingAdapters;
  int status_ = 0;
  int adapterNumber_ = 0;
  QString tag_;
  // A recovery done: its image's version, the names listed before it and those tried since.
  QString recovered_;
  std::vector<std::string> namesBefore_;
  std::vector<std::string> namesTried_;
};

}  // namespace vx::cli
