// The DFU session: sends the loaded firmware image to a tag's bootloader ("DfuTarg") with the
// legacy DFU protocol, stage by stage on the 1 ms work tick, and decodes the bootloader's
// notifications. It owns the state of the exchange (DfuState, DfuLastStage, DfuRetryCount), the
// loaded image with its progress and the erase-pass flags. What it needs of the adapter link
// (adapter, log, the answer poller) goes through DfuLink; what it tells whoever drives the
// update goes to its DfuListener.
//
// The exchange, with the waits before each write. Each wait is a timed state on the program's
// clock (DfuStep: what follows it): the session arms a one-shot timer, returns to the event
// loop, and takes the step when the timer fires, so the window stays live meanwhile.
//   BLE_CONNECTED -> 3000 ms -> Start DFU (01 04) -> 1000 ms -> image size -> response 10 01 01
//   -> 1000 ms -> init start (02 00) -> 1000 ms -> init packet -> 1000 ms -> init complete (02 01)
//   -> response 10 02 01 -> 1000 ms -> receipt request (08 01 00) -> 1000 ms -> receive (03)
//   -> 1000 ms -> packets, each answered by a receipt (11 ...) -> after the last one the
//   response 10 03 01 -> 1000 ms -> validate (04) -> response 10 04 01 -> 1000 ms
//   -> activate (05) -> 1000 ms -> DfuListener::Activated.
//
// A response with a failure status ends the exchange: the session logs what the status means and
// what to do, goes to Failed and tells its listener (DfuListener::Failed), which ends the update;
// the bootloader would not go on by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Clock.h"
#include "dfu/DfuPayloads.h"
#include "dfu/FirmwareImage.h"

