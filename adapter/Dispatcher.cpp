// Every block the adapter returns is routed here by the keywords it contains; the two pollers
// make the adapter produce answers.
#include <QListWidget>
#include <optional>
#include <utility>

#include "Commands.h"
#include "adapter/AnswerPoller.h"
#include "adapter/FormPollerLink.h"
#include "app/MainForm.h"
#include "dfu/DfuSession.h"
#include "ui_MainForm.h"
#include "usb/ReadThread.h"

using namespace vx::adapter;
using vx::LogError;
using vx::LogSuccess;

void TMainForm::HandleAdapterAnswer(const std::string& text, std::span<const uint8_t> raw) {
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
      LogMessage(LogError, ConnectedTagNumber, "Ответ \"%s\" отброшен: его нет в принятом блоке",
                 word.c_str());
      return std::nullopt;
    }
    return std::pair{raw.data() + p->offset, p->length};
  };
  for (Keyword keyword : FindKeywords(text)) {
    switch (keyword) {
      case KwScanStarted:
        if (!closing) ScanStarted();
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
        LogMessage(LogSuccess, ConnectedTagNumber, "BLE_DISCONNECT_ERROR");
        break;
      case KwString: {
        if (!QuietAnswers) LogMessage(LogSuccess, ConnectedTagNumber, "BLE_STR");
        AnswerPoll().AnswerArrived();
        if (const auto p = payload(KwString)) HandleTagAnswer(p->first, p->second, false);
        break;
      }
      case KwNotification: {
        AnswerPoll().AnswerArrived();
        if (const auto p = payload(KwNotification)) HandleDfuNotification(p->first, p->second);
        break;
      }
      case KwNotificationSent:
        break;
      case KwNoString:
        if (!QuietAnswers) {
          ++NoStrCount;
          LogMessage(LogSuccess, ConnectedTagNumber, "NO_STR %d", NoStrCount);
        }
        break;
      case KwNoNotification:
        if (!QuietAnswers) {
          ++NoNotifCount;
          LogMessage(LogSuccess, ConnectedTagNumber, "NO_NOTIF %d", NoNotifCount);
        }
        if (NoNotifCount >= 9) QuietAnswers = false;
        break;
      case KeywordCount:
        break;
    }
  }
}

void TMainForm::AnswerWaitTmrTimer() { AnswerPoll().Tick(); }

void TMainForm::AnswerWaitGaveUp() {
  LogMessage(LogError, ConnectedTagNumber, "Нет ответа");
  QuietAnswers = false;
  // A firmware update begins its first two stages once more after a time-out; a settings
  // read that times out outside an update has nothing to do with it.
  if (BootloaderWorkRuns()) Dfu().RetryAfterTimeout();
}

void TMainForm::ScanReadTimerTimer() {
  if (!ActiveReadThread) return;
  // A fresh scan's list is asked for often until it shows a tag; a connection's state, where
  // this timer still asks for it, once a second.
  const bool listed = ui->lbLabels->count() > 0;
  ScanReadTimer.SetInterval(
      ConnectInProgress ? vx::adapter::kFixedPollMs
                        : vx::adapter::ScanPollMs(AnswerPoll().Schedule(),
                                                  clock_.TickCount() - scanStartTick_, listed));
  // While the answer poller follows a connection attempt it asks for the status itself.
  if (ConnectInProgress && AnswerPoll().Awaiting() == vx::adapter::Awaited::Connection) return;
  QueueCommand(ConnectInProgress ? kConnectionStatus : kScanRead);
}

// ---------------------------------------------------------------------------------------------
// FormPollerLink

bool FormPollerLink::WorkerOpen() { return f_.ActiveReadThread != nullptr; }

bool FormPollerLink::PollPending(const std::string& command) {
  return f_.ActiveReadThread && f_.ActiveReadThread->PollPending(command);
}

void FormPollerLink::SendPoll(const std::string& command) { f_.QueueCommand(command); }

uint32_t FormPollerLink::AnswerWaitMs() {
  // Production check waits for its operator.
  return f_.RunMode == RunModeCheck ? vx::adapter::kCheckAnswerWaitMs : vx::adapter::kAnswerWaitMs;
}

void FormPollerLink::NoWorker() {
  f_.LogMessage(LogError, f_.ConnectedTagNumber, "Нет открытых устройств");
}

void FormPollerLink::GaveUp(vx::adapter::Awaited) { f_.AnswerWaitGaveUp(); }
