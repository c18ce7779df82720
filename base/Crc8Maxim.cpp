/*
 * Computes the checksum one byte at a time through a 256-entry table built at compile time, so it
 * needs no set-up call.
 */
#include "Crc8Maxim.h"

#include <array>

namespace vx {

namespace {

constexpr std::array<uint8_t, 256> MakeCrcTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    uint8_t crc = static_cast<uint8_t>(i);
    // For 1 the steps give 0x8C, 0x46, 0x23, 0x9D, 0xC2, 0x61, 0xBC, 0x5E.
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint8_t>((crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1);
    table[static_cast<size_t>(i)] = crc;
  }
  return table;
}
constexpr std::array<uint8_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x5E && kCrcTable[2] == 0xBC && kCrcTable[5] == 0x3F);

}  // namespace

uint8_t Crc8Maxim(const uint8_t* data, size_t count) {
  uint8_t crc = 0;
  for (size_t i = 0; i < count; ++i) crc = kCrcTable[crc ^ data[i]];
  return crc;
}

}  // namespace vx