namespace vx::dfu {

// States of the exchange; what the next work tick does is in DfuSession::Tick.
enum class DfuState : int {
  Idle = 0,          // nothing to do
  Start = 1,         // begin the Start DFU stage
  Init = 2,          // begin the init stage
  ReceiveSetup = 3,  // begin the receipt request and the transfer
  PacketAcked = 4,   // a receipt came (or the transfer starts): send on the next tick
  SendPacket = 5,    // send one packet now
  AwaitReceipt = 6,  // wait for the receipt of the packet sent
  Validate = 7,      // begin the validate stage
  Activate = 8,      // begin the activate stage
  // The exchange broke off: the bootloader refused a request (Failure() says which), or the link
  // was lost (Abandon). Nothing more is sent until the next connection sets Start or an image is
  // loaded.
  Failed = 9,
  // A packet's receipt did not come while the link still stood: the bootloader was asked how
  // much of the image it has (07), and the transfer goes on from its answer or breaks off.
  AskingReceivedSize = 10,
  // The bootloader answered Start DFU with "invalid state" (a transfer begun before is still
  // open in it): it was told to reset, and the job connects to it again once it is back.
  Restarting = 11,
};

// What the session does once its wait is over: every pause of the exchange is a timed state.
enum class DfuStep : int {
  None,            // no wait
  StartDfu,        // 3000 ms after the connection: Start DFU (01 04)
  ImageSize,       // 1000 ms after Start DFU: the image size
  InitStart,       // 1000 ms after the response to Start DFU: init start (02 00)
  InitPacket,      // 1000 ms after 02 00: the init packet
  InitEnd,         // 1000 ms after the init packet: init complete (02 01)
  ReceiptRequest,  // 1000 ms after the response to the init: the receipt request (08 01 00)
  ReceiveImage,    // 1000 ms after 08: receive firmware image (03)
  StartTransfer,   // 1000 ms after 03: the transfer starts
  Validate,        // 1000 ms after the response to receive: validate (04)
  Activate,        // 1000 ms after the response to validate: activate and reset (05)
  Activated,       // 1000 ms after 05: bootloader entry hears of the activation
  ResetDone,       // 1000 ms after the reset (06): bootloader entry hears the reset is done
};
// What the wait before `step` is for, in the window's words ("пакет инициализации").
std::string StepName(DfuStep step);

// The session's wait: the step that follows it, its length and what is left of it.
struct DfuWait {
  DfuStep next = DfuStep::None;
  uint32_t ms = 0;
  uint32_t leftMs = 0;
  bool operator==(const DfuWait&) const = default;
};

// What the window shows about a running session.
enum class DfuStage {
  Idle,
  Starting,
  Initialising,
  Preparing,
  Transferring,
  Validating,
  Activating,
  Finished,
  Failed,  // the exchange broke off (DfuState::Failed)
};
// Short Russian name of a stage for the progress display; an erase pass says so.
std::string StageName(DfuStage stage, bool erasePass);

struct DfuProgress {
  DfuStage stage = DfuStage::Idle;
  bool erasePass = false;
  uint32_t bytesSent = 0;   // image bytes written so far in this transfer
  uint32_t totalBytes = 0;  // image size
  uint32_t packetsSent = 0;
  uint32_t packetCount = 0;
  int percent = 0;  // bytesSent * 100 / totalBytes (0 with no image)
};

// Speed and time left of a transfer that began `elapsedMs` ago; the window takes elapsedMs from
// its clock. No estimate before any time has passed or any byte was sent.
struct TransferEstimate {
  double bytesPerSecond = 0;
  std::optional<uint32_t> secondsLeft;  // rounded up
};
TransferEstimate EstimateTransfer(uint32_t bytesSent, uint32_t totalBytes, uint64_t elapsedMs);

// What the session asks of the adapter link (DfuOverLink gives it the program's TagLink).
class DfuLink {
 public:
  virtual ~DfuLink() = default;
  // An adapter session with its I/O worker is open (the link has a worker).
  virtual bool AdapterOpen() = 0;
  // Hands a binary block to the I/O worker (QueueBinary).
  virtual void QueueBinary(const std::vector<uint8_t>& block) = 0;
  // An event log line with the connected tag's number: 0 information (black), 1 error (red),
  // 2 success (green). The text is UTF-8 and already formatted.
  virtual void Log(int level, const std::string& text) = 0;
  // The answer poller: what the session awaits from the bootloader from now on. A response to a
  // control-point request; a streaming packet's receipt (after the last packet, the response
  // to receive), given up on a second after the packet; or nothing.
  virtual void AwaitResponse() = 0;
  virtual void AwaitReceipt() = 0;
  virtual void StopPolling() = 0;
  // The answer counters and the quiet rule.
  virtual void ResetNoNotifCount() = 0;       // the "NO_NOTIF" count := 0
  virtual void SetQuietAnswers(bool on) = 0;  // answer logging off while image streaming polls
};

// What the session tells whoever drives the update (the window's bootloader entry).
class DfuListener {
 public:
  virtual ~DfuListener() = default;
  // Starts DfuWorkTimer (1 ms), whose tick calls DfuSession::Tick.
  virtual void StartWorkTimer() = 0;
  // The activate step is done and its second has passed: bootloader entry decides what follows
  // (btnStartBootClick with no sender).
  virtual void Activated() = 0;
  // The reset (06) went out a second ago: bootloader entry goes on with what it ends.
  virtual void ResetDone() = 0;
  // The bootloader answered `opcode` with a failure `status`; the lines saying so are logged and
  // the session is in DfuState::Failed. The window ends the update as a lost link does.
  virtual void Failed(uint8_t opcode, uint8_t status) = 0;
  // The bootloader was reset to drop a transfer an earlier connection left open: connect to it
  // again once it is back (its link closes with the reset; that is not a lost link).
  virtual void ReconnectAfterReset() = 0;
};

// A request the bootloader refused; status 0: the exchange broke off on the program's side (a
// receipt's byte count that disagrees with the bytes sent, an answer that never came).
struct DfuFailure {
  uint8_t opcode = 0;
  uint8_t status = 0;
  bool operator==(const DfuFailure&) const = default;
};

// The red line for a failure status, in words: what it means and, by whether the tag's
// application is gone, what to do ("Зашить стертую метку" with a good file, or another file).
std::string FailureLine(uint8_t status, bool tagErased, bool erasePass);
// What an update broken off leaves on the tag, and what to do.
std::string AdviceAfterBreak(bool tagErased);

// What the bootloader is being used for: nothing, a firmware update (bootloader entry and one
// or two passes), or a recovery of a tag that sits erased in its bootloader. The window's two
// buttons say which one runs; this is what they draw.
enum class BootloaderJob : int { None, Update, Recovery };

struct DfuOptions {
  // Fill the last packet up to 20 bytes (see PacketWrite). Off: the last packet carries only
  // the bytes left, which is what the bootloader accepts.
  bool padLastPacket = false;
  uint8_t filler = 0xFF;
};

class DfuSession {
 public:
  // `clock`: the program's, on which the session's waits run.
  DfuSession(Clock& clock, DfuLink& link, DfuListener& listener, DfuOptions options = {});
  DfuSession(const DfuSession&) = delete;
  DfuSession& operator=(const DfuSession&) = delete;

