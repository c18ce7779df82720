#include "dfu/DfuPayloads.h"

#include <algorithm>

namespace vx::dfu {

namespace {

void PutLe(std::vector<uint8_t>& to, uint32_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) to.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

DfuWrite ControlPoint(std::vector<uint8_t> payload) {
  return {DfuCharacteristic::ControlPoint, std::move(payload)};
}

}  // namespace

std::vector<uint8_t> DfuWrite::Block() const {
  return adapter::DfuWriteBlock(target, payload.data(), payload.size());
}

DfuWrite StartDfuWrite() {
  return ControlPoint({OpStartDfu, ImageTypeApplication});
}

DfuWrite ImageSizeWrite(uint32_t appSize) {
  std::vector<uint8_t> payload;
  PutLe(payload, 0, 4);  // softdevice
  PutLe(payload, 0, 4);  // bootloader
  PutLe(payload, appSize, 4);
  return {DfuCharacteristic::Packet, std::move(payload)};
}

DfuWrite InitStartWrite() {
  return ControlPoint({OpInitParams, InitPacketFollows});
}

std::array<uint8_t, kInitPacketSize> InitPacket(uint16_t softdeviceId, uint16_t crc) {
  std::vector<uint8_t> p;
  PutLe(p, 0xFFFF, 2);  // device type
  PutLe(p, 0x0000, 2);  // device revision
  PutLe(p, 0, 4);       // application version
  PutLe(p, 1, 2);       // softdevice entries
  PutLe(p, softdeviceId, 2);
  PutLe(p, crc, 2);
  std::array<uint8_t, kInitPacketSize> packet{};
  std::copy(p.begin(), p.end(), packet.begin());
  return packet;
}

DfuWrite InitPacketWrite(const FirmwareImage& image) {
  const auto packet = InitPacket(image.softdeviceId, image.crc);
  return {DfuCharacteristic::Packet, std::vector<uint8_t>(packet.begin(), packet.end())};
}

DfuWrite InitEndWrite() {
  return ControlPoint({OpInitParams, InitPacketComplete});
}

DfuWrite ReceiptRequestWrite(uint16_t every) {
  std::vector<uint8_t> payload{OpReceiptRequest};
  PutLe(payload, every, 2);
  return ControlPoint(std::move(payload));
}

DfuWrite ReceiveImageWrite() {
  return ControlPoint({OpReceiveImage});
}

DfuWrite ValidateWrite() {
  return ControlPoint({OpValidate});
}

DfuWrite ActivateWrite() {
  return ControlPoint({OpActivate});
}

DfuWrite ResetWrite() {
  return ControlPoint({OpReset});
}

DfuWrite ImageSizeRequestWrite() {
  return ControlPoint({OpImageSizeRequest});
}

DfuWrite PacketWrite(const FirmwareImage& image, uint32_t offset, bool padTo20, uint8_t filler) {
  DfuWrite write{DfuCharacteristic::Packet, {}};
  const size_t available = image.bytes.size();
  if (offset >= available) return write;
  const size_t count = std::min<size_t>(kDfuPacketSize, available - offset);
  write.payload.assign(image.bytes.begin() + offset, image.bytes.begin() + offset + count);
  if (padTo20) write.payload.resize(kDfuPacketSize, filler);
  return write;
}

}  // namespace vx::dfu
