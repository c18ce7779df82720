#include "TagFrame.h"

#include <algorithm>
#include <cstring>

#include "Crc8Maxim.h"

namespace vx::tag {

namespace {

constexpr char kPrefix[] = "BLE_STR_SEND:";

}  // namespace

uint8_t FrameChecksum(const uint8_t* data, size_t count) { return Crc8Maxim(data, count); }

std::array<uint8_t, kShortRequestBlockSize> ShortRequestBlock(uint8_t code) {
  std::array<uint8_t, kShortRequestBlockSize> block{};
  std::memcpy(block.data(), kPrefix, kPrefixSize);
  uint8_t* frame = block.data() + kPrefixSize;
  frame[0] = 9;
  frame[7] = code;
  frame[9] = FrameChecksum(frame, 9);
  return block;  // byte 10 of the frame stays zero
}

std::array<uint8_t, kSettingsWriteBlockSize> SettingsWriteBlock(
    const std::array<uint8_t, kSettingsRecordSize>& record, int32_t adapterFirmwareNumber) {
  std::array<uint8_t, kSettingsWriteBlockSize> block{};
  std::memcpy(block.data(), kPrefix, kPrefixSize);
  uint8_t* frame = block.data() + kPrefixSize;
  constexpr uint16_t kLength = kHeaderSize + kSettingsRecordSize;  // 67
  // Old adapters take the length as one more than the checksummed bytes of a long frame.
  const bool oldAdapter = adapterFirmwareNumber <= 404 && kPrefixSize + kLength + 1 > 64;
  // 13 + 67 + 1 is 81, above 64, so the adapter's number alone decides: 404 gets 68, 405 gets 67.
  // The field is set before the checksum, which covers it.
  const uint16_t field = oldAdapter ? kLength + 1 : kLength;
  frame[0] = static_cast<uint8_t>(field & 0xFF);
  frame[1] = static_cast<uint8_t>(field >> 8);
  frame[7] = CmdWriteSettings;
  std::memcpy(frame + kHeaderSize, record.data(), kSettingsRecordSize);
  frame[kLength] = FrameChecksum(frame, kLength);
  return block;
}

bool ValidateAnswer(const uint8_t* data, uint8_t count, AnswerFrame& frame) {
  frame.bytes.fill(0);
  // A count of at most 255 cannot overrun the buffer. With no data the length reads 0 and the
  // check against count fails.
  if (data && count) std::memcpy(frame.bytes.data(), data, count);
  frame.length = static_cast<uint16_t>(frame.bytes[0] | (frame.bytes[1] << 8));
  frame.code = frame.bytes[7];
  // The checksum byte must be one of the bytes received: past them the buffer reads zero, and
  // a cut frame would pass whenever its checksum happened to be zero.
  if (frame.length >= kWorkBufferSize || frame.length >= count) return false;
  return FrameChecksum(frame.bytes.data(), frame.length) == frame.bytes[frame.length];
}

std::vector<uint8_t> AnswerFrameBytes(uint8_t code, const std::vector<uint8_t>& payload) {
  // The length leaves out the checksum byte: a 59-byte payload gives 67 in a 68-byte frame.
  // Payloads above 246 bytes make frames ValidateAnswer cannot accept.
  const size_t length = kHeaderSize + payload.size();
  std::vector<uint8_t> frame(length + 1, 0);
  frame[0] = static_cast<uint8_t>(length & 0xFF);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[7] = code;
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  frame[length] = FrameChecksum(frame.data(), length);
  return frame;
}

}  // namespace vx::tag
