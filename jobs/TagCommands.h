// The commands a user sends to a tag (settings read and write, live values, the zero angle, the
// chart of the live values), and the one rule that says when each can run: with an adapter
// session open and a tag connected in its own firmware (not while an update or a recovery has
// the link), and, for the tilt sensor's commands, a firmware that has live values (or one not
// known yet). The window enables each such control only while its command can run.
#pragma once

#include "tag/TagFeatures.h"

namespace vx::jobs {

enum class TagCommand { ReadSettings, WriteSettings, LiveValues, ZeroAngle, LiveChart };

struct CommandSituation {
  bool sessionOpen = false;
  bool tagConnected = false;
  bool bootloaderWork = false;  // an update or a recovery runs
  TagFeatures tag;              // of the connected tag (not known until its version came)
};

bool CommandCanRun(TagCommand command, const CommandSituation& situation);

}  // namespace vx::jobs
