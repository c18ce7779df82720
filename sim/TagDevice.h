// One tag as hardware: its running firmware (a DadiTag, "DADI<n>") and its bootloader (a
// BootloaderTag, "DfuTarg") on the same chip, of which the radio hears whichever is up.
//
//   running firmware --0xFE--> bootloader (after rebootMs) --firmware image activated--> running
//   firmware of the image's version (after rebootMs; its settings record kept)
//   bootloader --eraser activated--> bootloader again, erased: no application, record and zero
//   angle gone; only a firmware image brings the running firmware back
//   bootloader --reset, DFU time-out, power cycle--> the application it holds, if any
//
// The DadiTag follows its bootloader (DadiTag::LinkBootloader); this class makes the pair and
// answers questions about the whole. It is a handle: copies share the two tags, which live as
// long as anybody (the adapter) holds them. Thread-safe like the two tags.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sim/BootloaderTag.h"
#include "sim/DadiTag.h"
#include "sim/VirtualAdapter.h"

namespace vxsim {

// Which of a tag's two faces advertises.
enum class TagFace {
  None,        // rebooting, or out of range
  Dadi,        // its firmware runs: "DADI<n>"
  Bootloader,  // its bootloader runs: "DfuTarg"
};

class TagDevice {
 public:
  // A tag running `firmware` over the bootloader `bootloader`; with
  // bootloader.applicationValid false the tag is erased and sits in its bootloader. The
  // bootloader's own application bytes are what a reset starts (empty: the firmware as
  // configured).
  explicit TagDevice(DadiTagConfig firmware, BootloaderConfig bootloader = {});

  // The tag put behind the adapter as DADI<number> (by a scenario, or AddTo); nothing when the
  // adapter has no such DadiTag or it has no bootloader linked.
  static std::optional<TagDevice> Find(const VirtualAdapter& adapter, uint32_t number);

  const std::shared_ptr<DadiTag>& Dadi() const { return dadi_; }
  const std::shared_ptr<BootloaderTag>& Bootloader() const { return loader_; }
  uint32_t Number() const;
  // Adds both faces to the adapter.
  void AddTo(VirtualAdapter& adapter) const;

  TagFace Face(uint32_t now) const;
  // The firmware text the running firmware reports: the configured one, or the version of the
  // firmware image an update installed.
  std::string Firmware() const;
  // No application: the tag can only sit in its bootloader until a firmware image is flashed.
  bool Erased() const;
  // Both faces enter or leave range (the hardware is carried away or back).
  void SetInRange(bool inRange) const;
  // Battery out and in: the bootloader starts the application if it holds one; the record goes
  // unless keepSettings (DadiTag::PowerCycle).
  void PowerCycle() const;

 private:
  TagDevice(std::shared_ptr<DadiTag> dadi, std::shared_ptr<BootloaderTag> loader)
      : dadi_(std::move(dadi)), loader_(std::move(loader)) {}

  std::shared_ptr<DadiTag> dadi_;
  std::shared_ptr<BootloaderTag> loader_;
};

}  // namespace vxsim
