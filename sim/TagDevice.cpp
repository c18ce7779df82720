#include "sim/TagDevice.h"

#include <utility>

namespace vxsim {

TagDevice::TagDevice(DadiTagConfig firmware, BootloaderConfig bootloader)
    : dadi_(std::make_shared<DadiTag>(std::move(firmware))) {
  const bool valid = bootloader.applicationValid;
  std::vector<uint8_t> application = bootloader.application;
  loader_ = std::make_shared<BootloaderTag>(std::move(bootloader));
  // A running tag runs its firmware; an erased one advertises its bootloader from the start.
  loader_->SetApplication(valid ? std::optional(std::move(application)) : std::nullopt);
  dadi_->LinkBootloader(loader_);
}

std::optional<TagDevice> TagDevice::Find(const VirtualAdapter& adapter, uint32_t number) {
  for (const auto& tag : adapter.Tags()) {
    auto dadi = std::dynamic_pointer_cast<DadiTag>(tag);
    if (!dadi || dadi->Config().number != number) continue;
    auto loader = dadi->Bootloader();
    if (!loader) return std::nullopt;
    return TagDevice(std::move(dadi), std::move(loader));
  }
  return std::nullopt;
}

uint32_t TagDevice::Number() const {
  return dadi_->Config().number;
}

void TagDevice::AddTo(VirtualAdapter& adapter) const {
  adapter.AddTag(dadi_);
  adapter.AddTag(loader_);
}

TagFace TagDevice::Face(uint32_t now) const {
  if (dadi_->InRange(now)) return TagFace::Dadi;
  if (loader_->InRange(now)) return TagFace::Bootloader;
  return TagFace::None;
}

std::string TagDevice::Firmware() const {
  return dadi_->Config().firmware;
}

bool TagDevice::Erased() const {
  return dadi_->State().erased;
}

void TagDevice::SetInRange(bool inRange) const {
  dadi_->Update([&](DadiTagConfig& c) { c.inRange = inRange; });
  loader_->Update([&](BootloaderConfig& c) { c.inRange = inRange; });
}

void TagDevice::PowerCycle() const {
  dadi_->PowerCycle();
}

}  // namespace vxsim
