// Firmware files and image bytes for the tests, built in place.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dfu/FirmwareImage.h"

namespace dfutest {

inline std::string Hex(const std::vector<uint8_t>& bytes, size_t from = 0) {
  std::string text;
  char part[4];
  for (size_t i = from; i < bytes.size(); ++i) {
    std::snprintf(part, sizeof part, i == from ? "%02X" : " %02X", bytes[i]);
    text += part;
  }
  return text;
}

// A firmware file in the program's layout: u32 (length, bit 31 set), u16 0, version, date, image.
inline std::vector<uint8_t> ImageFile(const std::string& version, const std::string& date,
                                      const std::vector<uint8_t>& image) {
  std::vector<uint8_t> file;
  auto put = [&](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) file.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  put(static_cast<uint32_t>(10 + version.size() + date.size() + image.size()) | 0x80000000u, 4);
  put(0, 2);
  put(static_cast<uint32_t>(version.size()), 2);
  file.insert(file.end(), version.begin(), version.end());
  put(static_cast<uint32_t>(date.size()), 2);
  file.insert(file.end(), date.begin(), date.end());
  file.insert(file.end(), image.begin(), image.end());
  return file;
}

// `size` image bytes that differ from packet to packet.
inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// A loaded image of `size` bytes with the version text given.
inline vx::dfu::FirmwareImage TestImage(size_t size, const std::string& version = "ZARO-2.09") {
  auto image =
      vx::dfu::ParseFirmwareImage(ImageFile(version, "01.02.2024 10:00:00", Pattern(size)));
  EXPECT_TRUE(image.has_value());
  return image.value_or(vx::dfu::FirmwareImage{});
}

}  // namespace dfutest
