// One adapter session and the tag it reaches: the I/O worker, the answer poller, the decoding of
// every block the adapter returns, the radio's preparation for a scan, the list of tags found and
// the tag connection. Whoever drives it (the window) calls its verbs and hears what happened
// through TagLinkListener; the link knows nothing of widgets.
//
// Its life:
//   Closed -> Open() -> PreparingRadio (power off, power on, target, each 2 s apart)
//          -> Scanning (the scan command went out; the list fills as the scan finds tags)
//          -> Connect() -> Connecting -> "BLE_CONNECTED" -> Connected
//          -> the link drops, or the tag is disconnected -> Scanning
//   any -> Close(disconnect) -> ClosingDisconnectSent ("DISCONNECT" out, 500 ms on CloseTimer)
//       -> "BLE_PWR_OFF", the worker told to stop -> Closing -> the worker has ended -> Closed
//   any -> Close(no disconnect), Terminate() (or the adapter goes) -> Closing -> ... -> Closed
#pragma once

#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "adapter/AnswerPoller.h"
#include "adapter/Commands.h"
#include "base/Clock.h"
#include "usb/WorkerOwners.h"

class TDevEntry;
class TReadThread;

namespace vx::adapter {

enum class LinkState : int {
  Closed,          // no session
  PreparingRadio,  // the session is open; the radio is being readied for the scan
  Scanning,        // the scan runs; tags are listed as it finds them
  Connecting,      // a connection was asked for and has not come up or failed yet
  Connected,       // a tag (or its bootloader) is connected
  // Closing: "DISCONNECT" went out; "BLE_PWR_OFF" and the worker's stop follow 500 ms later
  // (CloseTimer). Nothing else is sent meanwhile.
  ClosingDisconnectSent,
  Closing,  // the worker was told to stop (or its adapter went) and has not ended yet
};

// The radio's preparation for a scan, one step on each tick of the preparation timer (2 s
// apart): the step the next tick takes.
enum class RadioPrepStep : int { PowerOff, PowerOn, Target, Scan };

// What a session scans for: the program's tags, or a tag sitting in its bootloader.
enum class ScanTarget : int { Tags, Bootloader };

// What the link tells its driver, always on the main thread. Nothing here needs an answer.
class TagLinkListener {
 public:
  // A line of the event log: the link's own (with the connected tag's number) or its worker's.
  virtual void LinkLogLine(int level, int number, const QString& text) = 0;
  // Every block the adapter returned, before the link decodes it (text: 8-bit, trimmed).
  virtual void AdapterAnswerRead(const std::string&, std::span<const uint8_t>) {}
  // The radio's preparation took `step` (Scan: the scan command went out).
  virtual void RadioStepTaken(RadioPrepStep) {}
  // The adapter started the scan ("BLE_SCAN_F_OK").
  virtual void ScanStarted() {}
  // Names the scan found that were not listed yet, in the order found (Tags() has them all).
  virtual void TagsListed(const std::vector<std::string>&) {}
  // The connection's answers: started ("BLE_CONNECT_START"), refused ("BLE_CONNECT_ERROR"), up
  // ("BLE_CONNECTED"), a discovery step failed (service, characteristic or descriptor), not
  // connected ("BLE_NOT_CONNECT"), disconnected ("BLE_DISCONNECTED").
  virtual void ConnectionStarting() {}
  virtual void ConnectionRefused() {}
  virtual void TagConnected() {}
  virtual void DiscoveryFailed(Keyword) {}
  virtual void TagNotConnected() {}
  virtual void TagDisconnected() {}
  // A tag's answer ("BLE_STR:") and a bootloader's notification ("BLE_NOTIF:"), their payload.
  virtual void TagAnswerRead(const uint8_t*, uint8_t) {}
  virtual void DfuNotificationRead(const uint8_t*, uint8_t) {}
  // Nothing came in time for what was awaited ("Нет ответа" is logged already).
  virtual void AnswerWaitGaveUp(Awaited) {}
  // The session's worker has ended: the link is Closed.
  virtual void SessionEnded() {}

