// Sending a request without payload to the connected tag.
#include "jobs/TagRequests.h"

#include "MainForm.h"

bool TMainForm::SendTagRequest(uint8_t code) {
  return vx::jobs::SendTagRequest(Link(), code);
}
