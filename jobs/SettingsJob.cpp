#include "jobs/SettingsJob.h"

#include "adapter/TagLink.h"
#include "base/LogLevel.h"
#include "base/Text.h"
#include "jobs/SettingsArchive.h"
#include "jobs/TagRequests.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

using namespace vx::tag;

SettingsJob::SettingsJob(adapter::TagLink& link, std::function<QString()> confFolder,
                         std::function<QDateTime()> now)
    : link_(link), confFolder_(std::move(confFolder)), now_(std::move(now)) {}

bool SettingsJob::Read() {
  zeroAngleOffered_ = false;
  if (!SendTagRequest(link_, CmdReadSettings)) return false;
  state_ = SettingsJobState::Reading;
  return true;
}

SettingsWrite SettingsJob::Plan(const SettingsForm& form, uint16_t firmware) {
  zeroAngleOffered_ = false;
  SettingsWrite write;
  write.form = form;
  write.failed = CheckSettingsForm(form, firmware);
  if (write.failed.empty()) {
    const BuiltRecord built = BuildSettingsRecord(form, firmware);
    if (!built.error.empty())
      write.failed.push_back(built.error);
    else
      write.record = built.settings;
  }
  for (const std::string& message : write.failed) link_.Log(LogError, "%s", message.c_str());
  if (write.failed.empty()) write.batteryFactor = BatteryFactor(form.tiltMode);
  return write;
}

bool SettingsJob::Send(const SettingsWrite& write, int32_t adapterFirmware) {
  if (!write.Allowed()) return false;
  const auto block = SettingsWriteBlock(EncodeSettings(write.record), adapterFirmware);
  link_.ResetNoStringCount();
  if (!link_.SessionOpen()) {
    link_.Log(LogError, "Нет открытых устройств");
    link_.Poller().Stop();
    return false;
  }
  link_.QueueBinary(block.data(), static_cast<uint32_t>(block.size()));
  sent_ = write.form;
  state_ = SettingsJobState::Writing;
  link_.Log(LogInfo, "Настройка отправлена в устройство");
  link_.Poller().Await(adapter::Awaited::TagAnswer);
  return true;
}

void SettingsJob::Decline() {
  link_.Log(LogError, "Настройки не установлены");
}

void SettingsJob::SettingsAnswered() {
  if (state_ == SettingsJobState::Reading) state_ = SettingsJobState::Idle;
}

EchoResult SettingsJob::Echoed(const TagSettings& echoed, std::span<const uint8_t> frame,
                               uint16_t firmware, const SettingsForm& shown) {
  const SettingsForm& written = sent_ ? *sent_ : shown;
  const bool confirmed = WriteConfirmed(written, echoed, firmware);
  state_ = SettingsJobState::Idle;
  zeroAngleOffered_ = confirmed && IsMeasuringMode(written.tiltMode);
  if (!confirmed) {
    link_.Log(LogError, "Настройки НЕ записаны в устройство");
    return EchoResult::Refused;
  }
  link_.Log(LogSuccess, "Настройки записаны в устройство");
  KeepSettingsAnswer(confFolder_(), ToUtf8(FromCp1251(link_.TagName())), now_(), frame);
  return EchoResult::Confirmed;
}

void SettingsJob::TagGone() {
  state_ = SettingsJobState::Idle;
  zeroAngleOffered_ = false;
  sent_.reset();
}

}  // namespace vx::jobs
