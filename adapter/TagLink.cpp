#include "adapter/TagLink.h"

#include <cstdarg>
#include <cstring>
#include <optional>
#include <utility>

#include "base/LogLevel.h"
#include "base/Text.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vx::adapter {

TagLink::TagLink(Clock& clock, DriverBackends& drivers, WorkerHost& workers,
                 std::recursive_mutex& adapterListLock, TagLinkListener& listener)
    : RestartBLETimer(clock, "RestartBLETimer", 2000, false),
      ScanReadTimer(clock, "ScanReadTimer", 1000, false),
      AnswerWaitTmr(clock, "AnswerWaitTmr", 1000, false),
      CloseTimer(clock, "CloseTimer", kDisconnectPauseMs, false),
      clock_(clock),
      drivers_(drivers),
      workers_(workers),
      adapterListLock_(adapterListLock),
      listener_(listener),
      poller_(clock, AnswerWaitTmr, *this) {
  RestartBLETimer.SetOnTimer([this] { RadioPrepTick(); });
  ScanReadTimer.SetOnTimer([this] { ScanPollTick(); });
  AnswerWaitTmr.SetOnTimer([this] { poller_.Tick(); });
  CloseTimer.SetOnTimer([this] { CloseTick(); });
}

TagLink::~TagLink() {
  // The owner stops the session before it goes (StopNow); a worker left over still must not
  // outlive the link it hands its answers to.
  if (TReadThread* worker = std::exchange(worker_, nullptr)) {
    worker->Terminate();
    if (workers_.Inline()) {
      if (!worker->Ended()) worker->End();
    } else {
      worker->Join();
    }
    if (worker->Device) {
      std::lock_guard<std::recursive_mutex> lock(adapterListLock_);
      worker->Device->Reader = nullptr;
    }
    delete worker;
  }
}

LinkState TagLink::State() const {
  if (!worker_) return LinkState::Closed;
  if (worker_->Terminated()) return LinkState::Closing;
  return state_;
}

bool TagLink::SessionClosing() const {
  return worker_ && (state_ == LinkState::ClosingDisconnectSent || worker_->Terminated());
}

void TagLink::Log(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = FormatV(std::strlen(fmt) + 2048, fmt, args);
  va_end(args);
  listener_.LinkLogLine(level, tagNumber_, FromUtf8(text));
}

// ---------------------------------------------------------------------------------------------
// The session and its worker

void TagLink::Open(TDevEntry* adapter) {
  if (worker_ || !adapter) return;
  auto* worker = new TReadThread(*this, adapter);
  worker_ = worker;
  state_ = LinkState::PreparingRadio;
  {
    // A discovery pass reads Reader while it marks gone adapters.
    std::lock_guard<std::recursive_mutex> lock(adapterListLock_);
    adapter->Reader = worker;
  }
  if (workers_.Inline()) {
    if (!worker->Begin()) {
      worker->End();
      clock_.Post(&context_, [this, worker] { FinishWorker(worker); });
    }
  } else {
    worker->Start();
  }
  prepStep_ = RadioPrepStep::PowerOff;
  RestartBLETimer.SetEnabled(true);
}

void TagLink::SessionChanging() {
  tagName_.clear();
  tagNumber_ = 0;
  connectionStarted_ = false;
  poller_.SessionChanged();
}

void TagLink::Close(bool disconnectTag) {
  if (!worker_ || SessionClosing()) return;
  tags_.clear();
  if (!disconnectTag) {
    SwitchOffAndEnd();
    return;
  }
  // The tag gets half a second to let go before the radio goes off; the window goes on
  // meanwhile, and nothing else is sent into the session.
  worker_->QueueCommand(kDisconnect);
  state_ = LinkState::ClosingDisconnectSent;
  radioOffTick_ = clock_.TickCount() + kDisconnectPauseMs;
  CloseTimer.SetEnabled(true);
}

void TagLink::CloseTick() {
  CloseTimer.SetEnabled(false);
  if (State() == LinkState::ClosingDisconnectSent) SwitchOffAndEnd();
}

