// One value that says where the engine is: the link's life and the adapter it runs on, the
// connected tag, each job's state and progress, and what each of the user's intents may do right
// now. A front end draws it whole (a button is enabled exactly while its intent is allowed) and
// decides nothing from what it drew before. `allows` is computed from the rest by AllowsFor
// alone, so a table of states is all it takes to pin every rule down.
#pragma once

#include <cstdint>
#include <string>

#include "adapter/TagLink.h"
#include "dfu/DfuSession.h"
#include "jobs/FirmwareUpdateJob.h"
#include "jobs/RunMode.h"
#include "jobs/SettingsJob.h"
#include "tag/TagFeatures.h"

namespace vx::jobs {

// The production check of the connected tag.
enum class CheckProgress : int {
  NotRunning,  // no tag under check
  Running,     // a tag is connected and its check goes on
  Passed,      // every indicator green
  Failed,      // ended without passing
};

// What the user may do now, one flag per intent. The session button opens or closes, the
// connect button connects or lets go, the live values' button starts or stops, the update's
// and the recovery's buttons start one or end the one that runs.
struct Allows {
  bool openSession = false;
  bool closeSession = false;
  bool connectTag = false;
  bool disconnectTag = false;
  bool readSettings = false;
  bool writeSettings = false;
  bool startLiveValues = false;
  bool stopLiveValues = false;
  bool zeroAngle = false;
  bool liveChart = false;
  bool presetZeroAngle = false;  // the zero angle from the presets page
  bool readFirmwareFile = false;
  bool startUpdate = false;
  bool endUpdate = false;
  bool startRecovery = false;
  bool endRecovery = false;

  bool operator==(const Allows&) const = default;
};

struct LinkInfo {
  adapter::LinkState life = adapter::LinkState::Closed;
  // The adapter in use (or to be opened): selected by discovery, or already unplugged while its
  // worker ends.
  bool adapterSelected = false;
  bool adapterGone = false;
  int32_t adapterSerial = 0;
  // The radio module's version of the adapter identified last (0: not read yet).
  uint16_t adapterModule = 0;
  // The scan (or the user's typing) has listed at least one tag in this session.
  bool tagsListed = false;

  bool operator==(const LinkInfo&) const = default;
};

struct TagInfo {
  std::string name;  // 8-bit, as the tag advertises it; empty with none connected
  int number = 0;
  std::string firmwareText;  // empty until the tag answered
  std::string loaderText;
  uint16_t firmware = 0;  // 0: not known
  // The connected device is a bootloader (an update or a recovery has the link).
  bool bootloader = false;
  TagFeatures features;

  bool operator==(const TagInfo&) const = default;
};

struct JobsInfo {
  SettingsJobState settings = SettingsJobState::Idle;
  bool liveValues = false;  // the live values' display runs
  dfu::BootloaderJob bootloaderJob = dfu::BootloaderJob::None;
  FirmwareUpdateState update = FirmwareUpdateState::Idle;
  dfu::DfuStage stage = dfu::DfuStage::Idle;
  int percent = 0;
  UpdateWait wait;
  // The connected tag's bootloader version came, and nothing has withdrawn the offer of an
  // update since (live values, an update's end, another connection, the tag or session gone).
  bool updateOffered = false;
  CheckProgress check = CheckProgress::NotRunning;
  // The settings job offers the zero angle after a confirmed write in a measuring mode.
  bool zeroAngleOffered = false;

  bool operator==(const JobsInfo&) const = default;
};

struct EngineState {
  TRunMode runMode = RunModeConfig;
  LinkInfo link;
  TagInfo tag;
  JobsInfo jobs;
  Allows allows;  // AllowsFor(the rest)

  bool operator==(const EngineState&) const = default;
};

// What each intent allows in `state` (its own `allows` is not read).
Allows AllowsFor(const EngineState& state);

}  // namespace vx::jobs
