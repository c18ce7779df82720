// The main window: owner of the adapter list, the I/O worker pointer, every form timer and all
// program state. Handlers keep the names of the window design; their implementations are
// split by concern over the subsystem folders.
#pragma once

#include <QDateTime>
#include <QPoint>
#include <QStringList>
#include <QWidget>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "CheckView.h"
#include "Clock.h"
#include "Controls.h"
#include "EventLog.h"
#include "FirmwareView.h"
#include "FormViews.h"
#include "LiveValuesView.h"
#include "PageTabs.h"
#include "PresetsView.h"
#include "SettingsView.h"
#include "Platform.h"
#include "ProgramVersion.h"
#include "adapter/AdapterDiscovery.h"
#include "adapter/TagLink.h"
#include "jobs/Engine.h"
#include "tag/TagFeatures.h"
#include "usb/WorkerOwners.h"

class QLabel;
class QProgressBar;

namespace Ui {
class MainForm;
}

namespace vx {
class DriverBackends;
class LibraryLoader;
class WorkerHost;
class DeviceChangeMonitor;
}  // namespace vx

namespace vx::dfu {
class DfuSession;
class DfuLink;
enum class ImageLoad : int;
}  // namespace vx::dfu
namespace vx::check {
class HttpClient;
}  // namespace vx::check

namespace vx::tag {
struct SettingsForm;
struct TagAnswer;
struct LiveValues;
}  // namespace vx::tag

