// The DFU session's link to the bootloader: the program's adapter link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adapter/AnswerPoller.h"
#include "adapter/TagLink.h"
#include "dfu/DfuSession.h"

namespace vx::dfu {

class DfuOverLink final : public DfuLink {
 public:
  explicit DfuOverLink(adapter::TagLink& link) : link_(link) {}

  bool AdapterOpen() override { return link_.SessionOpen(); }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    link_.QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  }
  void Log(int level, const std::string& text) override { link_.Log(level, "%s", text.c_str()); }
  void AwaitResponse() override { link_.Poller().Await(adapter::Awaited::DfuResponse); }
  void AwaitReceipt() override { link_.Poller().Await(adapter::Awaited::DfuReceipt); }
  void StopPolling() override { link_.Poller().Stop(); }
  void ResetNoNotifCount() override { link_.ResetNoNotificationCount(); }
  void SetQuietAnswers(bool on) override { link_.SetQuiet(on); }

 private:
  adapter::TagLink& link_;
};

}  // namespace vx::dfu
