#include "dfu/FirmwareImage.h"

namespace vx::dfu {

namespace {

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::string Text(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

uint16_t FirmwareCrc16(std::span<const uint8_t> bytes) {
  // The byte-wise form of the SDK: swap, mix in the byte, then three shifted XORs.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc = static_cast<uint16_t>((crc >> 8) | (crc << 8));
    crc ^= b;
    crc ^= static_cast<uint16_t>((crc & 0xFF) >> 4);
    crc ^= static_cast<uint16_t>(crc << 12);
    crc ^= static_cast<uint16_t>((crc & 0xFF) << 5);
  }
  return crc;
}

uint16_t SoftdeviceIdFor(std::string_view version) {
  const bool zaro2 =
      version.find("ZARO") != std::string_view::npos && version.size() > 5 && version[5] == '2';
  return zaro2 ? kSoftdeviceZaro2 : 0x0000;
}

uint32_t PacketCount(uint32_t size) {
  return size / kDfuPacketSize + (size % kDfuPacketSize != 0 ? 1 : 0);
}

bool WholeWords(uint32_t size) {
  return size % kImageWord == 0;
}

std::string NotWholeWordsLine(uint32_t size, bool eraser) {
  const std::string bytes = std::to_string(size) +
                            " байт: загрузчик метки принимает только "
                            "образы из целых 4-байтных слов (размер, кратный 4). ";
  if (eraser)
    return "Образ стирателя " + bytes +
           "Стиратель не загружен, метка не тронута. Нужна сборка программы с другим файлом "
           "стирателя";
  return "Образ прошивки " + bytes +
         "Файл не загружен, метка не тронута. Выберите другой файл прошивки";
}

std::string FileLengthWarning(std::span<const uint8_t> content, bool eraser) {
  if (content.size() < 4) return {};
  const uint32_t field = static_cast<uint32_t>(content[0]) | (uint32_t{content[1]} << 8) |
                         (uint32_t{content[2]} << 16) | (uint32_t{content[3]} << 24);
  constexpr uint32_t kLengthGiven = 0x80000000u;
  if (!(field & kLengthGiven)) return {};
  const uint32_t declared = field & ~kLengthGiven;
  if (declared == content.size()) return {};
  return std::string(eraser ? "Длина образа стирателя " : "Длина файла прошивки ") +
         std::to_string(content.size()) + " байт, а в его заголовке указано " +
         std::to_string(declared) +
         ": файл мог быть обрезан или испорчен при копировании. Образ загружен как есть";
}

std::optional<FirmwareImage> ParseFirmwareImage(std::span<const uint8_t> content) {
  if (content.size() > kMaxFileSize || content.size() < 8) return std::nullopt;
  const size_t v = ReadU16(content, 6);
  if (v > kMaxTextLength || content.size() < 8 + v + 2) return std::nullopt;
  const size_t d = ReadU16(content, 8 + v);
  const size_t header = 10 + v + d;
  if (d > kMaxTextLength || content.size() <= header) return std::nullopt;

  FirmwareImage image;
  image.version = Text(content.subspan(8, v));
  image.buildDate = Text(content.subspan(10 + v, d));
  const auto bytes = content.subspan(header);
  image.bytes.assign(bytes.begin(), bytes.end());
  image.size = static_cast<uint32_t>(bytes.size());
  image.crc = FirmwareCrc16(bytes);
  image.softdeviceId = SoftdeviceIdFor(image.version);
  image.packetCount = PacketCount(image.size);
  image.loaded = true;
  return image;
}

}  // namespace vx::dfu
