// CRC-8/MAXIM (the Dallas/Maxim 1-Wire CRC): reflected polynomial 0x8C, initial value 0, no final
// XOR. The tag's frames carry it; the driver layer checks it too, to tell a whole tag answer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx {

uint8_t Crc8Maxim(const uint8_t* data, size_t count);

}  // namespace vx
