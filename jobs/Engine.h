// The engine under the window (and whatever else drives the program's jobs): the adapters the
// program knows, the link of the adapter session, the tag's versions and the jobs over the link.
// Whoever drives it listens to discovery, the link and the firmware update; it holds no widget.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <functional>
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

// What the engine asks of whoever drives it: the buttons the program presses, so that a window
// draws the change as it does for a user's press (a driver without a window calls OpenSession,
// CloseSession or StartSettingsRead).
class EngineDriver {
 public:
  // An open session closes (by the program: in the check, update and recovery modes it opens
  // again by itself), a closed one opens.
  virtual void ToggleSession() = 0;
  // A session the program closed opens again: a closed session opens.
  virtual void ReopenSession() = 0;
  // The settings are read: after a connection's version answers, in configuration when they
  // are to be read on connecting, and in the production check.
  virtual void ReadSettings() = 0;
  // The connect button: a tag that passed the production check and is recorded is let go.
  virtual void ToggleConnection() = 0;

 protected:
  ~EngineDriver() = default;
};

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
  EngineDriver& driver;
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
  void ForgetTag() override;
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
  FormTimer& ReopenTimer() { return reopenTimer_; }
  // Tear-down: what waits for the live values' stop runs at once, then the session's worker
  // sends its last commands (a close's pause waits on its thread) and is awaited.
  void StopNow();
  // The user lets the connected tag go: the production check's indicators start afresh.
  void DisconnectTag();
  // "FindLabelsTimer": where the program reopens a session by itself (check, update, recovery),
  // a scan that finds nothing in a minute starts over with a fresh session.
  FormTimer& ScanWatchdog() { return scanWatchdog_; }
  EngineDriver& Driver() { return engineDriver_; }

  // A tag's answer as the link hands it over (tests and fuzzing hand frames in here too):
  // decoded, a version or settings answer taken in, then reported (TagAnswerListener). After a
  // connection in configuration or the production check the engine asks for the firmware's
  // version, then (firmware 2.00 and later) the bootloader's, then the settings when they are
  // to be read on connecting (configuration) or the check needs them (EngineDriver).
  void TagAnswerArrived(const uint8_t* data, uint8_t count);
  void SetReadSettingsOnConnect(bool on) { readSettingsOnConnect_ = on; }
  bool ReadSettingsOnConnect() const { return readSettingsOnConnect_; }
  // A settings read: the live values' display stops first; a stop under way is waited for.
  bool StartSettingsRead();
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
  void NoAdapters() override { adaptersListener_.NoAdapters(); }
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
  EngineDriver& engineDriver_;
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
};

}  // namespace vx::jobs
