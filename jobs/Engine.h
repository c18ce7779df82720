// The engine under the window (and whatever else drives the program's jobs): the adapters the
// program knows, the link of the adapter session, the tag's versions and the jobs over the link.
// Whoever drives it listens to discovery, the link and the firmware update; it holds no widget.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapter/AdapterDiscovery.h"
#include "adapter/TagLink.h"
#include "check/CheckSequence.h"
#include "dfu/DfuOverLink.h"
#include "dfu/DfuSession.h"
#include "jobs/EngineState.h"
#include "jobs/FirmwareUpdateJob.h"
#include "jobs/LiveValuesJob.h"
#include "jobs/ProductionCheckJob.h"
#include "jobs/RunMode.h"
#include "jobs/SettingsJob.h"
#include "jobs/TagCommands.h"
#include "tag/TagSettings.h"
#include "tag/TagVersions.h"

namespace vx::jobs {

// Why the adapter session opened or closed: the user's press, the program's own close (the
// check, update and recovery modes open it again by themselves, a scan that found nothing), or
// the program opening again what it closed.
enum class SessionCause { User, Program, Reopen };

enum class SessionStep {
  Opened,
  Closing,
  NotOpened,  // no adapter selected, or one the program cannot open (said in red)
};

// What a session intent did, for a front end to draw.
struct SessionChange {
  SessionStep step = SessionStep::NotOpened;
  SessionCause cause = SessionCause::User;
  // The user's close ended a running firmware update.
  bool updateEnded = false;
};

// What the engine did by itself or for an intent, so that whoever drives it draws the change.
// The engine's state has changed already; nothing here changes it back.
class EngineListener {
 public:
  // The session opened or began to close (the engine's own reopen and close included).
  virtual void SessionChanged(const SessionChange&) {}
  // What was known of the connected tag went: its versions, voltage and live values.
  virtual void TagForgotten() {}
  // A connection to the named tag was asked for (the tag not yet connected).
  virtual void TagConnecting() {}
  // The connected tag is let go (the user's disconnect, a production check that passed).
  virtual void TagReleasing() {}
  // The live values' display stopped by an intent that needs the link (a read, a write, the
  // zero angle, a session closing, the bootloader ahead).
  virtual void LiveValuesStopped() {}
  // The settings were asked for (the user's read, or the read after the versions).
  virtual void SettingsReadAsked() {}
  // The session's worker ended after its adapter went, and the one adapter plugged in meanwhile
  // is selected in its place.
  virtual void SoleAdapterTaken() {}

 protected:
  ~EngineListener() = default;
};

// What a settings write intent came to: refused by the form's checks (each failure logged in
// red), waiting for the user's answer to the battery warning (ConfirmWrite / DeclineWrite), sent,
// or not sent (no session: "Нет открытых устройств").
enum class WriteOutcome { Refused, NeedsConfirmation, Sent, NotSent };

// A tag's answers, decoded once by the engine: settings, a write's echo, the versions (already
// in Versions()), the production check's answers, live values, the zero angle written. An
// answer that fails its checksum or that the program does not use (Invalid, Ignored) is not
// reported. `frame`: the answer's bytes, as a write's echo is confirmed and archived with them.
class TagAnswerListener {
 public:
  virtual void TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) = 0;

 protected:
  ~TagAnswerListener() = default;
};

struct EngineListeners {
  adapter::AdapterDiscoveryListener& adapters;
  adapter::TagLinkListener& link;
  TagAnswerListener& answers;
  FirmwareUpdateListener& update;
  ProductionCheckListener& check;
  EngineListener& engine;
};

// ---------------------------------------------------------------------------------------------
// The published state: every event the engine passes on to whoever drives it may change the
// engine's state, so each one, on its way through, asks for the state to be looked at again.
class Engine;

