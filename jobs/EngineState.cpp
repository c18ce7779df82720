#include "jobs/EngineState.h"

#include "jobs/TagCommands.h"

namespace vx::jobs {

Allows AllowsFor(const EngineState& s) {
  using adapter::LinkState;
  using dfu::BootloaderJob;
  const LinkState life = s.link.life;
  const bool open = life != LinkState::Closed && life != LinkState::Closing &&
                    life != LinkState::ClosingDisconnectSent;
  const bool connected = life == LinkState::Connected;
  const bool connecting = life == LinkState::Connecting;
  // An update or a recovery has the session: it scans for and connects to the bootloader itself.
  const bool bootloaderMode = s.runMode == RunModeFirmwareUpdate || s.runMode == RunModeRecovery;
  // In the production check the program reads the settings and talks to the tag itself.
  const bool byHand = s.runMode != RunModeCheck;
  const BootloaderJob job = s.jobs.bootloaderJob;
  const bool live = s.jobs.liveValues;

  CommandSituation situation;
  situation.sessionOpen = open;
  situation.tagConnected = connected;
  situation.bootloaderWork = job != BootloaderJob::None;
  situation.tag = s.tag.features;
  auto can = [&situation, byHand](TagCommand command) {
    return byHand && CommandCanRun(command, situation);
  };

  Allows a;
  // A session opens on an adapter that is still there; one that closes can only be waited for.
  a.openSession = life == LinkState::Closed && s.link.adapterSelected && !s.link.adapterGone;
  a.closeSession = open;
  // A press while a connection is on its way asks for it again.
  a.connectTag = open && !bootloaderMode && s.link.tagsListed && !connected;
  a.disconnectTag = open && !bootloaderMode && connected;
  // The live values hold the link: no settings go either way, no zero angle, while they run.
  a.readSettings = can(TagCommand::ReadSettings) && !live;
  a.writeSettings = can(TagCommand::WriteSettings) && !live;
  a.startLiveValues = can(TagCommand::LiveValues) && !live;
  a.stopLiveValues = can(TagCommand::LiveValues) && live;
  a.zeroAngle = can(TagCommand::ZeroAngle) && !live;
  a.liveChart = can(TagCommand::LiveChart);
  // Pressed where the zero angle cannot be written, it says what is missing.
  a.presetZeroAngle = s.jobs.zeroAngleOffered;
  // Another file is read only while neither an update nor a recovery runs.
  a.readFirmwareFile = job == BootloaderJob::None;
  // An update starts from the tag whose bootloader answered (the offer goes with the tag); what
  // runs can always be ended by its own button.
  a.startUpdate =
      s.runMode == RunModeConfig && job == BootloaderJob::None && s.jobs.updateOffered && !live;
  a.endUpdate = job == BootloaderJob::Update;
  // A recovery looks for an erased tag's bootloader: not while a tag is connected or connecting.
  a.startRecovery =
      byHand && !bootloaderMode && job == BootloaderJob::None && open && !connected && !connecting;
  a.endRecovery = job == BootloaderJob::Recovery;
  return a;
}

}  // namespace vx::jobs
