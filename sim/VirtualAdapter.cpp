#include "sim/VirtualAdapter.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vxsim {

namespace {

bool Printable(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
}

bool StartsWith(std::span<const uint8_t> bytes, std::string_view key) {
  return bytes.size() >= key.size() && std::memcmp(bytes.data(), key.data(), key.size()) == 0;
}

bool Equals(std::span<const uint8_t> bytes, std::string_view key) {
  return bytes.size() == key.size() && StartsWith(bytes, key);
}

// Prefixes of the binary blocks the program sends. Until virtual tags take them over they are
// only logged: the adapter has nowhere to forward them.
constexpr std::string_view kBinaryPrefixes[] = {"BLE_SET_TARGET_UUID_",
                                                "BLE_STR_SEND:", "BLE_NOTIF_SEND_"};

}  // namespace

// ---- BleModule -------------------------------------------------------------------------------

void BleModule::SwitchOff() {
  powered = false;
  sawOff = true;
}

void BleModule::SwitchOn() {
  powered = true;
  if (sawOff) latched = false;
}

bool BleModule::Answers(BleSilence silence) const {
  return powered && !latched && silence != BleSilence::Always;
}

// ---- CommandContext --------------------------------------------------------------------------

void CommandContext::Answer(std::string_view bytes) {
  if (kind_ == MessageKind::Text) answer_.append(bytes);
}

