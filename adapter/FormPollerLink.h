// What the answer poller needs from the window: the session's worker, the log and the run mode.
#pragma once

#include "adapter/AnswerPoller.h"

class TMainForm;

class FormPollerLink : public vx::adapter::AnswerPoller::Link {
 public:
  explicit FormPollerLink(TMainForm& form) : f_(form) {}

  bool WorkerOpen() override;
  bool PollPending(const std::string& command) override;
  void SendPoll(const std::string& command) override;
  uint32_t AnswerWaitMs() override;
  void NoWorker() override;
  void GaveUp(vx::adapter::Awaited what) override;

 private:
  TMainForm& f_;
};
