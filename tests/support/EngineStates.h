// The engine's states a user meets, each with what every intent allows in it: one table for the
// rule itself and for the window that draws it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "jobs/EngineState.h"

namespace vx::jobs {

// The intents a state allows, by name (what a failed comparison prints).
inline void PrintTo(const Allows& a, std::ostream* os) {
  const std::pair<const char*, bool> flags[] = {
      {"openSession", a.openSession},
      {"closeSession", a.closeSession},
      {"connectTag", a.connectTag},
      {"disconnectTag", a.disconnectTag},
      {"readSettings", a.readSettings},
      {"writeSettings", a.writeSettings},
      {"startLiveValues", a.startLiveValues},
      {"stopLiveValues", a.stopLiveValues},
      {"zeroAngle", a.zeroAngle},
      {"liveChart", a.liveChart},
      {"presetZeroAngle", a.presetZeroAngle},
      {"readFirmwareFile", a.readFirmwareFile},
      {"startUpdate", a.startUpdate},
      {"endUpdate", a.endUpdate},
      {"startRecovery", a.startRecovery},
      {"endRecovery", a.endRecovery},
  };
  *os << '{';
  const char* comma = "";
  for (const auto& [name, on] : flags) {
    if (!on) continue;
    *os << comma << name;
    comma = ", ";
  }
  *os << '}';
}

}  // namespace vx::jobs