void TagLink::SwitchOffAndEnd() {
  worker_->QueueCommand(kPowerOff);
  Terminate();
}

void TagLink::Terminate() {
  if (worker_) worker_->Terminate();
  tags_.clear();
}

void TagLink::AdapterGone() {
  tags_.clear();
  tagName_.clear();
  tagNumber_ = 0;
  connectionStarted_ = false;
}

std::function<void()> TagLink::ThreadEndNotice() {
  return context_.Notice();
}

void TagLink::WorkerEnded() {
  // Posted by the worker's thread as its last act; joining orders everything it did before.
  if (TReadThread* worker = worker_; worker && worker->Finished()) FinishWorker(worker);
}

void TagLink::FinishWorker(TReadThread* worker) {
  worker->Join();
  CloseTimer.SetEnabled(false);
  if (worker->Device) {
    std::lock_guard<std::recursive_mutex> lock(adapterListLock_);
    worker->Device->Reader = nullptr;
  }
  if (worker_ == worker) {
    worker_ = nullptr;
    state_ = LinkState::Closed;
  }
  delete worker;
  listener_.SessionEnded();
}

// Tear-down: the session's last commands still go out, as the worker's thread would send them.
void TagLink::StopNow() {
  TReadThread* worker = worker_;
  if (!worker) return;
  if (State() == LinkState::ClosingDisconnectSent) {
    // The close's pause is not over: the worker's thread waits out the rest before the radio
    // goes off, the main thread only awaits the worker.
    CloseTimer.SetEnabled(false);
    worker->QueueCommandAt(kPowerOff, radioOffTick_);
  }
  worker->Terminate();
  if (workers_.Inline()) {
    while (!worker->Ended() && !worker->Finishing() && worker->Cycle()) {
    }
    if (!worker->Ended()) worker->End();
  } else {
    worker->Join();
  }
  FinishWorker(worker);
}

void TagLink::Pump() {
  if (!workers_.Inline() || pumping_) return;
  pumping_ = true;
  while (TReadThread* worker = worker_) {
    if (worker->Ended()) break;  // its end is already on its way
    if (worker->Finishing()) {
      worker->End();
      clock_.Post(&context_, [this, worker] { FinishWorker(worker); });
      break;
    }
    if (!worker->Cycle()) break;
  }
  pumping_ = false;
}

void TagLink::QueueCommand(const std::string& text) {
  if (worker_ && !SessionClosing()) worker_->QueueCommand(text);
}

void TagLink::QueueBinary(const uint8_t* data, uint32_t length) {
  if (worker_ && !SessionClosing()) worker_->QueueBinary(data, length);
}

void TagLink::LogLine(int level, int number, const QString& text) {
  listener_.LinkLogLine(level, number, text);
}

// ---------------------------------------------------------------------------------------------
// The radio's preparation and the scan

void TagLink::RadioPrepTick() {
  if (!worker_) {
    prepStep_ = RadioPrepStep::PowerOff;
    RestartBLETimer.SetEnabled(false);
    return;
  }
  const RadioPrepStep step = prepStep_;
  switch (step) {
    case RadioPrepStep::PowerOff:
      Log(LogInfo, "Идет подготовка к поиску меток");
      QueueCommand(kPowerOff);
      prepStep_ = RadioPrepStep::PowerOn;
      break;
    case RadioPrepStep::PowerOn:
      QueueCommand(kPowerOn);
      prepStep_ = RadioPrepStep::Target;
      break;
    case RadioPrepStep::Target: {
      const std::vector<uint8_t> block = TargetUuidBlock();
      QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
      prepStep_ = RadioPrepStep::Scan;
      break;
    }
    case RadioPrepStep::Scan:
      QueueCommand(target_ == ScanTarget::Bootloader ? kScanBootloaders : kScanTags);
      scanStartTick_ = clock_.TickCount();
      ScanReadTimer.SetInterval(ScanPollMs(poller_.Schedule(), 0, !tags_.empty()));
      ScanReadTimer.SetEnabled(true);
      if (state_ == LinkState::PreparingRadio) state_ = LinkState::Scanning;
      prepStep_ = RadioPrepStep::PowerOff;
      RestartBLETimer.SetEnabled(false);
      break;
  }
  listener_.RadioStepTaken(step);
}

