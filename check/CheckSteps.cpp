// The production check's requests: each check is a short tag request whose answer is the pass.
// The answers come back through HandleTagAnswer, which starts the next step.
#include "app/MainForm.h"
#include "tag/TagFrame.h"

using namespace vx::tag;

void TMainForm::RequestLoaderVersion() { SendTagRequest(CmdReadLoaderVersion); }

// Tags below firmware 2.00 have no self-checks.
void TMainForm::StartNfcCheck() {
  if (TagFirmwareNumber >= 200) SendTagRequest(CmdCheckNfc);
}

void TMainForm::StartStillCheck() {
  if (TagFirmwareNumber >= 200) SendTagRequest(CmdCheckAccStill);
}

void TMainForm::StartMotionCheck() {
  if (TagFirmwareNumber >= 200) SendTagRequest(CmdCheckAccMoving);
}

// All four checks answered: the tag is registered as checked on the production server and
// disconnected for the next one. Registration comes with the production server client; until
// then a passed check stays on screen with the tag connected.
void TMainForm::CompleteCheck() {}