void CommandContext::Answer(std::span<const uint8_t> bytes) {
  Answer(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- VirtualAdapter --------------------------------------------------------------------------

VirtualAdapter::VirtualAdapter(vx::Clock& clock, AdapterSettings settings)
    : clock_(clock), settings_(std::move(settings)), latencyMs_(settings_.latencyMs) {
  InstallBuiltins();
  RearmBle();
}

void VirtualAdapter::InstallBuiltins() {
  auto text = [this](std::string key, std::function<void(CommandContext&)> handler) {
    commands_.push_back({std::move(key), false, MessageKind::Text, std::move(handler)});
  };
  text("FL_READ_VERSION$", [](CommandContext& c) {
    c.Answer(c.Settings().usbVersion);
    c.Answer("\r\n");
  });
  text("READ_BLE_VERSION", [](CommandContext& c) {
    if (!c.BleAnswers()) return;
    c.Answer(c.Settings().bleVersion);
    c.Answer("\r\n");
  });
  text("BLE_PWR_OFF", [](CommandContext& c) {
    c.Ble().SwitchOff();
    c.AnswerAfter(c.Settings().module.powerOffMs);
    if (c.Settings().module.powerAck) c.Answer(kPowerOffAnswer);
  });
  text("BLE_PWR_ON", [](CommandContext& c) {
    c.Ble().SwitchOn();
    c.AnswerAfter(c.Settings().module.powerOnMs);
    if (c.Settings().module.powerAck) c.Answer(kPowerOnAnswer);
  });
  for (std::string_view prefix : kBinaryPrefixes)
    commands_.push_back({std::string(prefix), true, MessageKind::Binary, [](CommandContext&) {}});
}

void VirtualAdapter::RearmBle() {
  ble_ = BleModule{};
  ble_.latched = settings_.bleSilence == BleSilence::UntilPowerCycle;
}

void VirtualAdapter::HostWrite(std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // A write is a sequence of 64-byte pieces; only a short piece closes the message.
  while (!bytes.empty()) {
    const auto piece = bytes.first(std::min(bytes.size(), kUsbPiece));
    bytes = bytes.subspan(piece.size());
    incomplete_.insert(incomplete_.end(), piece.begin(), piece.end());
    if (piece.size() < kUsbPiece) HandleMessage(std::exchange(incomplete_, {}));
  }
}

const Command* VirtualAdapter::FindCommand(std::span<const uint8_t> message) const {
  const Command* best = nullptr;
  for (const Command& c : commands_) {
    if (!c.prefix) {
      if (Equals(message, c.key)) return &c;  // an exact command wins over any prefix
    } else if (StartsWith(message, c.key) && (!best || c.key.size() > best->key.size())) {
      best = &c;
    }
  }
  return best;
}

void VirtualAdapter::HandleMessage(std::vector<uint8_t> message) {
  const uint32_t now = clock_.TickCount();
  if (replay_) {
    log_.push_back({now, Printable(message) ? MessageKind::Text : MessageKind::Binary, message});
    if (settings_.silent) return;
    for (const TimedAnswer& a : replay_(message, now)) QueueAnswerAt(a.bytes, now + a.delayMs);
    return;
  }
  const Command* command = FindCommand(message);
  MessageKind kind =
      command ? command->kind : (Printable(message) ? MessageKind::Text : MessageKind::Binary);
  log_.push_back({now, kind, message});

  CommandContext context(message, command ? command->key.size() : 0, kind, now, settings_, &ble_,
                         &tags_);
  if (command)
    command->handler(context);
  else
    context.Answer(kUnknownCommandAnswer);
  if (!settings_.silent && !context.answer_.empty())
    QueueAnswer(context.answer_, context.extraDelayMs_);
}

namespace {

// Signed difference: right across the wrap of the tick counter.
bool NotBefore(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) >= 0;
}

}  // namespace

void VirtualAdapter::QueueAnswer(const std::string& answer, uint32_t extraDelayMs) {
  QueueAnswerAt(answer, clock_.TickCount() + TurnaroundLocked() + settings_.answerDelayMs +
                            extraDelayMs);
}

void VirtualAdapter::QueueAnswerAt(std::string_view answer, uint32_t arrival) {
  // One command at a time: an answer never overtakes the one before it.
  if (!answers_.empty() && !NotBefore(arrival, lastArrival_)) arrival = lastArrival_;
  lastArrival_ = arrival;
  const size_t first = settings_.splitAfter > 0 && settings_.splitAfter < answer.size()
                           ? settings_.splitAfter
                           : answer.size();
  QueuePart(answer.substr(0, first), arrival, false);
  if (first < answer.size()) QueuePart(answer.substr(first), arrival, true);
}

void VirtualAdapter::QueuePart(std::string_view bytes, uint32_t arrival, bool held) {
  if (!ftdiPackets_) {
    answers_.push_back({{bytes.begin(), bytes.end()}, 0, arrival, held, false});
    return;
  }
  // The chip sends a packet as soon as it is full; the rest waits for the latency timer, and
  // bytes that come meanwhile join it.
  if (!held && !answers_.empty()) {
    Chunk& last = answers_.back();
    if (last.packet && !last.held && last.taken == 0 && last.bytes.size() < kFtdiPacketPayload &&
        !NotBefore(arrival, last.readyAt)) {
      const size_t n = std::min(kFtdiPacketPayload - last.bytes.size(), bytes.size());
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.begin() + n);
      bytes.remove_prefix(n);
      if (last.bytes.size() == kFtdiPacketPayload) last.readyAt = arrival;
    }
  }
  for (bool first = true; !bytes.empty(); first = false) {
    const size_t n = std::min(kFtdiPacketPayload, bytes.size());
    const uint32_t sent = n == kFtdiPacketPayload ? arrival : arrival + latencyMs_;
    answers_.push_back({{bytes.begin(), bytes.begin() + n}, 0, sent, held && first, true});
    bytes.remove_prefix(n);
  }
}

bool VirtualAdapter::Due(const Chunk& chunk) const {
  return NotBefore(clock_.TickCount(), chunk.readyAt);
}

void VirtualAdapter::SetFtdiPackets(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  ftdiPackets_ = on;
}

uint32_t VirtualAdapter::TurnaroundMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return TurnaroundLocked();
}

uint32_t VirtualAdapter::LatencyMs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return latencyMs_;
}

void VirtualAdapter::SetLatencyTimer(uint32_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  latencyMs_ = ms;
}

