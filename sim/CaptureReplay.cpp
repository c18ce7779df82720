/*
 * Turns a recorded capture into per-adapter scripts and plays them back through the virtual bus.
 * FromCapture groups the records by driver and adapter into exchanges, a message written and the
 * timed answers read after it, and InstallReplay hooks each listed adapter of one backend to
 * Answer. Answer moves that adapter's position forward through its exchanges, with IsNews deciding
 * which recorded polls may be skipped and Remember keeping what an extra poll is told. Positions,
 * remembered answers and the parting report are guarded by one mutex; the adapter list is filled
 * before the replay is handed out and is read without it.
 */
#include "sim/CaptureReplay.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "sim/VirtualBus.h"
#include "usb/AnswerWhole.h"

namespace vxsim {

namespace {

using vx::CaptureCall;
using vx::CaptureDriver;
using vx::CaptureLine;
using vx::CaptureResult;

// The messages that only ask how things stand; the first two of the last four are polls for
// something waiting, whose repeat brings nothing new.
constexpr std::array<std::string_view, 6> kAsking = {"BLE_STR_GET",      "BLE_NOTIF_GET",
                                                     "FL_READ_VERSION$", "READ_BLE_VERSION",
                                                     "BLE_SCAN_READ",    "BLE_GET_CONN_STATUS"};
// What each of the two polls brings when it brings something.
constexpr std::array<std::string_view, 2> kWaitingKey = {"BLE_STR:", "BLE_NOTIF:"};

// The view borrows the bytes, so it must not outlive them.
std::string_view AsText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Which asking message this is: its index in kAsking, or -1.
int Asking(std::span<const uint8_t> message) {
  // The whole message must match, not just its start. The index carries meaning: 0 and 1 are the
  // waiting polls and also index kWaitingKey, so the two arrays must keep the same order.
  const auto at = std::find(kAsking.begin(), kAsking.end(), AsText(message));
  return at == kAsking.end() ? -1 : static_cast<int>(at - kAsking.begin());
}

// Each answer is searched by itself, so a key split over two answers is not found.
bool Brings(const std::vector<TimedAnswer>& answers, std::string_view key) {
  return std::any_of(answers.begin(), answers.end(), [&](const TimedAnswer& a) {
    return a.bytes.find(key) != std::string::npos;
  });
}

std::string Shown(std::span<const uint8_t> bytes) {
  const bool printable =
      std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
  if (printable) return std::string(AsText(bytes));
  std::string text;
  // From the first unprintable byte on, everything is hex, later printable bytes included: "AB",
  // 01, "C" shows as AB0143. At most 40 bytes are shown that way, then "...".
  const size_t prefix = std::min<size_t>(
      bytes.size(), static_cast<size_t>(std::find_if(bytes.begin(), bytes.end(), [](uint8_t c) {
                      return c < 0x20 || c >= 0x7f;
                    }) - bytes.begin()));
  text.assign(AsText(bytes.first(prefix)));
  char hex[4];
  for (size_t i = prefix; i < bytes.size() && i < prefix + 40; ++i) {
    snprintf(hex, sizeof hex, "%02x", bytes[i]);
    text += hex;
  }
  if (bytes.size() > prefix + 40) text += "...";
  return text;
}

// A listing's text: "1001@0,1002@1" (the maker's driver) or "2001,2002" (FTDI).
std::vector<ReplayedAdapter> Listed(CaptureDriver driver, std::string_view text) {
  std::vector<ReplayedAdapter> found;
  // For "1001@0,1002@1" the first comma is at 6: the item "1001@0" gives serial 1001 and index 0,
  // and dropping 7 characters leaves "1002@1". Without an '@' the whole item is the serial and the
  // index stays unset.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    ReplayedAdapter a;
    a.driver = driver;
    const size_t at = item.find('@');
    a.serial = std::atoi(std::string(item.substr(0, at)).c_str());
    if (at != std::string_view::npos)
      a.index = static_cast<uint16_t>(std::atoi(std::string(item.substr(at + 1)).c_str()));
    found.push_back(a);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return found;
}

}  // namespace

std::shared_ptr<CaptureReplay> CaptureReplay::FromCapture(std::string_view content,
                                                          std::string* why) {
  const std::vector<CaptureLine> lines = vx::ReadCapture(content);
  size_t start = lines.size();
  // Searches backwards, so the last header wins; start stays at lines.size() when there is none.
  for (size_t i = lines.size(); i-- > 0;)
    if (lines[i].kind == CaptureLine::Kind::Header) {
      start = i;
      break;
    }
  if (start == lines.size()) {
    if (why) *why = "no capture in the file (no \"vxorial-capture 1\" line)";
    return nullptr;
  }
  auto replay = std::shared_ptr<CaptureReplay>(new CaptureReplay);
  struct Building {
    uint32_t lastWriteMs = 0;
    uint32_t ftdiGapMs = 18;  // the chip's own 16 ms latency timer, until a session sets it
  };
  std::map<std::pair<CaptureDriver, int32_t>, Building> building;
  size_t records = 0;
  for (size_t i = start + 1; i < lines.size(); ++i) {
    if (lines[i].kind != CaptureLine::Kind::Record) continue;
    const vx::CaptureRecord& r = lines[i].record;
    ++records;
    const auto key = std::make_pair(r.driver, r.adapter);
    switch (r.call) {
      case CaptureCall::List:
        for (const ReplayedAdapter& a :
             Listed(r.driver, AsText({r.bytes.data(), r.bytes.size()}))) {
          // Listings repeat during a run, so an adapter is added once and keeps the index of its
          // first listing.
          const bool known = std::any_of(
              replay->adapters_.begin(), replay->adapters_.end(), [&](const ReplayedAdapter& b) {
                return b.driver == a.driver && b.serial == a.serial;
              });
          if (!known) replay->adapters_.push_back(a);
        }
        break;
      case CaptureCall::Latency:
        // The gap is the latency plus 2 ms, so a latency of 16 gives 18. A call that failed leaves
        // the earlier gap in force.
        if (r.result == CaptureResult::Ok && r.bytes.size() == 1)
          building[key].ftdiGapMs = r.bytes[0] + 2u;
        break;
      case CaptureCall::Write: {
        Exchange e;
        e.line = lines[i].lineNumber;
        e.message = r.bytes;
        replay->tracks_[key].exchanges.push_back(std::move(e));
        building[key].lastWriteMs = r.ms;
        break;
      }
      case CaptureCall::Read: {
        Track& track = replay->tracks_[key];
        // Answers hang on the message before them, so bytes read before the adapter's first write
        // have no place and are dropped.
        if (r.bytes.empty() || track.exchanges.empty()) break;
        // The bytes came when the read ended, less, behind an FTDI chip, what the read and the
        // chip added, which the replayed chip adds again: the latency its part-filled packet
        // waited, and unless the bytes were whole answers (the read ended as they came), the
        // read's closing quiet (the latency and 2 ms) with its last look a millisecond later. The
        // replay's reads tell whole answers as the program's did.
        const Building& b = building[key];
        const uint32_t end = r.ms + r.took;
        const bool whole = vx::AdapterAnswerWhole({r.bytes.data(), r.bytes.size()});
        const uint32_t latency = b.ftdiGapMs - 2;
        // With a latency of 16 the gap is 18. A write at 1000 and a read ending at 1060 give 60
        // ms: whole answers take off 16 and are replayed after 44 ms, others take off 16 + 18 + 1
        // = 35 and are replayed after 25 ms.
        const uint32_t lag = r.driver != CaptureDriver::Ftdi ? 0
                             : whole                         ? latency
                                                             : 2 * b.ftdiGapMs - 1;
        // The times are unsigned, so both subtractions are guarded to stop at 0 instead of
        // wrapping to a huge delay.
        const uint32_t after = end > b.lastWriteMs ? end - b.lastWriteMs : 0;
        track.exchanges.back().answers.push_back(
            {after > lag ? after - lag : 0, std::string(r.bytes.begin(), r.bytes.end())});
        break;
      }
      case CaptureCall::Open:
      case CaptureCall::Close:
        break;
    }
  }
  if (records == 0) {
    if (why) *why = "the capture holds no record";
    return nullptr;
  }
  return replay;
}

bool CaptureReplay::IsNews(const Exchange& e, const AnswerMemory& last) {
  const int asking = Asking(e.message);
  if (asking < 0) return true;
  if (asking < 2) return Brings(e.answers, kWaitingKey[static_cast<size_t>(asking)]);
  const auto before = last.find(AsText(e.message));
  if (before == last.end()) return true;
  // The answers are joined before comparing, so the same bytes split differently over reads, or
  // arriving at other times, are no news.
  std::string then, now;
  for (const TimedAnswer& a : before->second) then += a.bytes;
  for (const TimedAnswer& a : e.answers) now += a.bytes;
  return then != now;
}

void CaptureReplay::Remember(const Exchange& e, AnswerMemory& last) {
  const int asking = Asking(e.message);
  // A poll's answer that brought something is not what a repeat of it gives.
  if (asking >= 2 || (asking >= 0 && !IsNews(e, last)))
    last[std::string(AsText(e.message))] = e.answers;
}

std::vector<TimedAnswer> CaptureReplay::Answer(CaptureDriver driver, int32_t serial,
                                               std::span<const uint8_t> message) {
  // The listener is copied under the lock and called after it is released, so it can call Parted()
  // or Left() without deadlocking.
  std::function<void(const std::string&)> tell;
  std::string told;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Track& track = tracks_[{driver, serial}];
    if (track.parted) return {};
    const auto same = [&](const Exchange& e) {
      return std::equal(e.message.begin(), e.message.end(), message.begin(), message.end());
    };
    // Polls the program skipped, which brought nothing, are passed over.
    AnswerMemory last = track.lastAnswers;
    // The search works on a copy of the remembered answers; only a match commits the copy and the
    // new position, so a failed search leaves the track as it was. If the capture has two scan
    // reads with equal answers and then a command, a program that sends one scan read and the
    // command skips the second read and matches the command.
    for (size_t at = track.next; at < track.exchanges.size(); ++at) {
      const Exchange& e = track.exchanges[at];
      if (same(e)) {
        Remember(e, last);
        track.lastAnswers = std::move(last);
        track.next = at + 1;
        return e.answers;
      }
      // The match is tested first, so an exchange with news can be played but not skipped. This
      // breaks instead of parting because the message may still be an extra poll.
      if (Asking(e.message) < 0 || IsNews(e, last)) break;
      Remember(e, last);
    }
    // An extra poll: answered as the last one was (nothing known yet: not at all).
    if (Asking(message) >= 0) {
      // The position stays put, so the recorded exchange still waits for its message.
      const auto before = track.lastAnswers.find(AsText(message));
      return before == track.lastAnswers.end() ? std::vector<TimedAnswer>{} : before->second;
    }
    track.parted = true;
    told = "adapter " + std::to_string(serial) + " parts from the capture";
    if (track.next < track.exchanges.size()) {
      const Exchange& e = track.exchanges[track.next];
      told += " at line " + std::to_string(e.line) + ": the capture has \"" +
              Shown({e.message.data(), e.message.size()}) + "\", the program sent \"" +
              Shown(message) + "\"";
    } else {
      told += ": the capture has no more messages for it, the program sent \"" + Shown(message) +
              "\"";
    }
    // The first adapter to part is the one Parted() reports; the others play on, since the parted
    // flag belongs to the track.
    if (!parted_) parted_ = told;
    tell = onParted_;
  }
  if (tell) tell(told);
  return {};
}