class EngineStateWatch final : public adapter::TagLinkListener,
                               public adapter::AdapterDiscoveryListener,
                               public TagAnswerListener,
                               public FirmwareUpdateListener,
                               public ProductionCheckListener {
 public:
  EngineStateWatch(Engine& engine, const EngineListeners& listeners);

  // The connected tag's bootloader version came, and nothing has withdrawn the update's offer
  // since (another connection, the tag, the session or the adapter gone, an update ended, live
  // values).
  bool UpdateOffered() const { return updateOffered_; }
  void WithdrawUpdate() { updateOffered_ = false; }

  // adapter::TagLinkListener
  void LinkLogLine(int level, int number, const QString& text) override;
  void AdapterAnswerRead(const std::string& text, std::span<const uint8_t> bytes) override;
  void RadioStepTaken(adapter::RadioPrepStep step) override;
  void ScanStarted() override;
  void TagsListed(const std::vector<std::string>& names) override;
  void ConnectionStarting() override;
  void ConnectionRefused() override;
  void TagConnected() override;
  void DiscoveryFailed(adapter::Keyword keyword) override;
  void TagNotConnected() override;
  void TagDisconnected() override;
  void TagAnswerRead(const uint8_t* data, uint8_t count) override;
  void DfuNotificationRead(const uint8_t* data, uint8_t count) override;
  void AnswerWaitGaveUp(adapter::Awaited what) override;
  void SessionEnded() override;
  // adapter::AdapterDiscoveryListener
  void DiscoveryLogLine(const QString& text, int level) override;
  void AdapterFirmwareRead(int32_t number) override;
  void AdapterModuleFirmwareRead(uint16_t number) override;
  void DiscoveryFailed(const std::string& line) override;
  void AdaptersListed() override;
  void NoAdapters() override;
  void AdapterListChanged() override;
  void SelectedAdapterGone() override;
  std::string TagThrough(const TDevEntry& adapter) override;
  // TagAnswerListener
  void TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override;
  // FirmwareUpdateListener
  void ImageLoaded(const dfu::FirmwareImage& image, bool eraser) override;
  void ImageCleared() override;
  void UpdateJobChanged() override;
  void UpdateProgressed() override;
  void LeavingApplication() override;
  void UpdateEnded() override;
  // ProductionCheckListener
  void CheckChanged() override;
  void RegistrationWaiting(const std::string& text) override;
  void RegistrationWarning(const std::string& text) override;

 private:
  void Changed();

  Engine& engine_;
  adapter::TagLinkListener& link_;
  adapter::AdapterDiscoveryListener& adapters_;
  TagAnswerListener& answers_;
  FirmwareUpdateListener& update_;
  ProductionCheckListener& check_;
  bool updateOffered_ = false;
};

// The engine hears the link and discovery first: what the jobs do with their events (a
// bootloader's connection and notifications go to the update job, a settings write waits no more
// when the tag goes, the selected adapter gone ends what ran on it), then whoever drives it
// hears the same event.
class Engine final : private adapter::TagLinkListener, private adapter::AdapterDiscoveryListener {
 public:
  // `confFolder`: where the settings archive's CONF folder is (asked at each write); `now`: the
  // local time for the archive's names.
  Engine(Clock& clock, DriverBackends& drivers, WorkerHost& workers, EngineListeners listeners,
         std::function<QString()> confFolder, std::function<QDateTime()> now);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- what a front end reads of the engine's state
  const TDevEntry* SelectedAdapter() const { return adapters_.Selected(); }
  bool SessionOpen() const { return link_.SessionOpen(); }
  bool SessionClosing() const { return link_.SessionClosing(); }
  bool TagConnected() const { return link_.TagConnected(); }
  // The tags the session's scan listed, and the one connected (or being connected).
  const std::vector<std::string>& Tags() const { return link_.Tags(); }
  const std::string& TagName() const { return link_.TagName(); }
  int TagNumber() const { return link_.TagNumber(); }
  // What the connected tag's firmware offers (everything while it is not known).
  TagFeatures Features() const { return versions_.Features(); }
  bool LiveValuesRun() const { return live_.Running(); }
  // The bootloader's job that runs (an update, a recovery, none) and its progress.
  dfu::BootloaderJob CurrentBootloaderJob() const { return dfu_.Job(); }
  dfu::DfuProgress UpdateProgress() const { return dfu_.Progress(); }
  // The bootloader has erased the tag's firmware and the new one is not in yet.
  bool TagErased() const { return dfu_.TagErased(); }
  FirmwareUpdateState UpdateState() const { return update_.State(); }
  UpdateWait UpdateWaitsFor() const { return update_.Wait(); }
  // The image the DFU session holds, and whether it is the built-in eraser.
  const dfu::FirmwareImage& UpdateImage() const { return dfu_.Image(); }
  bool EraserLoaded() const { return update_.EraserLoaded(); }
  // What a chart draws of the live values.
  const tag::LiveHistory& LiveHistory() const { return live_.History(); }
  const adapter::AdapterNumbers& LastAdapterNumbers() const { return adapters_.Numbers(); }

