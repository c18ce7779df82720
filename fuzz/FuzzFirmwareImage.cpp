// Fuzz target: a firmware file of any bytes, as the window hands it to ParseFirmwareImage. The
// file is copied into a buffer of exactly its size, so a read past its end shows. A parsed image
// must agree with the file it came from: the header's two texts (at most 49 characters each)
// followed by the image bytes, nothing left over; its size, packet count, CRC and softdevice id
// derived from those bytes; its progress at the start.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dfu/FirmwareImage.h"

using namespace vx::dfu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const auto image = ParseFirmwareImage(file);
  if (!image) return 0;
  const size_t header = 10 + image->version.size() + image->buildDate.size();
  const bool consistent =
      image->loaded && file.size() <= kMaxFileSize && image->size > 0 &&
      image->size == image->bytes.size() && header + image->size == file.size() &&
      image->packetCount == (image->size + kDfuPacketSize - 1) / kDfuPacketSize &&
      image->version.size() <= kMaxTextLength && image->buildDate.size() <= kMaxTextLength &&
      static_cast<size_t>(file[6] | (file[7] << 8)) == image->version.size() &&
      std::memcmp(file.data() + 8, image->version.data(), image->version.size()) == 0 &&
      std::memcmp(file.data() + header, image->bytes.data(), image->size) == 0 &&
      image->crc == FirmwareCrc16(image->bytes) &&
      image->softdeviceId == SoftdeviceIdFor(image->version) && image->sendOffset == 0 &&
      image->packetsSent == 0 && image->lastPercent == 0;
  if (!consistent) __builtin_trap();
  return 0;
}