void TagLink::ScanPollTick() {
  if (!worker_) return;
  // A fresh scan's list is asked for often until it shows a tag; a connection's state, where
  // this timer still asks for it, once a second.
  ScanReadTimer.SetInterval(
      connectionStarted_
          ? kFixedPollMs
          : ScanPollMs(poller_.Schedule(), clock_.TickCount() - scanStartTick_, !tags_.empty()));
  // While the answer poller follows a connection attempt it asks for the status itself.
  if (connectionStarted_ && poller_.Awaiting() == Awaited::Connection) return;
  QueueCommand(connectionStarted_ ? kConnectionStatus : kScanRead);
}

bool TagLink::Listed(const std::string& name) const {
  for (const std::string& tag : tags_)
    if (tag.find(name) != std::string::npos) return true;
  return false;
}

void TagLink::ScanListAnswer(const std::string& text) {
  std::vector<std::string> names;
  if (target_ == ScanTarget::Bootloader) {
    if (text.find(kBootloaderEntry) != std::string::npos) names.emplace_back(kBootloaderEntry);
  } else {
    names = ScannedTagNames(text);
  }
  std::vector<std::string> found;
  for (std::string& name : names) {
    if (Listed(name)) continue;
    tags_.push_back(name);
    found.push_back(std::move(name));
  }
  if (!found.empty()) listener_.TagsListed(found);
}

void TagLink::AddTags(const std::string& text) {
  // Only names are taken from typed text: a keyword in it is not an answer of the adapter.
  if (!SessionClosing()) ScanListAnswer(text);
}

// ---------------------------------------------------------------------------------------------
// The connection

void TagLink::Connect(const std::string& name) {
  if (!worker_ || SessionClosing()) return;
  QueueCommand(ConnectCommand(name));
  ScanReadTimer.SetEnabled(true);
  poller_.Await(Awaited::Connection);
  state_ = LinkState::Connecting;
}

void TagLink::ConnectTag(const std::string& name) {
  Connect(name);
  NameTag(name);
}

void TagLink::NameTag(const std::string& name) {
  tagName_ = name;
  int number = 0;
  if (ScanInts(name, "DADI%d", &number, 1) == 1) tagNumber_ = number;
}

void TagLink::Disconnect() {
  QueueCommand(kDisconnect);
  tagName_.clear();
  tagNumber_ = 0;
}

void TagLink::ConnectionEnded() {
  if (state_ == LinkState::Connecting || state_ == LinkState::Connected)
    state_ = RestartBLETimer.Enabled() ? LinkState::PreparingRadio : LinkState::Scanning;
}

