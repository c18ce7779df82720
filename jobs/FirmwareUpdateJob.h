// A tag's firmware update and an erased tag's recovery around the DFU session: the running tag
// asked into its bootloader, the adapter session reopened to find it ("DfuTarg"), which image
// each connection takes (the eraser first for bootloaders of 2.00 and older, then, after the
// tag's 120-second restart, the firmware file), and the end, with what it leaves on the tag.
// The job is the DFU session's listener: it runs the session's work tick and hears its end.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/Clock.h"
#include "dfu/DfuSession.h"
#include "dfu/FirmwareImage.h"

namespace vx::jobs {

class Engine;

// What the job asks of whoever drives it and tells it.
class FirmwareUpdateListener {
 public:
  // An image went into the DFU session: its version and build date to show, and whether it is
  // the built-in eraser (which goes first on an old bootloader) or the firmware file.
  virtual void ImageLoaded(const dfu::FirmwareImage&, bool /*eraser*/) {}
  // A firmware file could not be loaded: nothing is loaded, and nothing of an earlier image may
  // be shown beside the path.
  virtual void ImageCleared() {}
  // An update or a recovery began or ended (the session's Job()).
  virtual void UpdateJobChanged() {}
  // The session's progress moved on: a work tick, a notification.
  virtual void UpdateProgressed() {}
  // The running tag is about to be asked into its bootloader (its live values have stopped).
  virtual void LeavingApplication() {}
  // An update ended: it is offered again once a tag's versions have been read.
  virtual void UpdateEnded() {}

 protected:
  ~FirmwareUpdateListener() = default;
};

// Idle; an update on its way into the bootloader or through a pass; an update whose erase pass
// is done, waiting for the erased tag to restart; a recovery of an erased tag; an update or a
// recovery that ends, its bootloader reset a second before the session closes.
enum class FirmwareUpdateState { Idle, Updating, WaitingForRestart, Recovering, Ending };

// What an update or a recovery waits for while no image goes, so that a front end can say so:
// the session closing and opening again for the bootloader, the radio's preparation for the
// scan, the scan for the bootloader, the connection to it, the exchange about to begin (the
// session's 3 s after the connection), the erased tag's restart between the two passes, the 3 s
// before the second pass connects, and the second of the bootloader's reset at the end.
enum class UpdateWaitFor {
  Nothing,
  SessionReopen,
  RadioPreparation,
  BootloaderScan,
  BootloaderConnection,
  DfuStart,
  TagRestart,
  SecondPass,
  BootloaderReset,
};
struct UpdateWait {
  UpdateWaitFor what = UpdateWaitFor::Nothing;
  int step = 0, steps = 0;         // the radio's preparation: step `step` of `steps`
  std::optional<int> secondsLeft;  // where the wait has a known end
  int seconds = 0;                 // the whole wait, where known
  bool operator==(const UpdateWait&) const = default;
};
// The wait in words, as the progress display shows it ("Перезапуск стертой метки: осталось 80 с").
std::string WaitText(const UpdateWait& wait);

class FirmwareUpdateJob final : public dfu::DfuListener {
 public:
  // The erased tag's restart after the eraser pass.
  static constexpr int kRestartWaitSeconds = 120;

  FirmwareUpdateJob(Clock& clock, Engine& engine, FirmwareUpdateListener& listener);
  FirmwareUpdateJob(const FirmwareUpdateJob&) = delete;
  FirmwareUpdateJob& operator=(const FirmwareUpdateJob&) = delete;

  FirmwareUpdateState State() const;
  // What the update or recovery that runs waits for now (Nothing while an image goes, or idle).
  UpdateWait Wait() const;
  // The image in the DFU session is the built-in eraser (not the firmware file).
  bool EraserLoaded() const { return eraserLoaded_; }

  // The firmware file at `path` (or the built-in eraser) parsed, held to the bootloader's rule
  // and loaded into the session; a failure's red line is logged: for a file that cannot be
  // opened or read, which file and why ("Не выбран файл прошивки" when the path is empty).
  // CheckEraser applies the rule without loading.
  dfu::ImageLoad LoadFirmwareFile(const QString& path);
  dfu::ImageLoad LoadEraser();
  dfu::ImageLoad CheckEraser();

  // The update's button: starts an update of the connected tag with the file at `path`, the
  // file every pass of it takes; while one runs, ends it.
  void PressUpdate(const QString& path);
  // The recovery's button: flashes the file at `path` into a tag that sits in its bootloader;
  // while it runs, ends it.
  void PressRecovery(const QString& path);
  // The user closes the session: what runs ends as its button would end it.
  void Stop();
  // A pass begins (the scan of a reopened session started, the second pass after the restart
  // wait, a recovery): the image of this pass is loaded again and the bootloader connected.
  void ConnectToBootloader();
  // The number of the tag whose bootloader an update talks to (0 in a recovery: an erased tag
  // advertises no number). The log's lines carry it through the update.
  int TagNumber() const { return tagNumber_; }
  // The bootloader is connected: the DFU session starts.
  void BootloaderConnected();
  // A DFU notification from the adapter (the bytes after "BLE_NOTIF:").
  void Notification(const uint8_t* data, uint8_t count);
  // The tag's bootloader went out of reach mid-exchange, or the adapter went: the work ends,
  // with advice for a tag left erased.
  void LinkLost();