 protected:
  ~TagLinkListener() = default;
};

// Where the worker's thread posts its end: a queued call by name, so that what crosses the
// threads is made and freed by Qt's event queue alone.
class WorkerEndPost : public QObject {
  Q_OBJECT

 public:
  explicit WorkerEndPost(std::function<void()> onEnd) : onEnd_(std::move(onEnd)) {}
  Q_INVOKABLE void WorkerEnded() { onEnd_(); }
  // What the worker's thread calls as its last act: posts WorkerEnded to this object's thread.
  std::function<void()> Notice() {
    QObject* context = this;
    return [context] { QMetaObject::invokeMethod(context, "WorkerEnded", Qt::QueuedConnection); };
  }

 private:
  std::function<void()> onEnd_;
};

class TagLink final : public ReadThreadOwner, private AnswerPoller::Link {
 public:
  // `adapterListLock` guards the adapter records' worker pointer (a discovery pass reads it).
  TagLink(Clock& clock, DriverBackends& drivers, WorkerHost& workers,
          std::recursive_mutex& adapterListLock, TagLinkListener& listener);
  ~TagLink();
  TagLink(const TagLink&) = delete;
  TagLink& operator=(const TagLink&) = delete;

  LinkState State() const;
  // A session is open (its worker runs, or is ending).
  bool SessionOpen() const { return worker_ != nullptr; }
  // The session closes: its close began (Close), its worker was told to stop, or stopped by
  // itself as its adapter went. Nothing new is sent into it.
  bool SessionClosing() const;
  TReadThread* Worker() const { return worker_; }

  // --- what the session scans for and how long answers are waited for (set before Open)
  void SetScanTarget(ScanTarget target) { target_ = target; }
  void SetAnswerWaitMs(uint32_t ms) { answerWaitMs_ = ms; }

  // --- the session
  // Opens a session on the adapter: its worker starts and the radio is prepared for a scan.
  // Nothing happens while a session is open (also while it closes).
  void Open(TDevEntry* adapter);
  // The session is about to open or close: no tag is connected or being connected through it
  // any more (the name and number are forgotten), and the poller hears of it.
  void SessionChanging();
  // Ends the session: with `disconnectTag` the tag is disconnected first and given half a
  // second for it (ClosingDisconnectSent, on CloseTimer), then the radio is switched off and
  // the worker told to stop after it. The tag list is emptied at once. A session that already
  // closes is left to its close: nothing is sent twice.
  void Close(bool disconnectTag);
  static constexpr uint32_t kDisconnectPauseMs = 500;
  // Tells the worker to stop after what is queued; the tag list is emptied.
  void Terminate();
  // The session's adapter is gone (its worker has ended): what it had found and connected goes.
  void AdapterGone();
  // The operating system reports a change of devices: a started connection is forgotten, the
  // scan poller asks for the scan list again.
  void ForgetConnectionStart() { connectionStarted_ = false; }
  // Stops and awaits the worker now (tear-down); the listener hears SessionEnded. A close
  // that waits to switch the radio off still does, on the worker's thread.
  void StopNow();
  // Tests with inline workers: lets the worker send what is queued and hand its answers over.
  void Pump();

  // --- requests
  void QueueCommand(const std::string& text);
  void QueueBinary(const uint8_t* data, uint32_t length);
  // Connects to a listed tag, named as NameTag does.
  void ConnectTag(const std::string& name);
  // The tag the link talks to is `name`; its number (for the log) is <n> of "DADI<n>", or stays.
  void NameTag(const std::string& name);
  // The tag the link talks to under another name (its bootloader) is tag `number` (0: unknown).
  void NumberTag(int number) { tagNumber_ = number; }
  // Connects to the advertised name without taking it as the tag's (a bootloader).
  void Connect(const std::string& name);
  // Asks the connected tag's link to go down; the answers report it.
  void Disconnect();

  // --- what the session found
  const std::vector<std::string>& Tags() const { return tags_; }
  // Names typed by hand ("DADI<n>", any number of them), listed as if the scan had found them.
  void AddTags(const std::string& text);
  bool TagConnected() const { return State() == LinkState::Connected; }
  // The module began a connection in this session: the scan poller asks for its status.
  bool ConnectionStarted() const { return connectionStarted_; }
  const std::string& TagName() const { return tagName_; }
  int TagNumber() const { return tagNumber_; }
  RadioPrepStep NextRadioStep() const { return prepStep_; }