void TagLink::ConnectionAnswer(Keyword keyword) {
  // A session going away takes no new connection: its answers only switch things off.
  if (SessionClosing() && (keyword == KwConnectStart || keyword == KwConnected)) return;
  // Anything but "still connecting" ends the attempt the answer poller follows.
  if (keyword != KwConnectStart) poller_.ConnectionSettled();
  switch (keyword) {
    case KwConnectStart:
      if (poller_.LineDue(PollLine::ConnectionStarting)) Log(LogInfo, "Начат процесс подключения");
      connectionStarted_ = true;
      listener_.ConnectionStarting();
      break;
    case KwConnectError:
      Log(LogInfo, "Начат процесс не начат");
      if (state_ == LinkState::Connecting) ConnectionEnded();
      listener_.ConnectionRefused();
      break;
    case KwConnected:
      ScanReadTimer.SetEnabled(false);
      state_ = LinkState::Connected;
      Log(LogSuccess, "Метка подключена");
      listener_.TagConnected();
      break;
    case KwServiceDiscovery:
    case KwCharDiscovery:
    case KwDescDiscovery: {
      ConnectionEnded();
      // A failure, never in the colour of success.
      const std::string word(kKeywords[static_cast<size_t>(keyword)]);
      Log(LogError, "%s", word.c_str());
      listener_.DiscoveryFailed(keyword);
      break;
    }
    case KwNotConnected:
      ConnectionEnded();
      if (poller_.LineDue(PollLine::NotConnected)) {
        ++notConnectedCount_;
        Log(LogError, "BLE_NOT_CONNECT %d", notConnectedCount_);
      }
      listener_.TagNotConnected();
      break;
    case KwDisconnected:
      ConnectionEnded();
      Log(LogSuccess, "BLE_DISCONNECTED");
      listener_.TagDisconnected();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Answers

void TagLink::AnswerRead(const std::string& text, std::span<const uint8_t> raw) {
  listener_.AdapterAnswerRead(text, raw);
  HandleAnswer(text, raw);
}

void TagLink::HandleAnswer(const std::string& text, std::span<const uint8_t> raw) {
  // Answers to what was sent before a close still arrive while the worker ends; they must not
  // start a scan flow, list tags or report a connection in a session that is going away.
  const bool closing = SessionClosing();
  // The payload of a "BLE_STR:" / "BLE_NOTIF:" answer, from the block the worker handed over.
  // A block built by hand (not handed over by the worker) carries none. One whose keyword is
  // not among the bytes the worker kept is dropped, and the log says so.
  auto payload = [this, raw](Keyword keyword) -> std::optional<std::pair<const uint8_t*, uint8_t>> {
    if (raw.empty()) return std::nullopt;
    const std::optional<Payload> p = PayloadOf(keyword, raw.data(), raw.size());
    if (!p) {
      const std::string word(kKeywords[static_cast<size_t>(keyword)]);
      Log(LogError, "Ответ \"%s\" отброшен: его нет в принятом блоке", word.c_str());
      return std::nullopt;
    }
    return std::pair{raw.data() + p->offset, p->length};
  };
  for (Keyword keyword : FindKeywords(text)) {
    switch (keyword) {
      case KwScanStarted:
        if (closing) break;
        Log(LogSuccess, "Поиск меток начат");
        listener_.ScanStarted();
        break;
      case KwScanList:
        if (!closing) ScanListAnswer(text);
        break;
      case KwConnectStart:
      case KwConnectError:
      case KwConnected:
      case KwServiceDiscovery:
      case KwCharDiscovery:
      case KwDescDiscovery:
      case KwNotConnected:
      case KwDisconnected:
        ConnectionAnswer(keyword);
        break;
      case KwDisconnectError:
        // The adapter had no link to end (after an update the tag has rebooted): a failure of
        // the command, told as one.
        Log(LogError, "BLE_DISCONNECT_ERROR");
        break;
      case KwString:
        if (!quiet_) Log(LogSuccess, "BLE_STR");
        poller_.AnswerArrived();
        if (const auto p = payload(KwString)) listener_.TagAnswerRead(p->first, p->second);
        break;
      case KwNotification:
        poller_.AnswerArrived();
        if (const auto p = payload(KwNotification))
          listener_.DfuNotificationRead(p->first, p->second);
        break;
      case KwNotificationSent:
        break;
      case KwNoString:
        if (!quiet_ && poller_.LineDue(PollLine::NoString)) {
          ++noStringCount_;
          Log(LogSuccess, "NO_STR %d", noStringCount_);
        }
        break;
      case KwNoNotification:
        if (!quiet_ && poller_.LineDue(PollLine::NoNotification)) {
          ++noNotificationCount_;
          Log(LogSuccess, "NO_NOTIF %d", noNotificationCount_);
        }
        if (noNotificationCount_ >= 9) quiet_ = false;
        break;
      case KeywordCount:
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// AnswerPoller::Link

bool TagLink::PollPending(const std::string& command) {
  return worker_ && worker_->PollPending(command);
}

void TagLink::NoWorker() {
  Log(LogError, "Нет открытых устройств");
}

void TagLink::GaveUp(Awaited what) {
  Log(LogError, "Нет ответа");
  quiet_ = false;
  listener_.AnswerWaitGaveUp(what);
}

}  // namespace vx::adapter
