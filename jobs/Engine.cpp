#include "jobs/Engine.h"

#include <mutex>

#include "base/LogLevel.h"
#include "jobs/TagRequests.h"
#include "tag/TagFrame.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

namespace vx::jobs {

Engine::Engine(Clock& clock, DriverBackends& drivers, WorkerHost& workers,
               EngineListeners listeners, std::function<QString()> confFolder,
               std::function<QDateTime()> now)
    : stateClock_(clock),
      watch_(*this, listeners),
      driver_(watch_),
      adaptersListener_(watch_),
      answers_(watch_),
      events_(listeners.engine),
      adapters_(clock, drivers, workers, *this),
      link_(clock, drivers, workers, adapters_.Lock(), *this),
      settings_(link_, std::move(confFolder), now),
      checkJob_(clock, workers.Inline(), *this, watch_),
      live_(clock, link_, now),
      dfuLink_(link_),
      update_(clock, *this, watch_),
      dfu_(clock, dfuLink_, update_),
      reopenTimer_(clock, "ScanRestartTimer", 1000, false, [this] { ReopenTick(); }),
      scanWatchdog_(clock, "FindLabelsTimer", 60000, false, [this] { ScanWatchdogTick(); }) {}

void Engine::SetRunMode(TRunMode mode) {
  NoteStateChange();
  runMode_ = mode;
  link_.SetScanTarget(BootloaderWorkRuns() ? adapter::ScanTarget::Bootloader
                                           : adapter::ScanTarget::Tags);
  link_.SetAnswerWaitMs(mode == RunModeCheck ? adapter::kCheckAnswerWaitMs
                                             : adapter::kAnswerWaitMs);
}

// ---------------------------------------------------------------------------------------------
// The adapter session

void Engine::SessionChanging() {
  NoteStateChange();
  link_.SessionChanging();
  // The sessions of an update talk to the same tag, in its bootloader: its lines keep its number.
  if (BootloaderWorkRuns()) link_.NumberTag(update_.TagNumber());
  settings_.TagGone();
  versions_.ForgetTag();
}

bool Engine::OpenSession() {
  NoteStateChange();
  TDevEntry* adapter = adapters_.Selected();
  if (!adapter || link_.SessionOpen()) return false;
  reopenAfterClose_ = false;
  if (adapter->UsbVersion.Name.find("VXDN") == std::string::npos) {
    link_.Log(LogError, "Нельзя открыть выбранный прибор");
    return false;
  }
  link_.Open(adapter);
  return true;
}

void Engine::CloseSession(bool byUser) {
  NoteStateChange();
  // The live values' stop gives the answer on its way its time first.
  if (live_.Stopping()) {
    live_.AfterStop([this, byUser] { CloseSession(byUser); });
    return;
  }
  if (byUser && dfu_.Job() != dfu::BootloaderJob::None) {
    // The update or recovery ends first, as its own button ends it: the bootloader's reset
    // goes out before the tag's disconnect and the radio off, or the bootloader would keep the
    // broken transfer and refuse the next one until its own time-out. That end closes the
    // session itself, a second after the reset.
    update_.Stop();
    if (update_.State() == FirmwareUpdateState::Ending || !link_.SessionOpen() ||
        link_.SessionClosing())
      return;
  }
  // In configuration the tag is let go first; the link waits its half second on a timer.
  link_.Close(runMode_ == RunModeConfig);
  scanWatchdog_.SetEnabled(false);
  if (runMode_ != RunModeConfig && !byUser)
    reopenTimer_.SetEnabled(true);  // the program closed it: open it again
  else if (runMode_ != RunModeCheck)
    SetRunMode(RunModeConfig);  // a user's close ends a firmware update or recovery
  if (runMode_ == RunModeCheck) checkJob_.TagGone();
}

void Engine::StopNow() {
  // What waits for the live values' stop runs now (a close among it begins), then the worker
  // sends the session's last commands and is awaited.
  live_.EndStopNow();
  link_.StopNow();
}

void Engine::ReopenTick() {
  reopenTimer_.SetEnabled(false);
  if (runMode_ != RunModeCheck && !BootloaderWorkRuns()) return;
  if (link_.SessionOpen()) {
    // The old worker still sends the close's last commands (a slow module takes its time):
    // the session opens again as soon as it has ended (SessionEnded).
    reopenAfterClose_ = true;
    return;
  }
  ToggleSession(SessionCause::Reopen);
}

// ---------------------------------------------------------------------------------------------
// What the link reports

void Engine::LinkLogLine(int level, int number, const QString& text) {
  driver_.LinkLogLine(level, number, text);
}

void Engine::AdapterAnswerRead(const std::string& text, std::span<const uint8_t> bytes) {
  driver_.AdapterAnswerRead(text, bytes);
}

void Engine::RadioStepTaken(adapter::RadioPrepStep step) {
  driver_.RadioStepTaken(step);
  if (step == adapter::RadioPrepStep::Scan && runMode_ != RunModeConfig)
    scanWatchdog_.SetEnabled(true);
}

void Engine::ScanWatchdogTick() {
  scanWatchdog_.SetEnabled(false);
  // Nothing to restart while a tag is connected or being connected (a bootloader is connected
  // without ever being listed).
  if (!link_.Tags().empty() || link_.ConnectionStarted() || link_.TagConnected()) return;
  ToggleSession(SessionCause::Program);
  link_.Log(LogError, "Поиск меток не дал результата");
  link_.Log(LogError, "попробуйте еще раз");
}

void Engine::ScanStarted() {
  driver_.ScanStarted();
  // The reopened session of an update or a recovery looks for the bootloader.
  if (BootloaderWorkRuns()) update_.ConnectToBootloader();
}

void Engine::TagsListed(const std::vector<std::string>& names) {
  driver_.TagsListed(names);
}

void Engine::ConnectionStarting() {
  driver_.ConnectionStarting();
}

void Engine::ConnectionRefused() {
  driver_.ConnectionRefused();
}

void Engine::TagConnected() {
  // The no-tags watchdog must not close the session under a connected tag (an update runs for
  // minutes).
  scanWatchdog_.SetEnabled(false);
  live_.NewTag(link_.TagName());
  driver_.TagConnected();
  if (BootloaderWorkRuns()) {
    update_.BootloaderConnected();
    return;
  }
  if (runMode_ == RunModeCheck) {
    checkJob_.RegisterStart();  // the read chain begins once the start record is settled
    return;
  }
  SendTagRequest(link_, tag::CmdReadVersion);  // the read chain begins
}

void Engine::DiscoveryFailed(adapter::Keyword keyword) {
  driver_.DiscoveryFailed(keyword);
}

void Engine::TagNotConnected() {
  driver_.TagNotConnected();
  if (BootloaderWorkRuns() && dfu_.Exchanging()) update_.LinkLost();
}

void Engine::TagDisconnected() {
  settings_.TagGone();
  driver_.TagDisconnected();
  if (BootloaderWorkRuns() && dfu_.Exchanging()) update_.LinkLost();
  if (runMode_ != RunModeCheck) return;
  checkJob_.TagGone();
  // The check's next tag comes with a fresh scan: the session closes and opens again (unless it
  // is closed already, by the user or with its adapter).
  if (link_.SessionOpen() && !link_.SessionClosing()) ToggleSession(SessionCause::Program);
}

void Engine::TagAnswerRead(const uint8_t* data, uint8_t count) {
  driver_.TagAnswerRead(data, count);
  TagAnswerArrived(data, count);
}

void Engine::TagAnswerArrived(const uint8_t* data, uint8_t count) {
  const tag::TagAnswer answer = tag::DecodeAnswer(data, count);
  const std::span<const uint8_t> frame(data, count);
  switch (answer.kind) {
    case tag::AnswerKind::Invalid:
    case tag::AnswerKind::Ignored:
      return;
    case tag::AnswerKind::FirmwareVersion:
      // A text without a readable number leaves the firmware unknown (0), as before the answer.
      versions_.FirmwareRead(answer.text);
      break;
    case tag::AnswerKind::LoaderVersion:
      versions_.LoaderRead(answer.text);
      break;
    case tag::AnswerKind::Settings:
      settings_.SettingsAnswered();
      break;
    case tag::AnswerKind::WriteEcho:
      // Held to the form of the write sent to this tag, or else the one shown.
      lastEcho_ = settings_.Echoed(answer.settings, frame, versions_.firmware,
                                   shownForm_ ? shownForm_() : lastForm_.value_or(tag::SettingsForm{}));
      break;
    default:
      break;
  }
  live_.Keep(answer);
  // While the display runs each set asks for the next; one that came after it stopped is not
  // shown.
  if (answer.kind == tag::AnswerKind::Live)
    liveShown_ = versions_.Features().liveValues && live_.Answered();
  answers_.TagAnswered(answer, frame);
  switch (answer.kind) {
    case tag::AnswerKind::FirmwareVersion:
      link_.Log(LogSuccess, "Версия прошивки считана");
      break;
    case tag::AnswerKind::LoaderVersion:
      link_.Log(LogSuccess, "Версия загрузчика считана");
      break;
    case tag::AnswerKind::Settings:
      link_.Log(LogSuccess, "Настройки считаны из устройства");
      break;
    case tag::AnswerKind::ZeroAngleSet:
      link_.Log(LogSuccess, "Нулевой угол записан в устройство");
      break;
    default:
      break;
  }

  // The read chain after a connection goes on once the answer is shown.
  const TagFeatures has = versions_.Features();
  const bool readOnConnect = readSettingsOnConnect_ && runMode_ == RunModeConfig;
  if (answer.kind == tag::AnswerKind::FirmwareVersion) {
    if (has.bootloaderVersion)
      SendTagRequest(link_, tag::CmdReadLoaderVersion);
    else if (readOnConnect)
      ReadSettings();
  } else if (answer.kind == tag::AnswerKind::LoaderVersion) {
    if (has.selfChecks && runMode_ == RunModeCheck) ReadSettings();
    if (readOnConnect) ReadSettings();
  }

  // The production check moves on with the settings and each check's answer.
  if (runMode_ != RunModeCheck) return;
  if (answer.kind == tag::AnswerKind::FirmwareVersion) checkJob_.FirmwareRead();
  if (!has.selfChecks) return;
  if (answer.kind == tag::AnswerKind::LoaderVersion)
    checkJob_.LoaderRead();
  else if (answer.kind == tag::AnswerKind::Settings)
    checkJob_.SettingsRead(answer.settings);
  else
    checkJob_.Answered(answer.kind);
}

bool Engine::CanRun(TagCommand command) const {
  CommandSituation s;
  s.sessionOpen = link_.SessionOpen() && !link_.SessionClosing();
  s.tagConnected = link_.TagConnected();
  s.bootloaderWork = dfu_.Job() != dfu::BootloaderJob::None;
  s.tag = versions_.Features();
  return CommandCanRun(command, s);
}

void Engine::DfuNotificationRead(const uint8_t* data, uint8_t count) {
  update_.Notification(data, count);
  driver_.DfuNotificationRead(data, count);
}

void Engine::AnswerWaitGaveUp(adapter::Awaited what) {
  settings_.WaitGaveUp();
  // A firmware update begins its first two stages once more after a time-out; a settings read
  // that times out outside an update has nothing to do with it.
  if (BootloaderWorkRuns()) dfu_.AnswerGaveUp();
  driver_.AnswerWaitGaveUp(what);
  if (runMode_ == RunModeCheck) checkJob_.Unanswered();
}

void Engine::SelectedAdapterGone() {
  // Its session ended without the close: the tags it found and the one it was connected to
  // go too, and the next session's connection must not read as a disconnect.
  link_.AdapterGone();
  // The live values' display stops with it: nothing more can come.
  live_.StopDisplay();
  live_.Halt();
  scanWatchdog_.SetEnabled(false);
  // A firmware update or recovery through it cannot go on: it ends as when the tag's link
  // drops, with the same advice for a tag left erased.
  if (dfu_.Job() != dfu::BootloaderJob::None) update_.LinkLost();
  versions_.ForgetTexts();
  adaptersListener_.SelectedAdapterGone();
  if (runMode_ == RunModeCheck) checkJob_.TagGone();
}

void Engine::SessionEnded() {
  driver_.SessionEnded();
  // An adapter plugged back in while this worker was ending is used once the old record goes.
  if (adapters_.DropGone() && !retired_) {
    {
      std::lock_guard<std::recursive_mutex> lock(adapters_.Lock());
      if (adapters_.SelectSole()) events_.SoleAdapterTaken();
    }
    adapters_.AskForChoice();
  }
  if (reopenAfterClose_) {
    // The reopen tick came while this worker still sent the close's last commands.
    reopenAfterClose_ = false;
    if (runMode_ != RunModeConfig) ToggleSession(SessionCause::Reopen);
  }
}

// ---------------------------------------------------------------------------------------------
// The published state

EngineState Engine::State() {
  EngineState s;
  s.runMode = runMode_;
  {
    std::lock_guard<std::recursive_mutex> lock(adapters_.Lock());
    if (const TDevEntry* adapter = adapters_.Selected()) {
      s.link.adapterSelected = true;
      s.link.adapterGone = adapter->Gone != 0;
      s.link.adapterSerial = adapter->Serial;
    }
  }
  s.link.adapterModule = adapters_.Numbers().module;
  s.link.life = link_.State();
  s.link.tagsListed = !link_.Tags().empty();

  const bool connected = s.link.life == adapter::LinkState::Connected;
  s.tag.name = link_.TagName();
  s.tag.number = link_.TagNumber();
  s.tag.firmwareText = versions_.firmwareText;
  s.tag.loaderText = versions_.loaderText;
  s.tag.firmware = versions_.firmware;
  s.tag.features = versions_.Features();
  s.tag.bootloader = connected && dfu_.Job() != dfu::BootloaderJob::None;

  s.jobs.settings = settings_.State();
  s.jobs.zeroAngleOffered = settings_.ZeroAngleOffered();
  s.jobs.liveValues = live_.Running();
  s.jobs.bootloaderJob = dfu_.Job();
  s.jobs.update = update_.State();
  const dfu::DfuProgress progress = dfu_.Progress();
  s.jobs.stage = progress.stage;
  s.jobs.percent = progress.percent;
  s.jobs.wait = update_.Wait();
  s.jobs.updateOffered = watch_.UpdateOffered();
  if (runMode_ == RunModeCheck) {
    const check::CheckSequence& check = checkJob_.Sequence();
    if (check.AllPassed())
      s.jobs.check = CheckProgress::Passed;
    else if (check.Ended())
      s.jobs.check = CheckProgress::Failed;
    else if (check.TagConnected())
      s.jobs.check = CheckProgress::Running;
  }
  s.allows = AllowsFor(s);
  return s;
}

void Engine::NoteStateChange() {
  if (statePosted_) return;
  statePosted_ = true;
  stateClock_.Post(&stateContext_, [this] {
    statePosted_ = false;
    PublishState();
  });
}

void Engine::PublishState() {
  // Live values hold the link: the update offered before them waits for the next bootloader
  // version.
  if (live_.Running()) watch_.WithdrawUpdate();
  if (stateListener_) stateListener_();
}

}  // namespace vx::jobs
