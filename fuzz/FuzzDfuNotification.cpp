// Fuzz target: DfuSession::HandleNotification with any bytes and counts, on a session in any
// state with a loaded image of any size (or none), between work ticks, with a link that records
// what the session asks of it. Each notification is handed over in a buffer of exactly `count`
// bytes (or none at all for 0), so a read past it shows. Every block the session queues must be a
// DFU write of at most one packet, and no packet may carry a byte from outside the image.
//
// Input: image size (2 bytes), flags (adapter open, erase pending, erase completed, pad the last
// packet), then records of: op, count, `count` bytes. The op's low nibble is a state to set first
// (0..8, 9..15: leave it), its high nibble the number of work ticks after the notification; after
// each tick the session's clock moves on by 500 ms, so its waits run out and their steps are
// taken too.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/Clock.h"
#include "dfu/DfuSession.h"

using namespace vx::dfu;

namespace {

class RecordingLink : public DfuLink, public DfuListener {
 public:
  bool AdapterOpen() override { return open; }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    if (block.size() <= kBlockPrefixSize || block.size() > kBlockPrefixSize + kDfuPacketSize)
      __builtin_trap();
    if (std::string(block.begin(), block.begin() + 15) != "BLE_NOTIF_SEND_") __builtin_trap();
    if (packetOf) {
      // A data packet: the image's bytes from the send offset, the filler only past its end.
      for (size_t i = kBlockPrefixSize; i < block.size(); ++i) {
        const size_t at = offset + i - kBlockPrefixSize;
        const bool right =
            at < packetOf->bytes.size() ? block[i] == packetOf->bytes[at] : pad && block[i] == 0xFF;
        if (!right) __builtin_trap();
      }
    }
  }
  void Log(int level, const std::string&) override {
    if (level < 0 || level > 2) __builtin_trap();
  }
  void AwaitResponse() override {}
  void AwaitReceipt() override {}
  void StopPolling() override {}
  void ResetNoNotifCount() override {}
  void SetQuietAnswers(bool) override {}
  void StartWorkTimer() override {}
  void Activated() override {}
  void Failed(uint8_t, uint8_t) override {}
  void ReconnectAfterReset() override {}
  void ResetDone() override {}

  bool open = true;
  bool pad = false;
  const FirmwareImage* packetOf = nullptr;  // a work tick that sends a packet of this image
  size_t offset = 0;
};

std::optional<FirmwareImage> Image(size_t size) {
  std::vector<uint8_t> file = {0, 0, 0, 0, 0, 0, 9, 0};
  const std::string version = "ZARO-2.10";
  file.insert(file.end(), version.begin(), version.end());
  file.insert(file.end(), {0, 0});
  for (size_t i = 0; i < size; ++i) file.push_back(static_cast<uint8_t>(i * 31 + 7));
  return ParseFirmwareImage(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t imageSize = (data[0] | (data[1] << 8)) % 4096;
  const uint8_t flags = data[2];
  RecordingLink link;
  link.open = flags & 1;
  link.pad = flags & 8;
  vx::VirtualClock clock;
  DfuSession session(clock, link, link, DfuOptions{(flags & 8) != 0, 0xFF});
  if (auto image = Image(imageSize)) session.LoadImage(*image);
  session.SetErasePending(flags & 2);
  session.SetEraseCompleted(flags & 4);
  for (size_t at = 3; at + 2 <= size;) {
    const uint8_t op = data[at];
    const size_t count = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    if ((op & 15) <= 8) session.SetState(static_cast<DfuState>(op & 15));
    if (count == 0) {
      session.HandleNotification(nullptr, 0);
    } else {
      const std::vector<uint8_t> notification(data + at, data + at + count);
      session.HandleNotification(notification.data(), notification.size());
    }
    at += count;
    for (int tick = 0; tick < (op >> 4); ++tick) {
      const bool sends = session.State() == DfuState::SendPacket;
      link.packetOf = sends ? &session.Image() : nullptr;
      link.offset = session.Image().sendOffset;
      session.Tick();
      link.packetOf = nullptr;
      // A wait's step writes control-point requests, the image size and the init packet only.
      clock.Advance(500);
    }
    const DfuProgress p = session.Progress();
    const FirmwareImage& image = session.Image();
    if (p.bytesSent > p.totalBytes || p.percent < 0 || p.percent > 100 ||
        image.packetsSent > image.packetCount ||
        (image.loaded &&
         image.packetsSent * size_t{kDfuPacketSize} < static_cast<size_t>(image.sendOffset)))
      __builtin_trap();
  }
  return 0;
}