  // --- the parts, for what has no intent of its own
  adapter::AdapterDiscovery& Adapters() { return adapters_; }
  adapter::TagLink& Link() { return link_; }
  SettingsJob& Settings() { return settings_; }
  // What the connected tag said of itself.
  tag::TagVersions& Versions() { return versions_; }
  const tag::TagVersions& Versions() const { return versions_; }
  check::CheckSequence& Check() { return checkJob_.Sequence(); }
  ProductionCheckJob& ProductionCheck() { return checkJob_; }
  LiveValuesJob& Live() { return live_; }
  dfu::DfuSession& Dfu() { return dfu_; }
  const dfu::DfuSession& Dfu() const { return dfu_; }
  // The firmware update and the erased tag's recovery around the DFU session.
  FirmwareUpdateJob& Update() { return update_; }

  // --- the adapters
  // A discovery pass starts (at start-up, after a device change).
  void FindAdapters() { adapters_.Start(); }
  // The devices changed: a connection under way is not waited for any more.
  void DevicesChanged() { link_.ForgetConnectionStart(); }
  // The front end goes: hand-overs stopped first (WorkerHost::Shutdown), both workers are
  // awaited, then the adapters are closed.
  void StopWorkers() {
    adapters_.StopPass();
    StopNow();
  }
  void CloseAdapters() { adapters_.CloseAll(); }
  // The session's worker stopped and awaited now (a close that did not end in time).
  void StopSessionNow() { link_.StopNow(); }

  // --- the adapter session
  // What was known of the tag goes, as at every press of the session button.
  void SessionChanging();
  // Opens a session on the selected adapter; false with none selected, or (with its red line)
  // when the selected one is not an adapter the program can open.
  bool OpenSession();
  // Closes the session: the close commands (a tag's DISCONNECT in configuration), a running
  // update or recovery ended when the user closes, the worker told to end. A close by the
  // program in the check, update and recovery modes opens the session again a second later
  // (ReopenTimer), once the old worker has ended; the user's close ends an update or recovery
  // mode.
  // While the live values' display stops, the close (as the settings read and the tag's
  // disconnect) waits until the stop is over.
  void CloseSession(bool byUser);
  // The session button: the live values stop and what was known of the tag goes, then an open
  // session closes (by `cause`) and a closed one opens. What it did goes to the listener
  // (SessionChanged); nothing when a closed session cannot open.
  SessionStep ToggleSession(SessionCause cause);
  // The front end ends for good: no session opens again by the program's own doing.
  void Retire() { retired_ = true; }
  FormTimer& ReopenTimer() { return reopenTimer_; }
  // Tear-down: what waits for the live values' stop runs at once, then the session's worker
  // sends its last commands (a close's pause waits on its thread) and is awaited.
  void StopNow();
  // "FindLabelsTimer": where the program reopens a session by itself (check, update, recovery),
  // a scan that finds nothing in a minute starts over with a fresh session.
  FormTimer& ScanWatchdog() { return scanWatchdog_; }

  // --- the tag
  // Before a connection and at a bootloader's: the live values stopped, the versions and the
  // answer counters forgotten, the firmware unknown again (TagForgotten).
  void ForgetTag();
  // Connects the tag named as the scan listed it: what was known of the last one goes (in the
  // production check its indicators too), then the connection goes out. False when no session
  // is open or a tag is connected already.
  bool ConnectTag(const std::string& name);
  // The user lets the connected tag go: the production check's indicators start afresh.
  void DisconnectTag();
  // Names typed by the user, listed as if the scan had found them.
  void AddTags(const std::string& names) { link_.AddTags(names); }

