// Sending a request without payload to the connected tag; the live-value poll keeps its timer.
#include "jobs/TagRequests.h"

#include "MainForm.h"
#include "tag/TagFrame.h"

bool TMainForm::SendTagRequest(uint8_t code) {
  const bool live = code == vx::tag::CmdReadLiveParams;
  if (!vx::jobs::SendTagRequest(Link(), code)) {
    if (live) CurrentParametersTimer.SetEnabled(false);
    return false;
  }
  if (live) {
    engine_->Live().RequestSent();
    CurrentParametersTimer.SetEnabled(true);
  }
  return true;
}