uint32_t VirtualAdapter::TurnaroundLocked() const {
  return settings_.usbTurnaroundMs.value_or(ftdiPackets_ ? kFtdiTurnaroundMs : kVendorTurnaroundMs);
}

size_t VirtualAdapter::HostReadable() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t count = 0;
  for (const Chunk& c : answers_) {
    if (c.held || !Due(c)) break;
    count += c.bytes.size() - c.taken;
  }
  return count;
}

size_t VirtualAdapter::HostRead(uint8_t* buffer, size_t max) {
  std::lock_guard<std::mutex> guard(lock_);
  size_t done = 0;
  while (done < max && !answers_.empty()) {
    Chunk& c = answers_.front();
    if (c.held || !Due(c)) break;
    const size_t n = std::min(max - done, c.bytes.size() - c.taken);
    std::memcpy(buffer + done, c.bytes.data() + c.taken, n);
    c.taken += n;
    done += n;
    if (c.taken == c.bytes.size()) answers_.pop_front();
  }
  // The second part of a split answer shows up once the first was read, in a later read.
  if (done > 0 && !answers_.empty()) answers_.front().held = false;
  return done;
}

std::optional<uint32_t> VirtualAdapter::MsUntilReadable() const {
  std::lock_guard<std::mutex> guard(lock_);
  if (answers_.empty()) return std::nullopt;
  const Chunk& c = answers_.front();
  if (Due(c)) return 0;
  return c.readyAt - clock_.TickCount();
}

void VirtualAdapter::DropAnswers() {
  std::lock_guard<std::mutex> guard(lock_);
  answers_.clear();
}

void VirtualAdapter::DropIncomplete() {
  std::lock_guard<std::mutex> guard(lock_);
  incomplete_.clear();
}

void VirtualAdapter::Restart() {
  std::lock_guard<std::mutex> guard(lock_);
  incomplete_.clear();
  answers_.clear();
  RearmBle();
  latencyMs_ = settings_.latencyMs;  // the chip powers up with its own timer
  for (const auto& handler : restartHandlers_) handler(clock_.TickCount());
}

AdapterSettings VirtualAdapter::Settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return settings_;
}

void VirtualAdapter::SetSettings(const AdapterSettings& settings) {
  Update([&settings](AdapterSettings& s) { s = settings; });
}

void VirtualAdapter::Update(const std::function<void(AdapterSettings&)>& change) {
  std::lock_guard<std::mutex> guard(lock_);
  const BleSilence before = settings_.bleSilence;
  const uint32_t latencyBefore = settings_.latencyMs;
  change(settings_);
  if (settings_.latencyMs != latencyBefore) latencyMs_ = settings_.latencyMs;
  // A newly chosen silence fault starts from its beginning.
  if (settings_.bleSilence != before) {
    const bool powered = ble_.powered;
    RearmBle();
    ble_.powered = powered;
  }
}

bool VirtualAdapter::BlePowered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ble_.powered;
}

std::vector<ReceivedMessage> VirtualAdapter::Log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

void VirtualAdapter::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  log_.clear();
}

void VirtualAdapter::SetReplay(ReplayHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  replay_ = std::move(handler);
}

void VirtualAdapter::SetCommand(Command command) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Command& c : commands_) {
    if (c.key == command.key && c.prefix == command.prefix) {
      c = std::move(command);
      return;
    }
  }
  commands_.push_back(std::move(command));
}

void VirtualAdapter::AddTag(std::shared_ptr<VirtualTag> tag) {
  std::lock_guard<std::mutex> guard(lock_);
  tags_.push_back(std::move(tag));
}

std::vector<std::shared_ptr<VirtualTag>> VirtualAdapter::Tags() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tags_;
}

void VirtualAdapter::AddRestartHandler(std::function<void(uint32_t now)> handler) {
  std::lock_guard<std::mutex> guard(lock_);
  restartHandlers_.push_back(std::move(handler));
}

}  // namespace vxsim