  // --- the settings
  // A tag's answer as the link hands it over (tests and fuzzing hand frames in here too):
  // decoded, a version or settings answer taken in and logged, a write's echo confirmed, then
  // reported (TagAnswerListener). After a connection in configuration or the production check
  // the engine asks for the firmware's version, then (firmware 2.00 and later) the
  // bootloader's, then the settings when they are to be read on connecting (configuration) or
  // the check needs them.
  void TagAnswerArrived(const uint8_t* data, uint8_t count);
  void SetReadSettingsOnConnect(bool on) { readSettingsOnConnect_ = on; }
  bool ReadSettingsOnConnect() const { return readSettingsOnConnect_; }
  // "Считать": the live values' display stops first, then the settings are asked for.
  bool ReadSettings();
  // "Установить" with the form's values: the live values stop, the form is checked (each
  // failure logged), and a write that needs no confirmation is sent. A tilt mode that costs
  // battery life waits for ConfirmWrite or DeclineWrite (PendingWrite says how much it costs).
  WriteOutcome WriteSettings(const tag::SettingsForm& form);
  const std::optional<SettingsWrite>& PendingWrite() const { return pendingWrite_; }
  // A front end that shows a settings form: an echo with no write sent to this tag since it
  // connected is held to what the form shows (else to the last form a write was asked with).
  void SetShownForm(std::function<tag::SettingsForm()> shown) { shownForm_ = std::move(shown); }
  // What the last write's echo came to (confirmed and archived, or refused).
  std::optional<EchoResult> LastEcho() const { return lastEcho_; }
  // The user's answer to the battery warning: the write is sent, or "Настройки не установлены".
  WriteOutcome ConfirmWrite();
  void DeclineWrite();
  // The firmware number of the adapter the session runs on, for the write's length field (the
  // last one identified when the session has none).
  int32_t AdapterFirmware() const;

  // --- live values and the zero angle
  // Starts the display; false (nothing runs) without a session.
  bool StartLiveValues();
  // The display and its poll stop at once (the tag is asked into its bootloader).
  void HaltLiveValues();
  // The user stops it: the answer already on its way is still given its time.
  void StopLiveValues();
  // The zero angle written: the display stops first.
  void SetZeroAngle();
  // The last live values' answer is one to show: the display ran, and the next set was asked
  // for (one that came after the display stopped is not shown).
  bool LiveAnswerShown() const { return liveShown_; }

  // --- the firmware update and the erased tag's recovery
  // The update's button: starts an update of the connected tag with the file at `path`, or
  // ends the one that runs; the recovery's likewise for a tag in its bootloader.
  void ToggleUpdate(const QString& path) { update_.PressUpdate(path); }
  void ToggleRecovery(const QString& path) { update_.PressRecovery(path); }
  // The firmware file read (or the built-in eraser) for the page to show; a failure says why.
  dfu::ImageLoad LoadFirmwareFile(const QString& path) { return update_.LoadFirmwareFile(path); }
  dfu::ImageLoad LoadEraser() { return update_.LoadEraser(); }
  // Ends what runs of the two as its button would end it.
  void EndBootloaderWork() { update_.Stop(); }

  // --- the link's settings
  // "[LINK] AnswerPoll" of a front end's settings file (`where`): "fixed" polls at the old
  // fixed intervals, "ready" (or nothing) as the answers are ready; anything else is said in
  // red and polls as ready.
  void SetAnswerPoll(const std::string& value, const std::string& where);

  // The command can run now (CommandCanRun on the session, the link and the tag).
  bool CanRun(TagCommand command) const;

  TRunMode RunMode() const { return runMode_; }
  // Sets the run mode, and with it what the link scans for (bootloaders while an update or a
  // recovery runs) and how long it waits for an answer (a production check waits for its
  // operator).
  void SetRunMode(TRunMode mode);
  // A firmware update or an erased-tag recovery is under way.
  bool BootloaderWorkRuns() const {
    return runMode_ == RunModeFirmwareUpdate || runMode_ == RunModeRecovery;
  }

