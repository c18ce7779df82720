// Whether the bytes a read has collected are whole answers of the adapter, so that the read can
// end at once instead of waiting for a quiet that tells the end of an answer.
//
// The adapter's answers are of three kinds, one after another in a read:
//   - a line of text ending in "\r\n" (a keyword such as "NO_NOTIF", "BLE_CONNECTED", a version
//     text, the scan list);
//   - "BLE_STR:" and a tag frame: its length field says where its checksum byte stands, and the
//     checksum must match, so that a cut or corrupt length is never taken for an end;
//   - "BLE_NOTIF:", "<service>,<characteristic>:" and a notification of the legacy DFU protocol:
//     a packet receipt 11 <u32>, a response 10 <opcode> <status>, or the response to the image
//     size request 10 07 01 <u32>.
// Anything else (a notification of another length, a line with control bytes, a frame whose
// checksum does not match) is never called whole: the read then collects as it always did, until
// the queue stays quiet. Pure: no state, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

namespace vx {

bool AdapterAnswerWhole(std::span<const uint8_t> bytes);

// What a read asks of the bytes it has so far; null: nothing is known to be whole.
using AnswerWholeFn = bool (*)(std::span<const uint8_t> bytes);

}  // namespace vx
