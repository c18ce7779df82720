// The writes of Nordic's legacy BLE DFU protocol (service 0x1530, control point 0x1531, packet
// characteristic 0x1532) as the adapter carries them: "BLE_NOTIF_SEND_5424,5425:" (control
// point) or "BLE_NOTIF_SEND_5424,5426:" (packet) followed directly by the payload, so every
// block is 25 bytes plus its payload. Numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "adapter/Commands.h"
#include "dfu/FirmwareImage.h"

namespace vx::dfu {

using adapter::DfuCharacteristic;

inline constexpr size_t kBlockPrefixSize = 25;

// Control point opcodes, and the first byte of the notifications.
enum Opcode : uint8_t {
  OpStartDfu = 0x01,
  OpInitParams = 0x02,
  OpReceiveImage = 0x03,
  OpValidate = 0x04,
  OpActivate = 0x05,
  OpReset = 0x06,
  OpImageSizeRequest = 0x07,  // report received image size: response 10 07 01 <bytes, u32>
  OpReceiptRequest = 0x08,
  OpResponse = 0x10,  // notification: response, request opcode, status
  OpReceipt = 0x11,   // notification: packet receipt, bytes received (u32)
};
enum : uint8_t { ImageTypeApplication = 0x04, InitPacketFollows = 0x00, InitPacketComplete = 0x01 };
enum DfuStatus : uint8_t {
  StatusSuccess = 1,
  StatusInvalidState = 2,
  StatusNotSupported = 3,
  StatusDataSize = 4,
  StatusCrcError = 5,
  StatusOperationFailed = 6,
};

inline constexpr size_t kInitPacketSize = 14;

// One write: where it goes and what it carries.
struct DfuWrite {
  DfuCharacteristic target;
  std::vector<uint8_t> payload;

  std::vector<uint8_t> Block() const;
};

DfuWrite StartDfuWrite();                   // 01 04
DfuWrite ImageSizeWrite(uint32_t appSize);  // 0 (softdevice), 0 (bootloader), appSize
DfuWrite InitStartWrite();                  // 02 00
DfuWrite InitPacketWrite(const FirmwareImage& image);
DfuWrite InitEndWrite();                       // 02 01
DfuWrite ReceiptRequestWrite(uint16_t every);  // 08, every (u16)
DfuWrite ReceiveImageWrite();                  // 03
DfuWrite ValidateWrite();                      // 04
DfuWrite ActivateWrite();                      // 05
DfuWrite ResetWrite();                         // 06
DfuWrite ImageSizeRequestWrite();              // 07

// The init packet: device type 0xFFFF, revision 0, application version 0, one softdevice entry
// with the image's softdevice id, then the image CRC.
std::array<uint8_t, kInitPacketSize> InitPacket(uint16_t softdeviceId, uint16_t crc);

// The packet of image bytes at `offset`: 20 bytes, fewer for the last one of an image whose size
// is not a multiple of 20. The bootloader counts the bytes against the size the transfer
// declared and refuses anything past it, so by default the last packet carries only what is
// left. `padTo20` fills the last packet up to 20 bytes with `filler` instead (the old way,
// which a bootloader refuses with "data size exceeds limit" when the size is not a multiple of
// 20). An offset at or past the end gives an empty payload.
DfuWrite PacketWrite(const FirmwareImage& image, uint32_t offset, bool padTo20 = false,
                     uint8_t filler = 0xFF);

}  // namespace vx::dfu