  // --- the image (loading a new one discards the previous one)
  void DiscardImage();
  void LoadImage(FirmwareImage image);
  const FirmwareImage& Image() const { return image_; }
  bool ImageLoaded() const { return image_.loaded; }

  // --- state
  DfuState State() const { return state_; }
  // "BLE_CONNECTED" to a bootloader sets Start; tests and tools may set any state.
  void SetState(DfuState state) { state_ = state; }
  int LastStage() const { return lastStage_; }
  int RetryCount() const { return retryCount_; }
  // A firmware update starts: DfuLastStage := 0, DfuRetryCount := 0.
  void NewUpdate();
  BootloaderJob Job() const { return job_; }
  void SetJob(BootloaderJob job) { job_ = job; }
  // The answer poller gave up ("Нет ответа"). The first two stages are begun once more, once:
  // when DfuRetryCount is 0 and DfuLastStage is 2 or lower, the count becomes 1 and the state
  // goes back to DfuLastStage. True when that happened. The window calls it only while an
  // update or a recovery runs.
  bool RetryAfterTimeout();
  // The answer poller gave up while an update or a recovery runs. The first two stages are
  // begun once more (RetryAfterTimeout); a packet's receipt that did not come makes the
  // session ask the bootloader how much it has (07); any other wait of the exchange breaks it
  // off, with what it leaves on the tag. False when there was nothing to do.
  bool AnswerGaveUp();
  // "Invalid state" at Start DFU has been answered by a reset and a new connection in this
  // update (once per update).
  bool RestartedAfterInvalidState() const { return restartedAfterInvalidState_; }

  // ErasePending and EraseCompleted of bootloader entry, which sets them; the activate step
  // moves them on. An erase pass (the eraser image is being sent) changes the wording of the
  // progress and result lines.
  bool ErasePending() const { return erasePending_; }
  bool EraseCompleted() const { return eraseCompleted_; }
  void SetErasePending(bool on) { erasePending_ = on; }
  void SetEraseCompleted(bool on) { eraseCompleted_ = on; }
  bool ErasePass() const { return erasePending_ && !eraseCompleted_; }
  // The tag's application is gone, so a tag left now sits erased in its bootloader: the image
  // size went out in this update (the single-bank bootloader erases the application for the
  // new image; a size it refused erased nothing), or the tag is known to be erased
  // (EraseCompleted: the erase pass is done, or a recovery). Until a firmware image is
  // activated. A new update clears it (SetApplicationErased(false)).
  bool TagErased() const { return applicationErased_ || eraseCompleted_; }
  void SetApplicationErased(bool on) { applicationErased_ = on; }

  // --- the session's wait
  // What the session waits to do, and how long is left (next None: no wait).
  DfuWait Wait() const;
  bool Waiting() const { return waitFor_ != DfuStep::None; }
  // Drops the wait, its step untaken (the update ends, the link is gone).
  void CancelWait();
  // The timer of the waits (one-shot; its handler takes the step).
  const FormTimer& WaitTimer() const { return waitTimer_; }

  // --- DfuWorkTimer's tick (DfuWorkTimerTimer). While a wait runs it does nothing: the wait's
  // step comes first.
  void Tick();
  // A notification (HandleDfuNotification): the bytes after "BLE_NOTIF:". The first 10 (the
  // adapter's "5424,5425:") are skipped; bytes past `count` read as zero.
  void HandleNotification(const uint8_t* data, size_t count);