std::optional<std::string> CaptureReplay::Parted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parted_;
}

size_t CaptureReplay::Left() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t left = 0;
  // Skippable polls and the rest of a parted adapter's messages count too, so a remainder alone
  // does not mean the program differed.
  for (const auto& [key, track] : tracks_) left += track.exchanges.size() - track.next;
  return left;
}

void CaptureReplay::OnParted(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  onParted_ = std::move(listener);
}

void InstallReplay(VirtualBus& bus, const std::shared_ptr<CaptureReplay>& replay,
                   CaptureDriver backend) {
  for (const ReplayedAdapter& a : replay->Adapters()) {
    if (a.driver != backend) continue;
    UsbPort port;
    port.backend = backend == CaptureDriver::Ftdi ? Backend::Ftdi : Backend::Vendor;
    port.serial = std::to_string(a.serial);
    port.index = a.index;
    auto adapter = bus.AddAdapter(port);
    if (!adapter) continue;
    // The callback holds the replay by shared pointer and copies the driver and serial, so it does
    // not depend on the caller's pointer or the loop's reference. The tick goes unused because the
    // answers' times count from the message.
    adapter->SetReplay([replay, driver = a.driver, serial = a.serial](
                           std::span<const uint8_t> message, uint32_t) {
      return replay->Answer(driver, serial, message);
    });
  }
}

}  // namespace vxsim