  // --- the published state
  // Where the engine is now, with what each intent allows (EngineState.h).
  EngineState State();
  // Called after anything happened that may change the state, at most once per turn of the
  // event loop however many events came in that turn (the listener draws State() whole).
  void SetStateListener(std::function<void()> listener) { stateListener_ = std::move(listener); }
  // A front end's press went straight to a job: the state is looked at again on the next turn.
  // Every event the engine hears does the same by itself.
  void NoteStateChange();

 private:
  // adapter::TagLinkListener
  void LinkLogLine(int level, int number, const QString& text) override;
  void AdapterAnswerRead(const std::string& text, std::span<const uint8_t> bytes) override;
  void RadioStepTaken(adapter::RadioPrepStep step) override;
  void ScanStarted() override;
  void TagsListed(const std::vector<std::string>& names) override;
  void ConnectionStarting() override;
  void ConnectionRefused() override;
  void TagConnected() override;
  void DiscoveryFailed(adapter::Keyword keyword) override;
  void TagNotConnected() override;
  void TagDisconnected() override;
  void TagAnswerRead(const uint8_t* data, uint8_t count) override;
  void DfuNotificationRead(const uint8_t* data, uint8_t count) override;
  void AnswerWaitGaveUp(adapter::Awaited what) override;
  void SessionEnded() override;
  // adapter::AdapterDiscoveryListener: passed on; the selected adapter gone ends what ran on it.
  void DiscoveryLogLine(const QString& text, int level) override {
    adaptersListener_.DiscoveryLogLine(text, level);
  }
  void AdapterFirmwareRead(int32_t number) override {
    adaptersListener_.AdapterFirmwareRead(number);
  }
  void AdapterModuleFirmwareRead(uint16_t number) override {
    adaptersListener_.AdapterModuleFirmwareRead(number);
  }
  void DiscoveryFailed(const std::string& line) override {
    adaptersListener_.DiscoveryFailed(line);
  }
  void AdaptersListed() override { adaptersListener_.AdaptersListed(); }
  // No adapter: nothing of a tag is shown any more.
  void NoAdapters() override {
    versions_.ForgetTexts();
    adaptersListener_.NoAdapters();
  }
  void AdapterListChanged() override { adaptersListener_.AdapterListChanged(); }
  void SelectedAdapterGone() override;
  // The tag of the session through the adapter in use (its name is still known when the
  // adapter is dropped).
  std::string TagThrough(const TDevEntry& adapter) override {
    return &adapter == adapters_.Selected() ? link_.TagName() : std::string();
  }
  void ReopenTick();
  void ScanWatchdogTick();

  // --- the published state (first: every listener below reaches whoever drives the engine
  // through it)
  void PublishState();
  Clock& stateClock_;
  QObject stateContext_;  // cancels a posted look at the state when the engine goes
  EngineStateWatch watch_;
  std::function<void()> stateListener_;
  bool statePosted_ = false;
  // ---

  adapter::TagLinkListener& driver_;
  adapter::AdapterDiscoveryListener& adaptersListener_;
  TagAnswerListener& answers_;
  EngineListener& events_;
  // Discovery first: the link's sessions mark their adapter's record under its list's lock.
  adapter::AdapterDiscovery adapters_;
  adapter::TagLink link_;
  SettingsJob settings_;
  tag::TagVersions versions_;
  ProductionCheckJob checkJob_;
  LiveValuesJob live_;
  dfu::DfuOverLink dfuLink_;
  // The update job hears the DFU session; it only keeps a reference to the engine.
  FirmwareUpdateJob update_;
  dfu::DfuSession dfu_;
  TRunMode runMode_ = RunModeConfig;
  FormTimer reopenTimer_;
  FormTimer scanWatchdog_;
  // The reopen tick found the old worker still ending: the session opens once it has ended.
  bool reopenAfterClose_ = false;
  bool readSettingsOnConnect_ = true;
  bool retired_ = false;
  // A write waiting for the user's answer to the battery warning, and the form of the last
  // write asked for (an echo with no write sent since the connection is held to it).
  std::optional<SettingsWrite> pendingWrite_;
  std::optional<tag::SettingsForm> lastForm_;
  std::optional<EchoResult> lastEcho_;
  std::function<tag::SettingsForm()> shownForm_;
  bool liveShown_ = false;
};

}  // namespace vx::jobs
