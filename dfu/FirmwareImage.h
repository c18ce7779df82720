// Firmware image files as the program reads them (little-endian throughout):
//
//   offset 0      u32  not interpreted (the eraser keeps its file length there, bit 31 set)
//   offset 4      u16  not interpreted
//   offset 6      u16  V, length of the version text
//   offset 8      V    version text, single-byte characters, no terminator ("ZARO-2.0;")
//   offset 8+V    u16  D, length of the build-date text
//   offset 10+V   D    build-date text ("21.03.2018 13:29:09")
//   offset 10+V+D      the application image, passed to the tag unchanged
//
// The image goes to the tag's bootloader in packets of 20 bytes; its CRC and the softdevice id
// travel in the DFU init packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::dfu {

inline constexpr uint32_t kDfuPacketSize = 20;
// The texts are shown from 50-byte fields that keep a terminating zero.
inline constexpr size_t kMaxTextLength = 49;
// The largest flash of the chip family is 1 MB: a bigger file cannot be an image for a tag.
inline constexpr size_t kMaxFileSize = 1024 * 1024;
inline constexpr uint16_t kSoftdeviceZaro2 = 0x0081;

// The one loaded image with its transfer progress.
struct FirmwareImage {
  std::vector<uint8_t> bytes;  // the application image, header removed
  uint32_t size = 0;           // bytes.size()
  uint16_t crc = 0;            // FirmwareCrc16 of bytes
  uint16_t softdeviceId = 0;   // 0x0081 or 0x0000, see SoftdeviceIdFor
  uint32_t packetCount = 0;    // PacketCount(size)
  std::string version;         // single-byte texts as in the file
  std::string buildDate;
  bool loaded = false;

  // Transfer progress (SendOffset, PacketsSent, LastPercent of the update flow).
  uint32_t sendOffset = 0;   // offset of the next packet
  uint32_t packetsSent = 0;  // packets written in this transfer
  int lastPercent = 0;       // last percentage logged
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR), the CRC
// the bootloader checks the received image against. "123456789" gives 0x29B1.
uint16_t FirmwareCrc16(std::span<const uint8_t> bytes);

// 0x0081 when the text contains "ZARO" anywhere and its sixth character (index 5, counted from
// the start of the text) is '2'; otherwise 0x0000.
uint16_t SoftdeviceIdFor(std::string_view version);

// Packets of kDfuPacketSize bytes needed for `size` bytes (the last one may be shorter).
uint32_t PacketCount(uint32_t size);

// The tag's bootloader takes an application image only in whole 32-bit words: it refuses any
// other size at Start DFU, and a tag whose bootloader is 2.00 or older has been through the
// eraser by then. So the loaders refuse such an image before anything goes to the tag; the
// packet count above stays that of the bytes (5441 bytes are 273 packets).
inline constexpr uint32_t kImageWord = 4;
bool WholeWords(uint32_t size);
// The red line for an image that is not whole words: why, and what to do. The eraser is built
// into the program, so its line asks for a build with another eraser instead of another file.
std::string NotWholeWordsLine(uint32_t size, bool eraser);

// What loading a firmware file or the built-in eraser came to. The loaders have logged the red
// line of each failure but an eraser resource that cannot be opened.
enum class ImageLoad : int {
  Loaded,
  NotChosen,      // no path given
  NotOpened,      // the file cannot be opened or read (or the eraser resource opened)
  Unreadable,     // not an image file ("Прочитать файл не удалось")
  NotWholeWords,  // an image the bootloader would refuse (NotWholeWordsLine)
};

// The field at offset 0 holds the file's length when its bit 31 is set, as the eraser's and the
// images the build makes do. A file whose length differs from it was most likely cut short (or
// grown) in copying; the field means nothing else to the loaders, so such a file is loaded all
// the same, and this red line (empty when the lengths agree or no length is given) says so
// before anything goes to the tag.
std::string FileLengthWarning(std::span<const uint8_t> content, bool eraser);

// Parses a whole file. Nothing when the file is shorter than the header fields it declares, has
// no image bytes after its header, is larger than kMaxFileSize, or declares a text longer than
// kMaxTextLength: such a file cannot be what it claims to be, so it is refused rather than shown
// cut (cutting would load an image whose labels are not what the file says). The result is
// marked loaded, with its progress at the start.
std::optional<FirmwareImage> ParseFirmwareImage(std::span<const uint8_t> content);

}  // namespace vx::dfu
