// The main window: the window design, the engine and the views over it. The window keeps the
// life cycle (first show, the settings file, tear-down), the run mode's set-up, device changes
// and dropped files; the engine holds the program's state and jobs; each view draws its own
// part of the design (app/FormViews.h). The window is the engine's listener: the engine takes
// its listeners when it is made and the views take the engine when they are made, so the window,
// which is there before both, hears every event and passes it to the views that draw it.
#pragma once

#include <QDateTime>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "CheckView.h"
#include "Clock.h"
#include "EventLog.h"
#include "EventLogMenu.h"
#include "FirmwareView.h"
#include "FormViews.h"
#include "LinkView.h"
#include "LiveValuesView.h"
#include "PageTabs.h"
#include "Platform.h"
#include "PresetsView.h"
#include "ProgramVersion.h"
#include "SettingsView.h"
#include "adapter/AdapterDiscovery.h"
#include "adapter/TagLink.h"
#include "jobs/Engine.h"

namespace Ui {
class MainForm;
}

namespace vx {
class DriverBackends;
class LibraryLoader;
class WorkerHost;
class DeviceChangeMonitor;
}  // namespace vx

namespace vx::check {
class HttpClient;
}

// What the window needs from its surroundings; tests replace every piece.
struct FormSeams {
  vx::Clock* clock = nullptr;          // the system clock when null
  vx::Dialogs* dialogs = nullptr;      // desktop message boxes when null
  vx::UserNames* userNames = nullptr;  // the account database when null
  std::string programFolder;           // folder of the executable when empty
  std::shared_ptr<vx::LibraryLoader> libraryLoader;  // dlopen when null
  // Workers stepped inline on the main thread (tests on a virtual clock) instead of threads.
  bool inlineWorkers = false;
  // Watch USB hot-plug (udev) and the simulator's change notifications.
  bool watchDevices = true;
  // Local date and time for archive file names; the system's when empty.
  std::function<QDateTime()> localTime;
  // Folder that holds CONF/ (the settings archive) and server-dialog.txt; the working directory
  // when empty.
  QString workingFolder;
  // The production server's HTTP client; libcurl when null.
  vx::check::HttpClient* http = nullptr;
};

