#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFiles.h"
#include "dfu/DfuPayloads.h"
#include "dfu/EraserImage.h"
#include "dfu/FirmwareImage.h"

using namespace vx::dfu;
using dfutest::Hex;
using dfutest::ImageFile;
using dfutest::Pattern;

namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The CRC the slow way, bit by bit, to check the byte-wise one against.
uint16_t BitwiseCrc(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

TEST(FirmwareCrc16, KnownValuesAndTheBitwiseDefinition) {
  EXPECT_EQ(FirmwareCrc16(Bytes("123456789")), 0x29B1);
  EXPECT_EQ(FirmwareCrc16({}), 0xFFFF);
  EXPECT_EQ(FirmwareCrc16(std::vector<uint8_t>{0x00}), 0xE1F0);
  EXPECT_EQ(FirmwareCrc16(Bytes("A")), 0xB915);
  for (size_t size : {1u, 19u, 20u, 5440u, 5441u}) {
    const auto data = Pattern(size, static_cast<uint8_t>(size));
    EXPECT_EQ(FirmwareCrc16(data), BitwiseCrc(data)) << size;
  }
}

TEST(SoftdeviceId, ZaroAnywhereAndATwoAtIndexFive) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"ZARO-2.0;", 0x0081},
      {"ZARO-2.08", 0x0081},
      {"ZARO-3.0;", 0x0000},
      {"ZARO-", 0x0000},
      {"ZARO", 0x0000},
      {"zaro-2.0", 0x0000},
      {"ab ZA2ZARO", 0x0081},  // index 5 counts from the start of the text
      {"XZARO-2.0", 0x0000},   // ZARO found later: index 5 is '-'
      {"ZORA-2.0;", 0x0000},   // a 2 at index 5 but no ZARO
      {"", 0x0000},
  };
  for (auto [text, id] : cases) EXPECT_EQ(SoftdeviceIdFor(text), id) << text;
}

TEST(PacketCount, TwentyBytesAPacketTheLastOneShorter) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 1},  {19, 1},     {20, 1},     {21, 2},
                                                 {40, 2}, {5440, 272}, {5441, 273}, {0, 0}};
  for (auto [size, packets] : cases) EXPECT_EQ(PacketCount(size), packets) << size;
}

TEST(WholeWords, TheBootloaderTakesOnlyWholeFourByteWords) {
  const std::pair<uint32_t, bool> cases[] = {{5440, true},  {5441, false}, {5442, false},
                                             {5443, false}, {5444, true},  {1, false},
                                             {4, true},     {0, true}};
  for (auto [size, whole] : cases) EXPECT_EQ(WholeWords(size), whole) << size;
  // The line says how large the image is, why it is refused and what to do.
  EXPECT_EQ(NotWholeWordsLine(5441, false),
            "Образ прошивки 5441 байт: загрузчик метки принимает только образы из целых "
            "4-байтных слов (размер, кратный 4). Файл не загружен, метка не тронута. Выберите "
            "другой файл прошивки");
  EXPECT_EQ(NotWholeWordsLine(5442, true),
            "Образ стирателя 5442 байт: загрузчик метки принимает только образы из целых "
            "4-байтных слов (размер, кратный 4). Стиратель не загружен, метка не тронута. Нужна "
            "сборка программы с другим файлом стирателя");
}

TEST(ParseFirmwareImage, SplitsHeaderAndImageAndDerivesTheInitValues) {
  const auto image = Pattern(5441);
  const auto parsed = ParseFirmwareImage(ImageFile("ZARO-2.0;", "21.03.2018 13:29:09", image));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->loaded);
  EXPECT_EQ(parsed->version, "ZARO-2.0;");
  EXPECT_EQ(parsed->buildDate, "21.03.2018 13:29:09");
  EXPECT_EQ(parsed->bytes, image);
  EXPECT_EQ(parsed->size, 5441u);
  EXPECT_EQ(parsed->crc, BitwiseCrc(image));
  EXPECT_EQ(parsed->softdeviceId, 0x0081);
  EXPECT_EQ(parsed->packetCount, 273u);
  EXPECT_EQ(parsed->sendOffset, 0u);
  EXPECT_EQ(parsed->packetsSent, 0u);
  EXPECT_EQ(parsed->lastPercent, 0);

  // Texts are single-byte and taken as they are (Windows-1251 here), empty ones too.
  const auto other = ParseFirmwareImage(ImageFile("\xcf\xf0\xee", "", {0x42}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->version, "\xcf\xf0\xee");
  EXPECT_EQ(other->buildDate, "");
  EXPECT_EQ(other->bytes, std::vector<uint8_t>{0x42});
  EXPECT_EQ(other->softdeviceId, 0x0000);
}

