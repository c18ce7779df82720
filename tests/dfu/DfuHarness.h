// A DfuSession with the smallest window around it, on a virtual clock: DfuWorkTimer (1 ms), the
// answer poller (AnswerWaitTmr: 10 ticks in the update run modes, a second from the packet while
// the image streams, then "Нет ответа" and the give-up retry), the dispatcher's "BLE_NOTIF:"
// and "NO_NOTIF" rules, and a record of every request the session makes of its link. A Peer
// plays the tag behind the adapter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ImageFiles.h"
#include "app/Clock.h"
#include "dfu/DfuSession.h"

namespace dfutest {

// The tag behind the adapter: takes the blocks the session writes and hands out its
// notifications, one per poll, once due.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Write(const std::vector<uint8_t>& block, uint64_t now) = 0;
  // The bytes after "BLE_NOTIF:" of the next notification due at `now`, or nothing.
  virtual std::optional<std::vector<uint8_t>> Fetch(uint64_t now) = 0;
};

struct LogLine {
  int level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* os) {
  *os << line.level << ":" << line.text;
}

class DfuHarness : public vx::dfu::DfuLink {
 public:
  explicit DfuHarness(vx::dfu::DfuOptions options = {}) : session(*this, options) {}

  // --- DfuLink
  bool AdapterOpen() override { return adapterOpen; }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    blocks.push_back(block);
    const bool control = std::string(block.begin(), block.begin() + 25).ends_with("5425:");
    Note((control ? "write cp " : "write pk ") + Hex(block, 25));
    if (peer) peer->Write(block, clock.Now());
  }
  void Log(int level, const std::string& text) override {
    log.push_back({level, text});
    logAt.push_back(clock.Now());
    Note("log" + std::to_string(level) + " " + text);
  }
  void Pause(uint32_t ms) override {
    Note("pause " + std::to_string(ms));
    clock.Sleep(ms);
  }
  uint32_t Now() override { return clock.TickCount(); }
  void PollNotifications() override {
    pollNotification = true;
    Note("poll notif");
  }
  void ResetPollCount() override {
    pollCount = 0;
    Note("pollcount 0");
  }
  void ResetNoNotifCount() override {
    noNotifCount = 0;
    Note("nonotif 0");
  }
  void SetQuietAnswers(bool on) override {
    quiet = on;
    Note(on ? "quiet on" : "quiet off");
  }
  void SetAnswerInterval(uint32_t ms) override {
    answerTimer.SetInterval(ms);
    Note("interval " + std::to_string(ms));
  }
  void SetAnswerTimer(bool on) override {
    answerTimer.SetEnabled(on);
    Note(on ? "answer on" : "answer off");
  }
  void StartWorkTimer() override {
    workTimer.SetEnabled(true);
    Note("work on");
  }
  void Activated() override {
    ++activated;
    Note("activated");
  }
  void Failed(uint8_t opcode, uint8_t status) override {
    failures.push_back({opcode, status});
    Note("failed " + std::to_string(opcode) + " " + std::to_string(status));
  }

  // What AnswerWaitTmrTimer does in the update run modes: while a packet's notification is
  // awaited the limit is kReceiptWaitMs from the packet, otherwise 10 ticks.
  void AnswerTick() {
    const bool goOn = pollNotification && session.AwaitingReceipt() ? !session.ReceiptOverdue()
                                                                    : ++pollCount < 10;
    if (goOn) {
      ++polls;
      std::optional<std::vector<uint8_t>> notification;
      if (peer) notification = peer->Fetch(clock.Now());
      if (notification) {
        Notify(*notification);
      } else {
        NoNotification();
      }
      return;
    }
    answerTimer.SetEnabled(false);
    Log(1, "Нет ответа");
    quiet = false;
    session.RetryAfterTimeout();
  }
  // The dispatcher's "BLE_NOTIF:" action.
  void Notify(const std::vector<uint8_t>& afterKeyword) {
    answerTimer.SetEnabled(false);
    answerTimer.SetInterval(1000);
    session.HandleNotification(afterKeyword.data(), afterKeyword.size());
  }
  // The dispatcher's "NO_NOTIF" action.
  void NoNotification() {
    if (!quiet) {
      ++noNotifCount;
      Log(2, "NO_NOTIF " + std::to_string(noNotifCount));
    }
    if (noNotifCount >= 9) quiet = false;
  }

  // "5424,5425:" + the notification bytes, as the dispatcher hands them over.
  // Sized once and filled: an insert after the prefix draws a wrong -Warray-bounds from GCC 12
  // at -O3.
  static std::vector<uint8_t> Notification(std::vector<uint8_t> bytes) {
    static constexpr std::string_view kPrefix = "5424,5425:";
    std::vector<uint8_t> all(kPrefix.size() + bytes.size());
    std::copy(kPrefix.begin(), kPrefix.end(), all.begin());
    std::copy(bytes.begin(), bytes.end(),
              all.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()));
    return all;
  }
  void Deliver(std::vector<uint8_t> bytes) { Notify(Notification(std::move(bytes))); }

  void Note(std::string what) { events.push_back(std::move(what)); }
  std::vector<std::string> TakeEvents() { return std::exchange(events, {}); }
  // Virtual time of the first log line with the given text.
  std::optional<uint64_t> LoggedAt(const std::string& text) const {
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i].text == text) return logAt[i];
    return std::nullopt;
  }
  // Log lines with the given text.
  int Count(const std::string& text) const {
    int n = 0;
    for (const LogLine& line : log) n += line.text == text ? 1 : 0;
    return n;
  }

  vx::VirtualClock clock{0};
  vx::dfu::DfuSession session;
  vx::FormTimer answerTimer{clock, "AnswerWaitTmr", 1000, false, [this] { AnswerTick(); }};
  vx::FormTimer workTimer{clock, "DfuWorkTimer", 1, false, [this] { session.Tick(); }};
  Peer* peer = nullptr;
  bool adapterOpen = true;
  bool quiet = false;
  bool pollNotification = false;
  int pollCount = 0;
  int noNotifCount = 0;
  int polls = 0;
  int activated = 0;
  std::vector<vx::dfu::DfuFailure> failures;  // what Failed reported, in order
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<LogLine> log;
  std::vector<uint64_t> logAt;  // virtual time of each log line
  std::vector<std::string> events;
};

}  // namespace dfutest
