// The engine under the window (and whatever else drives the program's jobs): the adapters the
// program knows, the link of the adapter session, the tag's versions and the jobs over the link.
// Whoever drives it listens to discovery, the link and the firmware update; it holds no widget.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "adapter/AdapterDiscovery.h"
#include "adapter/AnswerPoller.h"
#include "adapter/TagLink.h"
#include "check/CheckSequence.h"
#include "dfu/DfuOverLink.h"
#include "dfu/DfuSession.h"
#include "jobs/FirmwareUpdateJob.h"
#include "jobs/RunMode.h"
#include "jobs/SettingsJob.h"
#include "tag/LiveValuesPoll.h"
#include "tag/TagVersions.h"

namespace vx::jobs {

struct EngineListeners {
  adapter::AdapterDiscoveryListener& adapters;
  adapter::TagLinkListener& link;
  FirmwareUpdateListener& update;
};

// The engine hears the link first: what the jobs do with its events (a bootloader's connection
// and notifications go to the update job, a settings write waits no more when the tag goes),
// then whoever drives it hears the same event.
class Engine final : private adapter::TagLinkListener {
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
  check::CheckSequence& Check() { return check_; }
  tag::LiveValuesPoll& Live() { return live_; }
  dfu::DfuSession& Dfu() { return dfu_; }
  const dfu::DfuSession& Dfu() const { return dfu_; }
  // The firmware update and the erased tag's recovery around the DFU session.
  FirmwareUpdateJob& Update() { return update_; }

  TRunMode RunMode() const { return runMode_; }
  // Sets the run mode, and with it what the link scans for (bootloaders while an update or a
  // recovery runs) and how long it waits for an answer (a production check waits for its
  // operator).
  void SetRunMode(TRunMode mode);
  // A firmware update or an erased-tag recovery is under way.
  bool BootloaderWorkRuns() const {
    return runMode_ == RunModeFirmwareUpdate || runMode_ == RunModeRecovery;
  }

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

  adapter::TagLinkListener& driver_;
  // Discovery first: the link's sessions mark their adapter's record under its list's lock.
  adapter::AdapterDiscovery adapters_;
  adapter::TagLink link_;
  SettingsJob settings_;
  tag::TagVersions versions_;
  check::CheckSequence check_;
  tag::LiveValuesPoll live_;
  dfu::DfuOverLink dfuLink_;
  // The update job hears the DFU session; it only keeps a reference to the engine.
  FirmwareUpdateJob update_;
  dfu::DfuSession dfu_;
  TRunMode runMode_ = RunModeConfig;
};

}  // namespace vx::jobs
