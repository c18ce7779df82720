// A DfuSession with the smallest window around it, on a virtual clock: DfuWorkTimer (1 ms), the
// program's answer poller on its timer (AnswerWaitTmr; its polls answered at once by the Peer,
// "Нет ответа" and the give-up retry of the update run modes), the dispatcher's "BLE_NOTIF:"
// and "NO_NOTIF" rules, and a record of every request the session makes of its link and of
// every wait it arms ("wait 1000 пакет инициализации", noted as the session's timers run). A Peer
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
#include "adapter/AnswerPoller.h"
#include "base/Clock.h"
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

class DfuHarness : public vx::dfu::DfuLink,
                   public vx::dfu::DfuListener,
                   public vx::adapter::AnswerPoller::Link {
 public:
  explicit DfuHarness(vx::dfu::DfuOptions options = {}) : session(clock, *this, *this, options) {
    clock.SetIdleHook([this] { NoteWait(); });
  }

  // --- DfuLink
  bool AdapterOpen() override { return adapterOpen; }
  void QueueBinary(const std::vector<uint8_t>& block) override {
    blocks.push_back(block);
    blockAt.push_back(clock.Now());
    const bool control = std::string(block.begin(), block.begin() + 25).ends_with("5425:");
    Note((control ? "write cp " : "write pk ") + Hex(block, 25));
    if (peer) peer->Write(block, clock.Now());
  }
  void Log(int level, const std::string& text) override {
    log.push_back({level, text});
    logAt.push_back(clock.Now());
    Note("log" + std::to_string(level) + " " + text);
  }
  void AwaitResponse() override {
    poller.Await(vx::adapter::Awaited::DfuResponse);
    Note("await response");
  }
  void AwaitReceipt() override {
    poller.Await(vx::adapter::Awaited::DfuReceipt);
    Note("await receipt");
  }
  void StopPolling() override {
    poller.Stop();
    Note("poll off");
  }
  void ResetNoNotifCount() override {
    noNotifCount = 0;
    Note("nonotif 0");
  }
  void SetQuietAnswers(bool on) override {
    quiet = on;
    Note(on ? "quiet on" : "quiet off");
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
  void ReconnectAfterReset() override {
    ++reconnects;
    Note("reconnect");
  }
  void ResetDone() override {
    ++resetsDone;
    Note("reset done");
  }
  // A wait the session armed since the last look is noted once, with when it began; the clock
  // looks after every timer handler, a test after a step it calls itself.
  void NoteWait() {
    const vx::dfu::DfuWait wait = session.Wait();
    if (wait.next == vx::dfu::DfuStep::None || wait.leftMs != wait.ms) return;
    if (waitNoted && waitNotedAt == clock.Now() && noted == wait.next) return;
    waitNoted = true;
    waitNotedAt = clock.Now();
    noted = wait.next;
    waits.push_back({wait.next, wait.ms, clock.Now()});
    Note("wait " + std::to_string(wait.ms) + " " + vx::dfu::StepName(wait.next));
  }

  // --- AnswerPoller::Link: the peer answers each poll at once, in the update run modes.
  bool WorkerOpen() override { return true; }
  bool PollPending(const std::string&) override { return false; }
  void SendPoll(const std::string& command) override {
    ++polls;
    pollTimes.push_back(clock.Now());
    if (command != "BLE_NOTIF_GET") ADD_FAILURE() << "a DFU wait polled with " << command;
    std::optional<std::vector<uint8_t>> notification;
    if (peer) notification = peer->Fetch(clock.Now());
    if (notification)
      Notify(*notification);
    else
      NoNotification();
  }
  uint32_t AnswerWaitMs() override { return vx::adapter::kAnswerWaitMs; }
  void NoWorker() override { Log(1, "Нет открытых устройств"); }
  void GaveUp(vx::adapter::Awaited) override {
    Log(1, "Нет ответа");
    quiet = false;
    session.AnswerGaveUp();
  }

  // The dispatcher's "BLE_NOTIF:" action.
  void Notify(const std::vector<uint8_t>& afterKeyword) {
    notifiedAt.push_back(clock.Now());
    poller.AnswerArrived();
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
  vx::FormTimer answerTimer{clock, "AnswerWaitTmr", 1000, false, [this] { poller.Tick(); }};
  vx::adapter::AnswerPoller poller{clock, answerTimer, *this};
  vx::FormTimer workTimer{clock, "DfuWorkTimer", 1, false, [this] { session.Tick(); }};
  Peer* peer = nullptr;
  bool adapterOpen = true;
  bool quiet = false;
  int noNotifCount = 0;
  int polls = 0;
  std::vector<uint64_t> pollTimes;  // virtual time of each poll
  int activated = 0;
  int reconnects = 0;
  int resetsDone = 0;
  // Every wait armed: the step after it, its length, when it began.
  struct Armed {
    vx::dfu::DfuStep next;
    uint32_t ms;
    uint64_t at;
    bool operator==(const Armed&) const = default;
  };
  std::vector<Armed> waits;
  bool waitNoted = false;
  uint64_t waitNotedAt = 0;
  vx::dfu::DfuStep noted = vx::dfu::DfuStep::None;
  std::vector<vx::dfu::DfuFailure> failures;  // what Failed reported, in order
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<uint64_t> blockAt;     // virtual time of each block
  std::vector<uint64_t> notifiedAt;  // virtual time of each notification handed over
  std::vector<LogLine> log;
  std::vector<uint64_t> logAt;  // virtual time of each log line
  std::vector<std::string> events;
};

// The red line after a failure status: its meaning in words, then what the tag is left with.
inline std::string Refused(const std::string& meaning, bool erased) {
  return "Загрузчик метки отказал — " + meaning + ". " +
         (erased ? "Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите "
                   "\"Зашить стертую метку\" с исправным файлом прошивки, чтобы вернуть ее к "
                   "работе"
                 : "Прошивка метки не изменена. Выберите другой файл прошивки");
}

}  // namespace dfutest
