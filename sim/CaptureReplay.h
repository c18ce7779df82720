// A capture played back in place of a scenario: the adapters its listings found appear on the
// bus, and each answers the program's messages with the bytes the capture recorded, as long
// after each message as they came then. So a fault seen at a site happens again at the desk.
//
// Matching. Each adapter plays its own part of the capture, message after message. Some
// messages only ask how things stand (the versions, the scan list, the connection's state, a
// tag's answer or a notification waiting): the program sends them as often as its timers and
// its user make it, so their number differs from run to run. An extra one of those is answered
// as the last one was (a poll for a tag's answer or a notification gets "nothing new"), and
// such polls the capture has but the program skipped are passed over, as long as what they
// brought was no news (a tag's answer, a notification, a new scan list or connection state).
// Any other difference is where the program and the capture part: that is reported with the
// capture's line and both messages, and the adapter answers nothing from then on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/VirtualAdapter.h"
#include "usb/Capture.h"

namespace vxsim {

class VirtualBus;

// The environment variable that names a capture to play back instead of VX_SIM_CONFIG.
inline constexpr const char* kReplayVariable = "VX_SIM_REPLAY";

struct ReplayedAdapter {
  vx::CaptureDriver driver = vx::CaptureDriver::Vendor;
  int32_t serial = 0;
  std::optional<uint16_t> index;  // the maker's driver's device index
};

class CaptureReplay {
 public:
  // The last capture in `content` (a file that several runs appended to holds one a run); null
  // with `why` when it holds no capture, or no record of one.
  static std::shared_ptr<CaptureReplay> FromCapture(std::string_view content, std::string* why);

  const std::vector<ReplayedAdapter>& Adapters() const { return adapters_; }
  // The answers to a message of the program's on one adapter.
  std::vector<TimedAnswer> Answer(vx::CaptureDriver driver, int32_t serial,
                                  std::span<const uint8_t> message);
  // Where the program and the capture parted, if they did.
  std::optional<std::string> Parted() const;
  // Messages of the capture not yet played, over all adapters.
  size_t Left() const;
  // Told once, when they part (from the thread that sent the message).
  void OnParted(std::function<void(const std::string&)> listener);

 private:
  struct Exchange {
    size_t line = 0;
    std::vector<uint8_t> message;
    std::vector<TimedAnswer> answers;
  };
  // The last answer given to each of the asking messages, for the extra ones.
  using AnswerMemory = std::map<std::string, std::vector<TimedAnswer>, std::less<>>;
  struct Track {
    std::vector<Exchange> exchanges;
    size_t next = 0;
    AnswerMemory lastAnswers;
    bool parted = false;
  };
  // Whether an asking exchange brought something a repeat of it would not.
  static bool IsNews(const Exchange& e, const AnswerMemory& last);
  static void Remember(const Exchange& e, AnswerMemory& last);

  std::vector<ReplayedAdapter> adapters_;
  mutable std::mutex mutex_;
  std::map<std::pair<vx::CaptureDriver, int32_t>, Track> tracks_;
  std::optional<std::string> parted_;
  std::function<void(const std::string&)> onParted_;
};

// The capture's adapters of `backend` on the bus, each answering from the replay.
void InstallReplay(VirtualBus& bus, const std::shared_ptr<CaptureReplay>& replay,
                   vx::CaptureDriver backend);

}  // namespace vxsim
