// The binary message between the program and a tag: length (2 bytes, little-endian), five
// reserved bytes, the command code, the payload and a CRC-8/MAXIM checksum at offset `length`.
// Requests travel to the adapter as "BLE_STR_SEND:" + frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vx::tag {

enum CommandCode : uint8_t {
  CmdReadVersion = 0xF8,
  CmdReadSettings = 0xFB,
  CmdWriteSettings = 0xFC,
  CmdStartBootloader = 0xFE,
  CmdReadLoaderVersion = 0x64,
  CmdCheckNfc = 0x65,
  CmdCheckAccStill = 0x66,
  CmdCheckAccMoving = 0x67,
  CmdReadLiveParams = 0x68,
  CmdSetZeroAngle = 0x69,
};

inline constexpr size_t kSettingsRecordSize = 59;
inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kPrefixSize = 13;  // "BLE_STR_SEND:"
inline constexpr size_t kShortRequestBlockSize = 24;
inline constexpr size_t kSettingsWriteBlockSize = 81;
inline constexpr size_t kWorkBufferSize = 255;

// CRC-8/MAXIM (Dallas 1-Wire): reflected polynomial 0x8C, initial 0, no final XOR.
uint8_t FrameChecksum(const uint8_t* data, size_t count);

// The 24-byte block of a request without payload: prefix, length 9, code, one zero payload
// byte, checksum, and a trailing zero.
std::array<uint8_t, kShortRequestBlockSize> ShortRequestBlock(uint8_t code);

// The 81-byte settings write. An adapter of firmware 404 or older gets a length field one
// higher than the bytes the checksum covers (the checksum still sits at frame offset 67).
std::array<uint8_t, kSettingsWriteBlockSize> SettingsWriteBlock(
    const std::array<uint8_t, kSettingsRecordSize>& record, int32_t adapterFirmwareNumber);

// A received answer, copied into a 255-byte work buffer (bytes past the data read as zero).
struct AnswerFrame {
  std::array<uint8_t, kWorkBufferSize> bytes{};
  uint16_t length = 0;  // the frame's length field
  uint8_t code = 0;
};
// True when the checksum byte lies inside the work buffer and matches.
bool ValidateAnswer(const uint8_t* data, uint8_t count, AnswerFrame& frame);

// Builds an answer frame (as a tag sends it) from a code and a payload; for tests and tools.
std::vector<uint8_t> AnswerFrameBytes(uint8_t code, const std::vector<uint8_t>& payload);

}  // namespace vx::tag