class TDevEntry;
class TReadVersion;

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
                  public vx::jobs::EngineDriver {
  Q_OBJECT

 public:
  static inline const QString ProgramVersion = QStringLiteral(VX_PROGRAM_VERSION);
  static constexpr const char* SettingsFileName = "VXOrialConf.ini";

  // args: the command-line arguments without the program name.
  explicit TMainForm(const QStringList& args, FormSeams seams = {}, QWidget* parent = nullptr);
  ~TMainForm() override;

  Ui::MainForm* ui;

  // --- start-up, life cycle, settings file
  void FormShow();
  void FormDestroy();
  void LoadSettings();
  void SaveSettings();
  std::string SettingsPath() const { return SettingsFolder + SettingsFileName; }
  void FindDevTimerTimer();
  // Device-change notification; only code 7 (the set of device nodes changed) counts.
  void WMDeviceChange(int eventCode);
  void WMDropFiles(const QStringList& paths);

  // --- event log
  void LogMessage(int level, int number, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  void LogLine(int level, int number, const QString& text) { log_->LogLine(level, number, text); }
  void AppendLogLine(const QString& text, int level) { log_->AppendLogLine(text, level); }

  // --- control groups
  // True when the control needs nothing of the tag's firmware, the firmware is not known yet, or
  // it offers what the control shows.
  bool TagAllows(const QWidget* control) const;
  void DisableCntrl(QWidget* container);
  void EnableCntrl(QWidget* container);
  void EnableCntrlIgnoreTag(QWidget* container);

  // --- adapter discovery (the pass itself runs on its own thread) and what it reports
  vx::adapter::AdapterDiscovery& Adapters() { return engine_->Adapters(); }
  void StartDiscovery() { engine_->Adapters().Start(); }
  void DiscoveryLogLine(const QString& text, int level) override { AppendLogLine(text, level); }
  void AdapterModuleFirmwareRead(uint16_t bleNumber) override;
  void DiscoveryFailed(const std::string& line) override;
  void AdaptersListed() override;
  void NoAdapters() override;
  void AdapterListChanged() override { ShowAdapterList(); }
  void SelectedAdapterGone() override;
  // Refills lbDevices from the adapter list (row i is its adapter i) and marks the selected one.
  void ShowAdapterList();
  // No adapter selected and exactly one present: that one is used, as discovery would choose.
  void UseSoleAdapter();
  void ClearTagPanel();
  void lbDevicesClick();

  // --- the adapter session (the link) and what it reports
  vx::jobs::Engine& Engine() { return *engine_; }
  vx::adapter::TagLink& Link() { return engine_->Link(); }
  vx::jobs::SettingsJob& SettingsWork() { return engine_->Settings(); }
  // The run mode (the engine's), and what the link scans for and how long it waits for answers.
  TRunMode RunMode() const { return engine_->RunMode(); }
  void SetRunMode(TRunMode mode) { engine_->SetRunMode(mode); }
  void btnOpenClick(QObject* sender);
  void LinkLogLine(int level, int number, const QString& text) override;
  void RadioStepTaken(vx::adapter::RadioPrepStep step) override;
  void TagsListed(const std::vector<std::string>& names) override;
  void ConnectionStarting() override;
  void ConnectionRefused() override;
  void TagConnected() override;
  void DiscoveryFailed(vx::adapter::Keyword keyword) override;
  void TagNotConnected() override;
  void TagDisconnected() override;
  void SessionEnded() override;

  // --- requests to the connected tag
  // A request without payload (tag command code): queued with the shared steps; false when
  // no adapter session is open.
  bool SendTagRequest(uint8_t code);

  // --- settings archive files
  QString ArchiveFolder() const;

  // --- the firmware update and the erased tag's recovery (the engine's update job)
  vx::jobs::FirmwareUpdateJob& Update() { return engine_->Update(); }
  vx::dfu::DfuSession& Dfu() { return engine_->Dfu(); }
  // A firmware update or an erased-tag recovery is under way.
  bool BootloaderWorkRuns() const { return engine_->BootloaderWorkRuns(); }
  void ImageLoaded(const vx::dfu::FirmwareImage& image) override;
  void UpdateJobChanged() override;
  void UpdateProgressed() override;
  void LeavingApplication() override;
  // The engine presses the session button (EngineDriver).
  void ToggleSession() override;
  void ReopenSession() override;
  void ReadSettings() override;
  void ToggleConnection() override { btnConnectClick(nullptr); }
  void UpdateEnded() override;

  // --- tag discovery
  // Redraws lbLabels from the link's list (row i is Tags()[i]).
  void ShowTags();
  void AddButtonClick();

  // --- tag connection
  static inline const QString kConnectCaption = QStringLiteral("Подключиться");
  static inline const QString kDisconnectCaption = QStringLiteral("Отключить метку");
  void btnConnectClick(QObject* sender);
  // Before a new connection: timers off, the versions, voltage and live values cleared, the
  // firmware unknown again, the answer counters reset.
  void ForgetTag() override;
  void ResetCheckIndicators();
  // The version captions from what the tag said.
  void ShowVersions();

  // --- tag answers: a frame from the tag goes to the engine, which decodes it and reports it
  // (TagAnswered); a settings file dropped on the window is decoded here.
  virtual void HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile);
  void TagAnswered(const vx::tag::TagAnswer& answer, std::span<const uint8_t> frame) override;

  // --- the production check (the engine's check job) and the registration on the server
  // One attempt to record the start or the passed end of a check on the production server.
  bool RegisterOnServer(bool secondAttempt, bool startOfCheck) override;
  void CheckChanged() override;
  // The production check of the connected tag.
  const vx::check::CheckSequence& Check() const { return engine_->Check(); }

  vx::Clock& clock() { return clock_; }
  vx::Dialogs& dialogs() { return *dialogs_; }
  vx::DriverBackends& Drivers() { return *drivers_; }
  vx::WorkerHost& Workers() { return *workers_; }
  vx::EventLog& Log() { return *log_; }

  // --- the views
  vx::app::PageTabs& Pages() { return *pages_; }
  vx::app::CheckView& CheckView() { return *check_; }
  vx::app::FirmwareView& FirmwareView() { return *firmware_; }
  vx::app::LiveValuesView& LiveValuesView() { return *live_; }
  vx::app::SettingsView& SettingsView() { return *settings_; }
  vx::app::PresetsView& PresetsView() { return *presets_; }

  // --- program state (names as used throughout the program)
  std::string ProgramFolder;
  // Folder of VXOrialConf.ini: ProgramFolder, or the user's configuration folder when the
  // program cannot write beside itself (vx::SettingsFolderFor).
  std::string SettingsFolder;
  QString WindowPlacement;

  // What the connected tag said of itself; what its firmware offers (nothing counts as there
  // while it is unknown).
  vx::tag::TagVersions& Versions() { return engine_->Versions(); }
  vx::TagFeatures Features() const { return engine_->Versions().Features(); }

 private:
  vx::Clock& clock_;
  vx::Dialogs* dialogs_;
  vx::UserNames* userNames_;
  std::unique_ptr<vx::DriverBackends> drivers_;
  std::unique_ptr<vx::WorkerHost> workers_;
  std::unique_ptr<vx::jobs::Engine> engine_;
  std::unique_ptr<vx::DeviceChangeMonitor> deviceMonitor_;
  bool watchDevices_;
  std::unique_ptr<vx::EventLog> log_;
  std::unique_ptr<vx::app::ViewContext> context_;
  std::unique_ptr<vx::app::PageTabs> pages_;
  std::unique_ptr<vx::app::CheckView> check_;
  std::unique_ptr<vx::app::FirmwareView> firmware_;
  std::unique_ptr<vx::app::LiveValuesView> live_;
  std::unique_ptr<vx::app::SettingsView> settings_;
  std::unique_ptr<vx::app::PresetsView> presets_;
  bool destroyed_ = false;
  std::function<QDateTime()> localTime_;
  QString workingFolder_;

 public:
  // Form timers with the intervals and start states of the window design.
  vx::FormTimer FindDevTimer;

 protected:
  void showEvent(QShowEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void ConnectHandlers();
  void ApplyRunMode(const QStringList& args);
  void RestoreGeometry();
  void AnnounceSelectedAdapter();
  void StopWorkers();

  // A connection's end: the settings buttons off, the connect button says "Подключиться".
  void ShowConnectionLost();
};