  // The session's work tick (1 ms) and the one-second count of the restart wait.
  FormTimer& WorkTimer() { return workTimer_; }
  FormTimer& RestartWaitTimer() { return restartWaitTimer_; }
  // The wait for a bootloader that was reset to come back before it is connected again.
  FormTimer& ReconnectTimer() { return reconnectTimer_; }
  // The job's own waits, each a timed state: a second after the running tag was asked into its
  // bootloader the session closes and reopens for it; three seconds after the restart wait of a
  // two-pass update the second pass connects.
  enum class Step { None, EnterBootloader, SecondPass };
  Step PendingStep() const { return pending_; }
  const FormTimer& StepTimer() const { return stepTimer_; }
  static constexpr uint32_t kEnterBootloaderMs = 1000;
  static constexpr uint32_t kSecondPassMs = 3000;
  // Tear-down: an end that waits out the bootloader's reset closes the session now (the reset
  // handed to the worker first, as far as an inline worker goes).
  void FinishEnding();
  // How long that wait is: the bootloader's restart and its first advertisements.
  static constexpr int kReconnectAfterResetMs = 3000;
  // An update (or a recovery whose exchange has begun) that moves on neither in its stage, its
  // percentage nor its restart wait for this long has stalled: it is ended as its button ends
  // it, in every front end.
  static constexpr int kStallMs = 60000;
  FormTimer& StallTimer() { return stallTimer_; }
  int RestartWaitSeconds() const { return restartWaitSeconds_; }

  // dfu::DfuListener
  void StartWorkTimer() override { workTimer_.SetEnabled(true); }
  void Activated() override { Proceed(); }
  void Failed(uint8_t, uint8_t) override;
  void ReconnectAfterReset() override;
  void ResetDone() override;

 private:
  // The update goes on by itself (a pass activated, the restart wait over): it ends, begins its
  // second pass, or waits for the erased tag.
  void Proceed();
  void Start(const QString& path);
  void End();
  void EndRecovery();
  // What an end does once the bootloader's reset has had its second (resetSent), or at once.
  void FinishEnd(bool resetSent);
  void FinishRecoveryEnd(bool resetSent);
  void WaitThen(Step step, uint32_t ms);
  void CancelStep();
  void StepOver();
  void RestartWaitTick();
  // An image loaded for a start or a pass; otherwise the red line says why.
  bool ImageReady(dfu::ImageLoad load);
  // resetSent: the bootloader was told to restart.
  void SayWhatAnEndLeaves(bool resetSent);
  dfu::ImageLoad Examine(std::span<const uint8_t> content, bool eraser,
                         std::optional<dfu::FirmwareImage>& image);
  // Examined, then loaded into the session.
  dfu::ImageLoad Load(std::span<const uint8_t> content, bool eraser);
  dfu::ImageLoad ReadAndLoad(const QString& path);
  // LoadFirmwareFile for the passes of what runs, which said its file's warning already.
  dfu::ImageLoad ReloadFirmwareFile(const QString& path);
  // The stall watch: armed afresh with the progress now, re-armed whenever the progress moved.
  void RearmStallWatch();
  void WatchProgress();
  void Stalled();

  Clock& clock_;
  Engine& engine_;
  FirmwareUpdateListener& listener_;
  // The file of the update or recovery that runs, chosen at its start: every pass takes it,
  // whatever the page shows meanwhile.
  QString path_;
  int tagNumber_ = 0;
  bool restartWaitOver_ = false;
  bool eraserLoaded_ = false;
  int restartWaitSeconds_ = 0;
  // The file's length warning was logged for the load or the start that runs: each pass loads
  // the file again, and says it once.
  bool lengthWarned_ = false;
  // Which end waits out the bootloader's reset (DfuListener::ResetDone).
  enum class Ending { None, Update, Recovery };
  Ending ending_ = Ending::None;
  Step pending_ = Step::None;
  uint32_t stepFrom_ = 0;  // the clock's tick count when the job's wait began
  FormTimer workTimer_;
  FormTimer restartWaitTimer_;
  FormTimer stallTimer_;
  FormTimer reconnectTimer_;
  FormTimer stepTimer_;
  dfu::DfuProgress watched_;  // the progress when the stall watch was last armed
};

}  // namespace vx::jobs