namespace vxtest {

struct EngineStateCase {
  std::string name;
  vx::jobs::EngineState state;  // its `allows` left empty
  vx::jobs::Allows allows;      // what the rule must make of it
};

inline std::vector<EngineStateCase> EngineStateCases() {
  using vx::adapter::LinkState;
  using vx::dfu::BootloaderJob;
  using vx::dfu::DfuStage;
  using vx::jobs::Allows;
  using vx::jobs::CheckProgress;
  using vx::jobs::EngineState;
  using vx::jobs::FirmwareUpdateState;
  using vx::jobs::SettingsJobState;
  using vx::jobs::UpdateWaitFor;

  // A session on adapter 1001 in `life`, in configuration; `firmware` of the tag (0: not known).
  auto at = [](LinkState life, uint16_t firmware = 0) {
    EngineState s;
    s.link.life = life;
    s.link.adapterSelected = true;
    s.link.adapterSerial = 1001;
    s.link.tagsListed = life != LinkState::Closed && life != LinkState::PreparingRadio;
    if (life == LinkState::Connected) {
      s.tag.name = "DADI42";
      s.tag.number = 42;
    }
    s.tag.firmware = firmware;
    s.tag.features = vx::FeaturesOf(firmware);
    return s;
  };
  auto offered = [](EngineState s) {
    s.jobs.updateOffered = true;
    return s;
  };
  auto inMode = [](EngineState s, TRunMode mode) {
    s.runMode = mode;
    return s;
  };
  // An update or a recovery with the session in `life`, in `stage` or waiting for `wait`.
  auto bootloaderWork = [&](BootloaderJob job, LinkState life, DfuStage stage,
                            UpdateWaitFor wait = UpdateWaitFor::Nothing) {
    EngineState s = at(life);
    s.link.tagsListed = false;  // a bootloader is connected without being listed
    s.runMode = job == BootloaderJob::Update ? RunModeFirmwareUpdate : RunModeRecovery;
    s.tag.bootloader = life == LinkState::Connected;
    s.jobs.bootloaderJob = job;
    s.jobs.update = job == BootloaderJob::Update ? FirmwareUpdateState::Updating
                                                 : FirmwareUpdateState::Recovering;
    s.jobs.stage = stage;
    s.jobs.wait.what = wait;
    if (wait == UpdateWaitFor::TagRestart) s.jobs.update = FirmwareUpdateState::WaitingForRestart;
    return s;
  };
  auto checking = [&](LinkState life, CheckProgress progress) {
    EngineState s = inMode(at(life, 209), RunModeCheck);
    s.jobs.check = progress;
    return s;
  };

  EngineState none;  // no adapter at all
  EngineState unplugged = at(LinkState::Closed);
  unplugged.link.adapterGone = true;
  EngineState live = offered(at(LinkState::Connected, 209));
  live.jobs.liveValues = true;
  EngineState writing = at(LinkState::Connected, 209);
  writing.jobs.settings = SettingsJobState::Writing;
  EngineState zeroOffered = at(LinkState::Connected, 209);
  zeroOffered.jobs.zeroAngleOffered = true;
  EngineState reading = at(LinkState::Connected, 209);
  reading.jobs.settings = SettingsJobState::Reading;

  // What a connected tag's firmware may do: everything below the session and the connection.
  const Allows connectedTag{.closeSession = true,
                            .disconnectTag = true,
                            .readSettings = true,
                            .writeSettings = true,
                            .startLiveValues = true,
                            .zeroAngle = true,
                            .liveChart = true,
                            .readFirmwareFile = true};
  Allows connectedOffered = connectedTag;
  connectedOffered.startUpdate = true;
  Allows noTiltSensor = connectedOffered;
  noTiltSensor.startLiveValues = noTiltSensor.zeroAngle = noTiltSensor.liveChart = false;
  Allows connectedZeroOffered = connectedTag;
  connectedZeroOffered.presetZeroAngle = true;
  const Allows updateRuns{.closeSession = true, .endUpdate = true};
  const Allows recoveryRuns{.closeSession = true, .endRecovery = true};

  std::vector<EngineStateCase> cases = {
      {"no adapter", none, {.readFirmwareFile = true}},
      {"closed", at(LinkState::Closed), {.openSession = true, .readFirmwareFile = true}},
      {"closed, its adapter unplugged", unplugged, {.readFirmwareFile = true}},
      {"closing", at(LinkState::Closing), {.readFirmwareFile = true}},
      {"closing, its disconnect sent", at(LinkState::ClosingDisconnectSent),
       {.readFirmwareFile = true}},
      {"open, the radio being readied",
       at(LinkState::PreparingRadio),
       {.closeSession = true, .readFirmwareFile = true, .startRecovery = true}},
      {"scanning, a tag listed",
       at(LinkState::Scanning),
       {.closeSession = true, .connectTag = true, .readFirmwareFile = true, .startRecovery = true}},
      {"connecting",
       at(LinkState::Connecting),
       {.closeSession = true, .connectTag = true, .readFirmwareFile = true}},
      {"connected, its version not known yet", at(LinkState::Connected), connectedTag},
      {"connected, firmware 2.09, its bootloader answered", offered(at(LinkState::Connected, 209)),
       connectedOffered},
      {"connected, firmware 2.00 without live values, its bootloader answered",
       offered(at(LinkState::Connected, 200)), noTiltSensor},
      {"live values running",
       live,
       {.closeSession = true,
        .disconnectTag = true,
        .stopLiveValues = true,
        .liveChart = true,
        .readFirmwareFile = true}},
      {"settings being written", writing, connectedTag},
      {"settings being read", reading, connectedTag},
      {"a write in a measuring mode confirmed", zeroOffered, connectedZeroOffered},
      {"update: the session reopening",
       bootloaderWork(BootloaderJob::Update, LinkState::Closing, DfuStage::Idle,
                      UpdateWaitFor::SessionReopen),
       {.endUpdate = true}},
      {"update: the radio being readied",
       bootloaderWork(BootloaderJob::Update, LinkState::PreparingRadio, DfuStage::Idle,
                      UpdateWaitFor::RadioPreparation),
       updateRuns},
      {"update: scanning for the bootloader",
       bootloaderWork(BootloaderJob::Update, LinkState::Scanning, DfuStage::Idle,
                      UpdateWaitFor::BootloaderScan),
       updateRuns},
      {"update: connecting to the bootloader",
       bootloaderWork(BootloaderJob::Update, LinkState::Connecting, DfuStage::Idle,
                      UpdateWaitFor::BootloaderConnection),
       updateRuns},
      {"update: the exchange about to begin",
       bootloaderWork(BootloaderJob::Update, LinkState::Connected, DfuStage::Idle,
                      UpdateWaitFor::DfuStart),
       updateRuns},
      {"update: the erased tag restarting",
       bootloaderWork(BootloaderJob::Update, LinkState::Scanning, DfuStage::Finished,
                      UpdateWaitFor::TagRestart),
       updateRuns},
      {"recovery: scanning for the erased tag",
       bootloaderWork(BootloaderJob::Recovery, LinkState::Scanning, DfuStage::Idle,
                      UpdateWaitFor::BootloaderScan),
       recoveryRuns},
      {"recovery: the image going",
       bootloaderWork(BootloaderJob::Recovery, LinkState::Connected, DfuStage::Transferring),
       recoveryRuns},
      {"production check: scanning",
       checking(LinkState::Scanning, CheckProgress::NotRunning),
       {.closeSession = true, .connectTag = true, .readFirmwareFile = true}},
  };
  for (DfuStage stage : {DfuStage::Starting, DfuStage::Initialising, DfuStage::Preparing,
                         DfuStage::Transferring, DfuStage::Validating, DfuStage::Activating})
    cases.push_back({"update: stage " + vx::dfu::StageName(stage, false),
                     bootloaderWork(BootloaderJob::Update, LinkState::Connected, stage),
                     updateRuns});
  for (const auto& [name, progress] :
       {std::pair{"running", CheckProgress::Running}, std::pair{"passed", CheckProgress::Passed},
        std::pair{"failed", CheckProgress::Failed}})
    cases.push_back({std::string("production check ") + name,
                     checking(LinkState::Connected, progress),
                     {.closeSession = true, .disconnectTag = true, .readFirmwareFile = true}});
  // The bootloader answered in the production check: the firmware page is not the operator's.
  cases.push_back({"production check, its bootloader answered",
                   offered(checking(LinkState::Connected, CheckProgress::Running)),
                   {.closeSession = true, .disconnectTag = true, .readFirmwareFile = true}});
  return cases;
}

}  // namespace vxtest