class TMainForm : public QWidget,
                  public vx::adapter::TagLinkListener,
                  public vx::adapter::AdapterDiscoveryListener,
                  public vx::jobs::TagAnswerListener,
                  public vx::jobs::FirmwareUpdateListener,
                  public vx::jobs::ProductionCheckListener,
                  public vx::jobs::EngineListener {
  Q_OBJECT

 public:
  static inline const QString ProgramVersion = QStringLiteral(VX_PROGRAM_VERSION);
  static constexpr const char* SettingsFileName = "VXOrialConf.ini";

  // args: the command-line arguments without the program name.
  explicit TMainForm(const QStringList& args, FormSeams seams = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  Ui::MainForm* ui;

  // --- the settings file and the window's place ("[COMMON] MainForm": top, left, width,
  // height and the session panel's height)
  std::string SettingsPath() const { return settingsFolder_ + SettingsFileName; }
  QString WindowPlacement;

  // --- device changes and dropped files
  // Device-change notification; only code 7 (the set of device nodes changed) counts: discovery
  // starts 200 ms after the last change of a burst (FindDevTimer).
  void DevicesChanged(int eventCode);
  // Files dropped on the window are settings files: each one that is fills the form.
  void OpenDroppedFiles(const QStringList& paths);

  // The window was closed and its session's last commands went out: the program may end.
  bool ClosedForGood() const { return closedForGood_; }
  // A frame from the tag goes to the engine, which decodes it and reports it (TagAnswered); a
  // settings file's is decoded here.
  virtual void HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile);
  // The archive's folder, CONF/ in the working folder.
  QString ArchiveFolder() const;

  // --- the engine and what the window asks of it
  vx::jobs::Engine& Engine() { return *engine_; }
  vx::adapter::AdapterDiscovery& Adapters() { return engine_->Adapters(); }
  void StartDiscovery() { engine_->FindAdapters(); }
  vx::adapter::TagLink& Link() { return engine_->Link(); }
  // What the connected tag said of itself.
  vx::tag::TagVersions& Versions() { return engine_->Versions(); }
  vx::jobs::FirmwareUpdateJob& Update() { return engine_->Update(); }
  vx::dfu::DfuSession& Dfu() { return engine_->Dfu(); }
  // The run mode (the engine's), and with it what the link scans for and how long it waits.
  TRunMode RunMode() const { return engine_->RunMode(); }
  void SetRunMode(TRunMode mode) { engine_->SetRunMode(mode); }
  vx::DriverBackends& Drivers() { return *drivers_; }
  vx::EventLog& Log() { return *log_; }
  vx::EventLogMenu& LogMenu() { return *logMenu_; }

  // --- a capture of the exchange with the adapter (--capture FILE, or the log's menu)
  // Starts one into `path` (appending) and says so in the log; false with a red line when the
  // file cannot be written.
  bool StartCapture(const QString& path);
  // The log's menu entry: stops the capture that runs, or asks for a file and starts one.
  void ToggleCapture();

  // --- the views
  vx::app::PageTabs& Pages() { return *pages_; }
  vx::app::LinkView& LinkView() { return *link_; }
  vx::app::SettingsView& SettingsView() { return *settings_; }
  vx::app::PresetsView& PresetsView() { return *presets_; }
  vx::app::LiveValuesView& LiveValuesView() { return *live_; }
  vx::app::FirmwareView& FirmwareView() { return *firmware_; }
  vx::app::CheckView& CheckView() { return *check_; }

  // --- what the engine reports, each to the views that draw it
  // vx::adapter::AdapterDiscoveryListener
  void DiscoveryLogLine(const QString& text, int level) override {
    log_->AppendLogLine(text, level);
  }
  void DiscoveryFailed(const std::string& line) override { link_->ShowDiscoveryFailed(line); }
  void AdaptersListed() override { link_->AdaptersListed(); }
  void NoAdapters() override { link_->NoAdapters(); }
  void AdapterListChanged() override { link_->ShowAdapterList(); }
  void SelectedAdapterGone() override { link_->SelectedAdapterGone(); }
  // vx::adapter::TagLinkListener
  void LinkLogLine(int level, int number, const QString& text) override {
    log_->LogLine(level, number, text);
  }
  void RadioStepTaken(vx::adapter::RadioPrepStep step) override {
    if (step == vx::adapter::RadioPrepStep::Target) settings_->ShowTiltModes();
  }
  void TagsListed(const std::vector<std::string>& names) override { link_->TagsListed(names); }
  void ConnectionStarting() override { link_->ClearTagName(); }
  void ConnectionRefused() override { link_->ClearTagName(); }
  void TagConnected() override;
  void DiscoveryFailed(vx::adapter::Keyword) override { ShowConnectionLost(); }
  void TagNotConnected() override { ShowConnectionLost(); }
  void TagDisconnected() override;
  void SessionEnded() override;
  // vx::jobs::TagAnswerListener
  void TagAnswered(const vx::tag::TagAnswer& answer, std::span<const uint8_t> frame) override;
  // vx::jobs::FirmwareUpdateListener
  void ImageLoaded(const vx::dfu::FirmwareImage& image, bool eraser) override {
    firmware_->ShowImage(image, eraser);
  }
  void ImageCleared() override { firmware_->ClearImage(); }
  void UpdateJobChanged() override { firmware_->ShowJob(); }
  void UpdateProgressed() override { firmware_->ShowProgress(); }
  void LeavingApplication() override { settings_->ShowTiltModes(); }
  // vx::jobs::ProductionCheckListener
  void CheckChanged() override { check_->Show(); }
  void RegistrationWaiting(const std::string& text) override { check_->ShowWait(text); }
  void RegistrationWarning(const std::string& text) override { check_->Warn(text); }
  // vx::jobs::EngineListener: what the engine's intents did, drawn.
  void SessionChanged(const vx::jobs::SessionChange& change) override {
    link_->ShowSessionChange(change);
  }
  void TagForgotten() override { link_->ShowTagForgotten(); }
  void TagConnecting() override;
  void TagReleasing() override { link_->ShowTagReleasing(); }
  void SettingsReadAsked() override { settings_->ShowReadAsked(); }
  void SoleAdapterTaken() override { link_->ShowSoleAdapterTaken(); }

  // --- the engine's state
  // Every view's buttons from `state` (the engine's, whenever it changes; a test's, to see
  // what a state draws).
  void DrawState(const vx::jobs::EngineState& state);

 signals:
  // The window closed for good (main() ends the event loop with it).
  void Closed();

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  // Closing the window ends a running update or recovery: the user is asked first. With a
  // session open the window hides at once and the session closes on its timers (its tag's
  // disconnect, the half second, the radio off); the window closes for good once the session's
  // worker has ended (or, should it hang, CloseWaitTimer runs out), so the main thread never
  // waits for the worker's last commands.
  void closeEvent(QCloseEvent* event) override;

 private:
  // The first show: the driver libraries, the device monitor, the settings file, the window's
  // place, the executor.
  void FormShow();
  // Tear-down, once: the session closed, the workers stopped, the settings file written.
  void FormDestroy();
  void LoadSettings();
  void SaveSettings();
  void RestoreGeometry();
  void ApplyRunMode(const QStringList& args);
  void StopWorkers();
  // The closing window's session has ended (or its wait ran out): the window closes for good.
  void FinishClosing();
  void CloseForGood();
  // A connection's end: the connect button says "Подключиться".
  void ShowConnectionLost();
  // Each press of a button, list or shortcut of the window has the engine look at its state.
  void WatchPresses();

  vx::Clock& clock_;
  vx::Dialogs* dialogs_;
  vx::UserNames* userNames_;
  std::function<QDateTime()> localTime_;
  QString workingFolder_;
  std::string programFolder_;
  // Folder of VXOrialConf.ini: the program's folder, or the user's configuration folder when
  // the program cannot write beside itself (vx::SettingsFolderFor).
  std::string settingsFolder_;
  bool watchDevices_;
  bool destroyed_ = false;
  // The user's close is under way (the window hidden, the session closing), or done.
  bool closing_ = false;
  bool closedForGood_ = false;
  std::unique_ptr<vx::DriverBackends> drivers_;
  std::unique_ptr<vx::WorkerHost> workers_;
  std::unique_ptr<vx::jobs::Engine> engine_;
  std::unique_ptr<vx::DeviceChangeMonitor> deviceMonitor_;
  std::unique_ptr<vx::EventLog> log_;
  std::unique_ptr<vx::EventLogMenu> logMenu_;
  // --capture FILE: started with the first show, before the first discovery pass.
  QString captureAtStart_;
  bool captureArgumentMissing_ = false;
  std::unique_ptr<vx::app::ViewContext> context_;
  std::unique_ptr<vx::app::PageTabs> pages_;
  std::unique_ptr<vx::app::CheckView> check_;
  std::unique_ptr<vx::app::FirmwareView> firmware_;
  std::unique_ptr<vx::app::LiveValuesView> live_;
  std::unique_ptr<vx::app::SettingsView> settings_;
  std::unique_ptr<vx::app::PresetsView> presets_;
  std::unique_ptr<vx::app::LinkView> link_;

 public:
  // Form timers with the intervals and start states of the window design (after the clock).
  vx::FormTimer FindDevTimer;
  // The longest the window's close waits for its session's worker to end.
  vx::FormTimer CloseWaitTimer;
};