TEST(ParseFirmwareImage, RefusesFilesThatAreNotWhatTheyClaim) {
  const std::string v49(49, 'v'), v50(50, 'v');
  const auto good = ImageFile("ZARO-2.0;", "d", {1, 2, 3});
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  auto withV = [&](uint16_t v) {
    auto f = good;
    f[6] = static_cast<uint8_t>(v);
    f[7] = static_cast<uint8_t>(v >> 8);
    return f;
  };
  auto withD = [&](uint16_t d) {
    auto f = good;
    f[8 + 9] = static_cast<uint8_t>(d);
    f[9 + 9] = static_cast<uint8_t>(d >> 8);
    return f;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool parses;
  } cases[] = {
      {"empty", {}, false},
      {"shorter than the version length field", cut(7), false},
      {"no room for the date length field", cut(8 + 9 + 1), false},
      {"header only", cut(good.size() - 3), false},
      {"one image byte", cut(good.size() - 2), true},
      {"version length past the end", withV(200), false},
      {"huge version length", withV(0xFFFF), false},
      {"date length past the end", withD(10), false},
      {"huge date length", withD(0xFFFF), false},
      {"version of 49 characters", ImageFile(v49, "d", {1}), true},
      {"version of 50 characters", ImageFile(v50, "d", {1}), false},
      {"date of 49 characters", ImageFile("v", v49, {1}), true},
      {"date of 50 characters", ImageFile("v", v50, {1}), false},
      {"as large as the biggest flash", ImageFile("v", "d", Pattern(kMaxFileSize - 12)), true},
      {"a byte larger", ImageFile("v", "d", Pattern(kMaxFileSize - 11)), false},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseFirmwareImage(c.file);
    EXPECT_EQ(parsed.has_value(), c.parses) << c.what;
    if (parsed) {
      EXPECT_EQ(parsed->size + 10 + parsed->version.size() + parsed->buildDate.size(),
                c.file.size())
          << c.what;
    }
  }
}

// The length field at offset 0 (bit 31 set) is compared with the file's length only to warn:
// a file cut short in copying still parses and loads.
TEST(FileLengthWarning, AFileWhoseLengthDisagreesWithItsHeaderIsNamed) {
  const auto good = ImageFile("ZARO-2.12", "01.02.2024 10:00:00", Pattern(400));
  auto cut = std::vector<uint8_t>(good.begin(), good.end() - 8);
  auto grown = good;
  grown.insert(grown.end(), 4, 0xFF);
  auto unmarked = cut;
  unmarked[3] = 0x00;  // bit 31 clear: the field gives no length
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
    bool eraser;
    std::string warning;
  } cases[] = {
      {"as long as its header says", good, false, ""},
      {"cut short", cut, false,
       "Длина файла прошивки 430 байт, а в его заголовке указано 438: файл мог быть обрезан или "
       "испорчен при копировании. Образ загружен как есть"},
      {"grown", grown, false,
       "Длина файла прошивки 442 байт, а в его заголовке указано 438: файл мог быть обрезан или "
       "испорчен при копировании. Образ загружен как есть"},
      {"the eraser cut short", cut, true,
       "Длина образа стирателя 430 байт, а в его заголовке указано 438: файл мог быть обрезан или "
       "испорчен при копировании. Образ загружен как есть"},
      {"no length given", unmarked, false, ""},
      {"shorter than the field", {0x01, 0x00, 0x80}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileLengthWarning(c.file, c.eraser), c.warning) << c.what;
    if (c.file.size() > 100) {
      EXPECT_TRUE(ParseFirmwareImage(c.file)) << c.what;
    }
  }
}

