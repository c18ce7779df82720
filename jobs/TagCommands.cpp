#include "jobs/TagCommands.h"

namespace vx::jobs {

bool CommandCanRun(TagCommand command, const CommandSituation& s) {
  if (!s.sessionOpen || !s.tagConnected || s.bootloaderWork) return false;
  switch (command) {
    case TagCommand::ReadSettings:
    case TagCommand::WriteSettings:
      return true;
    case TagCommand::LiveValues:
    case TagCommand::ZeroAngle:
    case TagCommand::LiveChart:
      return !s.tag.known || s.tag.liveValues;
  }
  return false;
}

}  // namespace vx::jobs
