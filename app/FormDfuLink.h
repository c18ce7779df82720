// What the DFU session needs from the window: each call is a line or two of the form's state.
#pragma once

#include "MainForm.h"
#include "adapter/AnswerPoller.h"
#include "dfu/DfuSession.h"

// Carries the DFU session's calls into the window. The session sees only the DfuLink interface,
// and each call is forwarded at once to the form's adapter link, its answer poller, the work timer
// or a handler of the form. It holds nothing but a reference to the form, which must therefore
// outlive it.
class FormDfuLink : public vx::dfu::DfuLink {
 public:
  explicit FormDfuLink(TMainForm& form) : f_(form) {}

  bool AdapterOpen() override { return f_.Link().SessionOpen(); }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    f_.Link().QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  }
  void Log(int level, const std::string& text) override {
    // Passed through "%s" because LogMessage takes a printf format: a percent sign in the text
    // would otherwise be read as a conversion.
    f_.LogMessage(level, f_.Link().TagNumber(), "%s", text.c_str());
  }
  void Pause(uint32_t ms) override { f_.Link().Pause(ms); }
  void AwaitResponse() override { f_.Link().Poller().Await(vx::adapter::Awaited::DfuResponse); }
  void AwaitReceipt() override { f_.Link().Poller().Await(vx::adapter::Awaited::DfuReceipt); }
  void StopPolling() override { f_.Link().Poller().Stop(); }
  void ResetNoNotifCount() override { f_.Link().ResetNoNotificationCount(); }
  void SetQuietAnswers(bool on) override { f_.Link().SetQuiet(on); }
  void StartWorkTimer() override { f_.DfuWorkTimer.SetEnabled(true); }
  void Activated() override { f_.btnStartBootClick(nullptr); }
  void Failed(uint8_t, uint8_t) override { f_.BootloaderFailed(); }

 private:
  TMainForm& f_;
};
