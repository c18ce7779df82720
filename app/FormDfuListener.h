// What the DFU session tells the window: its work timer, the end of the activate step, a refusal.
#pragma once

#include "MainForm.h"
#include "dfu/DfuSession.h"

class FormDfuListener : public vx::dfu::DfuListener {
 public:
  explicit FormDfuListener(TMainForm& form) : f_(form) {}

  void StartWorkTimer() override { f_.DfuWorkTimer.SetEnabled(true); }
  void Activated() override { f_.btnStartBootClick(nullptr); }
  void Failed(uint8_t, uint8_t) override { f_.BootloaderFailed(); }

 private:
  TMainForm& f_;
};
