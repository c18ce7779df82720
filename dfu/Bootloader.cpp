// Bootloader entry and erased-tag recovery. The update flow itself is not wired yet: until it
// is, neither button leaves its idle caption, so these handlers are only reached by a click.
#include "app/MainForm.h"

void TMainForm::btnStartBootClick(QObject*) {}

void TMainForm::Button17Click(QObject*) {}

void TMainForm::Button2Click(QObject*) {}

void TMainForm::HandleDfuNotification(const uint8_t*, uint8_t) {}
