// What the DFU session needs from the window: each call is a line or two of the form's state.
#pragma once

#include "adapter/AnswerPoller.h"
#include "app/MainForm.h"
#include "dfu/DfuSession.h"

class FormDfuLink : public vx::dfu::DfuLink {
 public:
  explicit FormDfuLink(TMainForm& form) : f_(form) {}

  bool AdapterOpen() override { return f_.ActiveReadThread != nullptr; }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    f_.QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  }
  void Log(int level, const std::string& text) override {
    f_.LogMessage(level, f_.ConnectedTagNumber, "%s", text.c_str());
  }
  void Pause(uint32_t ms) override { f_.Pause(ms); }
  void AwaitResponse() override { f_.AnswerPoll().Await(vx::adapter::Awaited::DfuResponse); }
  void AwaitReceipt() override { f_.AnswerPoll().Await(vx::adapter::Awaited::DfuReceipt); }
  void StopPolling() override { f_.AnswerPoll().Stop(); }
  void ResetNoNotifCount() override { f_.NoNotifCount = 0; }
  void SetQuietAnswers(bool on) override { f_.QuietAnswers = on; }
  void StartWorkTimer() override { f_.DfuWorkTimer.SetEnabled(true); }
  void Activated() override { f_.btnStartBootClick(nullptr); }
  void Failed(uint8_t, uint8_t) override { f_.BootloaderFailed(); }

 private:
  TMainForm& f_;
};
