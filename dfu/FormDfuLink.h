// What the DFU session needs from the window: each call is a line or two of the form's state.
#pragma once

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
  uint32_t Now() override { return f_.clock().TickCount(); }
  void PollNotifications() override { f_.PollKind = PollNotification; }
  void ResetPollCount() override { f_.PollCount = 0; }
  void ResetNoNotifCount() override { f_.NoNotifCount = 0; }
  void SetQuietAnswers(bool on) override { f_.QuietAnswers = on; }
  void SetAnswerInterval(uint32_t ms) override { f_.AnswerWaitTmr.SetInterval(ms); }
  void SetAnswerTimer(bool on) override { f_.AnswerWaitTmr.SetEnabled(on); }
  void StartWorkTimer() override { f_.DfuWorkTimer.SetEnabled(true); }
  void Activated() override { f_.btnStartBootClick(nullptr); }
  void Failed(uint8_t, uint8_t) override { f_.BootloaderFailed(); }

 private:
  TMainForm& f_;
};
