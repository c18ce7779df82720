// Every block the adapter returns is routed here by the keywords it contains; the two pollers
// make the adapter produce answers.
#include <optional>
#include <utility>

#include "Commands.h"
#include "app/MainForm.h"
#include "dfu/DfuSession.h"
#include "ui_MainForm.h"
#include "usb/ReadThread.h"

using namespace vx::adapter;
using vx::LogError;
using vx::LogSuccess;

void TMainForm::HandleAdapterAnswer(const std::string& text) {
  // Answers to what was sent before a close still arrive while the worker ends; they must not
  // start a scan flow, list tags or report a connection in a session that is going away.
  const bool closing = SessionClosing();
  // The payload of a "BLE_STR:" / "BLE_NOTIF:" answer, from the block the worker handed over.
  // A block built by hand (not handed over by the worker) carries none. One whose keyword is
  // not among the bytes the worker kept is dropped, and the log says so.
  auto payload = [this](Keyword keyword) -> std::optional<std::pair<const uint8_t*, uint8_t>> {
    if (!answerSource_) return std::nullopt;
    const std::vector<uint8_t>& raw = answerSource_->RawAnswer;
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
        AnswerWaitTmr.SetEnabled(false);
        if (const auto p = payload(KwString)) HandleTagAnswer(p->first, p->second, false);
        break;
      }
      case KwNotification: {
        AnswerWaitTmr.SetEnabled(false);
        AnswerWaitTmr.SetInterval(1000);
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

void TMainForm::AnswerWaitTmrTimer() {
  // A tick while the last poll is unanswered, or before the request itself has gone out, neither
  // polls nor counts: a slow link (an FTDI read ends some 40 ms after its command) would
  // otherwise pile up polls ahead of the next request.
  const std::string poll = PollKind == PollString ? kStringGet : kNotificationGet;
  if (ActiveReadThread && ActiveReadThread->PollPending(poll)) return;
  // While an image streams the limit is a time: a receipt takes a connection event or two, a
  // slow radio longer, so only none within a second of the packet ends the transfer. Elsewhere
  // it is a count of polls.
  bool goOn = false;
  if (PollKind == PollNotification && Dfu().AwaitingReceipt()) {
    goOn = !Dfu().ReceiptOverdue();
  } else {
    PollCount = static_cast<int8_t>(PollCount + 1);
    goOn = PollCount < (RunMode == RunModeCheck ? 60 : 10);
  }
  if (goOn) {
    if (ActiveReadThread) {
      QueueCommand(poll);
    } else {
      LogMessage(LogError, ConnectedTagNumber, "Нет открытых устройств");
      AnswerWaitTmr.SetEnabled(false);
    }
    return;
  }
  AnswerWaitTmr.SetEnabled(false);
  LogMessage(LogError, ConnectedTagNumber, "Нет ответа");
  QuietAnswers = false;
  // A firmware update begins its first two stages once more after a time-out; a settings
  // read that times out outside an update has nothing to do with it.
  if (BootloaderWorkRuns()) Dfu().RetryAfterTimeout();
}

void TMainForm::ScanReadTimerTimer() {
  if (!ActiveReadThread) return;
  QueueCommand(ConnectInProgress ? kConnectionStatus : kScanRead);
}