  // A line of the event log with the connected tag's number (the jobs over the link log so).
  void Log(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // --- answers
  AnswerPoller& Poller() { return poller_; }
  // Answer logging off ("BLE_STR", "NO_STR n", "NO_NOTIF n"): live values and image streaming
  // poll too often for it.
  void SetQuiet(bool on) { quiet_ = on; }
  bool Quiet() const { return quiet_; }
  // "NO_STR" and "NO_NOTIF" answers and "BLE_NOT_CONNECT" answers counted for the log.
  int NoStringCount() const { return noStringCount_; }
  int NoNotificationCount() const { return noNotificationCount_; }
  void ResetNoStringCount() { noStringCount_ = 0; }
  void ResetNoNotificationCount() { noNotificationCount_ = 0; }
  void ResetNotConnectedCount() { notConnectedCount_ = 0; }
  // Decodes an answer block: its text, and the bytes the worker read (none for a block made by
  // hand, which then carries no payload).
  void HandleAnswer(const std::string& text, std::span<const uint8_t> raw = {});

  // The link's timers: the radio's preparation (2 s), the scan and connection poller (1 s),
  // the answer poller's, and the close's pause after "DISCONNECT" (500 ms, once).
  FormTimer RestartBLETimer;
  FormTimer ScanReadTimer;
  FormTimer AnswerWaitTmr;
  FormTimer CloseTimer;

  // ReadThreadOwner
  DriverBackends& Drivers() override { return drivers_; }
  WorkerHost& Workers() override { return workers_; }
  vx::Clock& clock() override { return clock_; }
  void LogLine(int level, int number, const QString& text) override;
  void AnswerRead(const std::string& text, std::span<const uint8_t> raw) override;
  std::function<void()> ThreadEndNotice() override;

 private:
  // AnswerPoller::Link
  bool WorkerOpen() override { return worker_ != nullptr; }
  bool PollPending(const std::string& command) override;
  void SendPoll(const std::string& command) override { QueueCommand(command); }
  uint32_t AnswerWaitMs() override { return answerWaitMs_; }
  void NoWorker() override;
  void GaveUp(Awaited what) override;

  // The close's pause is over: the radio off, the worker told to stop.
  void CloseTick();
  void SwitchOffAndEnd();
  void RadioPrepTick();
  void ScanPollTick();
  void ScanListAnswer(const std::string& text);
  void ConnectionAnswer(Keyword keyword);
  // The connection is over (refused, failed, dropped): the session scans on.
  void ConnectionEnded();
  bool Listed(const std::string& name) const;
  void WorkerEnded();
  void FinishWorker(TReadThread* worker);

  Clock& clock_;
  DriverBackends& drivers_;
  WorkerHost& workers_;
  std::recursive_mutex& adapterListLock_;
  TagLinkListener& listener_;
  // Posts from the worker's end notice go through it; they are dropped once the link is gone.
  WorkerEndPost context_{[this] { WorkerEnded(); }};
  AnswerPoller poller_;
  TReadThread* worker_ = nullptr;
  bool pumping_ = false;
  LinkState state_ = LinkState::Closed;
  ScanTarget target_ = ScanTarget::Tags;
  uint32_t answerWaitMs_ = kAnswerWaitMs;
  RadioPrepStep prepStep_ = RadioPrepStep::PowerOff;
  uint32_t scanStartTick_ = 0;  // when the last scan command went out
  uint32_t radioOffTick_ = 0;   // ClosingDisconnectSent: when "BLE_PWR_OFF" is due
  std::vector<std::string> tags_;
  std::string tagName_;
  int tagNumber_ = 0;
  bool connectionStarted_ = false;
  bool quiet_ = false;
  int noStringCount_ = 0;
  int noNotificationCount_ = 0;
  int notConnectedCount_ = 0;
};

}  // namespace vx::adapter