  // --- the steps (the hidden buttons of the firmware page). Each write step returns false when
  // no adapter is open (then nothing was sent and no follow-up runs). A step that has a
  // follow-up arms the wait before it and returns; the follow-up is taken when the wait is over.
  bool StartDfu();         // StartDfuBtn: 01 04, then the image size
  bool SendImageSize();    // ImageSizeBtn
  bool InitStart();        // InitStartBtn: 02 00, then the init packet and 02 01
  bool SendInitPacket();   // InitPacketBtn
  bool InitEnd();          // InitEndBtn
  bool RequestReceipts();  // ReceiptRequestBtn: 08 01 00, then receive and the transfer
  bool ReceiveImage();     // ReceiveImageBtn
  void StartTransfer();    // StartTransferBtn
  bool SendNextPacket();   // NextPacketBtn: the packet at the send offset
  bool ValidateImage();    // ValidateImageBtn
  bool ActivateImage();    // ActivateImageBtn
  // RestartDeviceBtn: the exchange is over (what the session waited to do is dropped, no packet
  // more goes), 06, and a second later DfuListener::ResetDone.
  bool ResetDevice();

  DfuProgress Progress() const;
  // An exchange is under way with the bootloader: from the wait before Start DFU until the
  // image is activated, not in the second after a reset. A lost link now breaks the update (after
  // activation the tag reboots anyway, and a reset drops the link by itself).
  bool Exchanging() const;
  // The link is gone: nothing more to send or wait for; the image stays loaded.
  void Abandon() {
    CancelWait();
    state_ = DfuState::Failed;
    stage_ = DfuStage::Failed;
  }
  // The request the bootloader refused, while the session is Failed by a refusal.
  std::optional<DfuFailure> Failure() const { return failure_; }

 private:
  enum class Poll { Keep, Stop };
  // Common start of every write step: NoNotifCount := 0; false (with the red line and the
  // poller stopped) when no adapter is open; otherwise stops the poller when asked.
  bool BeginWrite(Poll poll);
  void Send(const DfuWrite& write);
  // A response notification is due: the poller asks for it from now on.
  void AwaitResponse();
  void Log(int level, const std::string& text) { link_.Log(level, text); }
  // Arms the wait: `step` is taken `ms` from now.
  void WaitThen(DfuStep step, uint32_t ms);
  // The wait is over: its step is taken.
  void WaitOver();
  void SendPacketStep();
  void HandleResponse(uint8_t opcode, uint8_t status);
  void Fail(uint8_t opcode, uint8_t status);
  // A new image: a failed exchange is over, the stage starts again.
  void ForgetFailure();
  void HandleReceipt(uint32_t bytesReceived);
  void HandleReceivedSize(uint8_t status, uint32_t bytesReceived);
  // The bytes of the image sent so far in this transfer.
  uint32_t BytesSent() const;
  // Ends the exchange from the program's side: the reason and what it leaves on the tag in
  // red, Failed, and the listener told.
  void BreakOff(uint8_t opcode, const std::string& reason);

  Clock& clock_;
  DfuLink& link_;
  DfuListener& listener_;
  DfuOptions options_;
  DfuStep waitFor_ = DfuStep::None;
  uint32_t waitMs_ = 0;
  uint32_t waitFrom_ = 0;  // the clock's tick count when the wait began
  FormTimer waitTimer_;
  FirmwareImage image_;
  DfuState state_ = DfuState::Idle;
  BootloaderJob job_ = BootloaderJob::None;
  int lastStage_ = 0;
  int retryCount_ = 0;
  bool erasePending_ = false;
  bool eraseCompleted_ = false;
  bool finishedErasePass_ = false;  // what the activate step finished
  bool applicationErased_ = false;  // see TagErased
  bool erasedBeforeSize_ = false;   // applicationErased_ before the image size went out
  bool restartedAfterInvalidState_ = false;
  // The transfer went on after a receipt that did not come, and no receipt has come since.
  bool resumedWithoutReceipt_ = false;
  DfuStage stage_ = DfuStage::Idle;
  std::optional<DfuFailure> failure_;
};

}  // namespace vx::dfu