TEST(DfuPayloads, EveryWriteByteForByteWithItsBlockLength) {
  FirmwareImage image;
  image.softdeviceId = 0x0081;
  image.crc = 0xBEEF;
  struct Case {
    const char* step;
    DfuWrite write;
    DfuCharacteristic target;
    const char* payload;
    size_t blockLength;
  } cases[] = {
      {"Start dfu OpCode", StartDfuWrite(), DfuCharacteristic::ControlPoint, "01 04", 27},
      {"Send Image Size", ImageSizeWrite(5440), DfuCharacteristic::Packet,
       "00 00 00 00 00 00 00 00 40 15 00 00", 37},
      {"Init pckg OpCode Start", InitStartWrite(), DfuCharacteristic::ControlPoint, "02 00", 27},
      {"init pckg", InitPacketWrite(image), DfuCharacteristic::Packet,
       "FF FF 00 00 00 00 00 00 01 00 81 00 EF BE", 39},
      {"Init pckg OpCode End", InitEndWrite(), DfuCharacteristic::ControlPoint, "02 01", 27},
      {"Set notif number of pckg", ReceiptRequestWrite(1), DfuCharacteristic::ControlPoint,
       "08 01 00", 28},
      {"Receive Firmware Image OpCode", ReceiveImageWrite(), DfuCharacteristic::ControlPoint, "03",
       26},
      {"Validate firmware", ValidateWrite(), DfuCharacteristic::ControlPoint, "04", 26},
      {"Image Start", ActivateWrite(), DfuCharacteristic::ControlPoint, "05", 26},
      {"Restart device", ResetWrite(), DfuCharacteristic::ControlPoint, "06", 26},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.write.target, c.target) << c.step;
    EXPECT_EQ(Hex(c.write.payload), c.payload) << c.step;
    const auto block = c.write.Block();
    ASSERT_EQ(block.size(), c.blockLength) << c.step;
    EXPECT_EQ(std::string(block.begin(), block.begin() + 25),
              c.target == DfuCharacteristic::ControlPoint ? "BLE_NOTIF_SEND_5424,5425:"
                                                          : "BLE_NOTIF_SEND_5424,5426:")
        << c.step;
  }
  EXPECT_EQ(Hex(ImageSizeWrite(0x12345678).payload), "00 00 00 00 00 00 00 00 78 56 34 12");
  EXPECT_EQ(Hex(ReceiptRequestWrite(0x0102).payload), "08 02 01");
}

TEST(DfuPayloads, PacketsCarryTwentyImageBytesAndTheLastOnlyWhatIsLeft) {
  FirmwareImage image;
  image.bytes = Pattern(45);
  image.size = 45;
  const std::vector<uint8_t>& b = image.bytes;
  const DfuWrite first = PacketWrite(image, 0);
  EXPECT_EQ(first.target, DfuCharacteristic::Packet);
  EXPECT_EQ(first.payload, std::vector<uint8_t>(b.begin(), b.begin() + 20));
  EXPECT_EQ(PacketWrite(image, 20).payload, std::vector<uint8_t>(b.begin() + 20, b.begin() + 40));
  EXPECT_EQ(PacketWrite(image, 40).payload, std::vector<uint8_t>(b.begin() + 40, b.end()));
  EXPECT_EQ(PacketWrite(image, 40).Block().size(), 30u);
  EXPECT_TRUE(PacketWrite(image, 45).payload.empty());
  EXPECT_TRUE(PacketWrite(image, 1000).payload.empty());

  std::vector<uint8_t> padded(b.begin() + 40, b.end());
  padded.resize(20, 0xFF);
  EXPECT_EQ(PacketWrite(image, 40, true).payload, padded);
  EXPECT_EQ(PacketWrite(image, 40, true, 0x00).payload[5], 0x00);
  EXPECT_EQ(PacketWrite(image, 20, true).payload, PacketWrite(image, 20).payload);
}

TEST(EraserImage, TheEmbeddedEraserHasTheDocumentedLayout) {
  const auto bytes = LoadEraserImage();
  ASSERT_TRUE(bytes);
  const auto parsed = ParseFirmwareImage(*bytes);
  ASSERT_TRUE(parsed) << "the embedded eraser does not parse";
  // Any eraser a build embeds must be one the bootloader takes.
  EXPECT_TRUE(WholeWords(parsed->size)) << parsed->size;
  if (!EraserIsStandIn()) GTEST_SKIP() << "this build embeds an eraser file of its own";

  ASSERT_EQ(bytes->size(), 5478u);
  const uint32_t first =
      (*bytes)[0] | ((*bytes)[1] << 8) | ((*bytes)[2] << 16) | (uint32_t{(*bytes)[3]} << 24);
  EXPECT_EQ(first, 5478u | 0x80000000u);
  EXPECT_EQ(parsed->version, "ZARO-2.0;");
  EXPECT_EQ(parsed->buildDate, "21.03.2018 13:29:09");
  EXPECT_EQ(parsed->size, 5440u);
  EXPECT_EQ(parsed->packetCount, 272u);
  EXPECT_EQ(parsed->softdeviceId, 0x0081);
  // The recipe of resources/MakeImage.cpp: the marker of an eraser, then the pattern.
  const std::vector<uint8_t>& img = parsed->bytes;
  EXPECT_EQ(std::string(img.begin(), img.begin() + 8), "VXSIMAPP");
  EXPECT_EQ(img[8], 'E');
  EXPECT_EQ(std::string(img.begin() + 10, img.begin() + 10 + img[9]), "ZARO-2.0;");
  for (size_t i = 32; i < img.size(); ++i)
    ASSERT_EQ(img[i], static_cast<uint8_t>((i * 7) ^ (i >> 8) ^ 0xA5)) << i;
}

}  // namespace
