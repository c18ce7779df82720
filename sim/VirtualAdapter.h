// The USB adapter's firmware as the program sees it over the link: messages come in as write
// pieces, answers queue up for the host to read.
//
// Framing. The program cuts every write into pieces of at most 64 bytes. A piece shorter than
// 64 bytes ends a message; a piece of exactly 64 bytes means more follows. A message whose
// length is a multiple of 64 therefore stays incomplete until the next write arrives and is
// joined with it, as on the real link.
//
// Messages. A message that matches an entry of the command table runs its handler. Text
// commands are answered; binary blocks ("BLE_SET_TARGET_UUID_", "BLE_STR_SEND:",
// "BLE_NOTIF_SEND_") never are: whatever they cause comes with a later text poll. An unknown
// message of printable ASCII is answered "ERROR\r\n"; any other unknown message counts as a
// binary block and gets nothing. Every complete message goes into the log with its tick.
//
// Answers of the built-in commands:
//   "FL_READ_VERSION$"  -> usbVersion + "\r\n"           ("VXDN-4.04\r\n" by default)
//   "READ_BLE_VERSION"  -> bleVersion + "\r\n"           ("BLE_DN-1.02\r\n"), see BleSilence
//   "BLE_PWR_OFF"       -> "BLE_PWR_OFF_OK\r\n"          (switches the Bluetooth module off)
//   "BLE_PWR_ON"        -> "BLE_PWR_ON_OK\r\n"           (switches it on)
// The Bluetooth module does not answer while it is switched off. The two power acknowledgements
// come only with ModuleTiming::powerAck (off by default: the program never acts on them).
//
// Timing. Commands are carried out at once; their answers leave in the order of the commands,
// each answerDelayMs after its command (or after the answer before it), plus the module's own
// time for the commands of ModuleTiming, plus the USB round trip (usbTurnaroundMs). Behind the FTDI
// back-end (SetFtdiPackets) the answers then reach the host in USB packets of at most 62 payload
// bytes: a full packet at once, the last partial one when the chip's latency timer runs out; an
// answer that follows within that time joins the partial packet. The timer starts at latencyMs
// (the chip as it comes); the host may set it (SetLatencyTimer), and the chip keeps what was set
// until it loses power (Restart).
//
// Threads: every member function may be called from any thread; one mutex guards the whole
// state. Command handlers run while it is held and must use only their CommandContext.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "sim/VirtualTag.h"

namespace vxsim {

inline constexpr size_t kUsbPiece = 64;
// Payload of one USB packet of an FTDI chip: 64 bytes less its 2 modem status bytes.
inline constexpr size_t kFtdiPacketPayload = 62;
// The chip's latency timer as it comes out of the box, until the host sets another.
inline constexpr uint32_t kFtdiDefaultLatencyMs = 16;
// A full-speed USB round trip: the command goes out in a transfer that waits for the next 1 ms
// frame, the answer comes back in one that waits for another. Through the maker's driver that is
// all; an FTDI chip adds its latency timer for a part-filled packet (modelled apart), and its
// serial side to the adapter's controller, whose speed is not known, is left out.
inline constexpr uint32_t kVendorTurnaroundMs = 2;
inline constexpr uint32_t kFtdiTurnaroundMs = 2;
inline constexpr std::string_view kUnknownCommandAnswer = "ERROR\r\n";
inline constexpr std::string_view kPowerOffAnswer = "BLE_PWR_OFF_OK\r\n";
inline constexpr std::string_view kPowerOnAnswer = "BLE_PWR_ON_OK\r\n";

// How the Bluetooth module answers "READ_BLE_VERSION".
enum class BleSilence {
  None,             // answers whenever it is switched on
  UntilPowerCycle,  // silent until it has been switched off and on again (after every restart)
  Always,           // never answers
};

// How long the Bluetooth module takes over the commands that make it work (milliseconds from
// the command to its answer). Every other command is answered in answerDelayMs.
struct ModuleTiming {
  uint32_t powerOffMs = 50;
  uint32_t powerOnMs = 300;     // the module starts up
  uint32_t scanStartMs = 100;   // "BLE_SCAN_F:" -> "BLE_SCAN_F_OK"
  uint32_t connectMs = 150;     // "BLE_CONNECT:" -> "BLE_CONNECT_START"
  uint32_t disconnectMs = 100;  // "DISCONNECT" -> "BLE_DISCONNECTED"
  // "BLE_PWR_OFF_OK" / "BLE_PWR_ON_OK" are sent. Nothing the program does depends on them.
  bool powerAck = false;
  // A notification that came over the air is handed to the firmware, ready for "BLE_NOTIF_GET",
  // this long later (the module's turn-around).
  uint32_t relayMs = 1;
  // After a connection the module switches the linked tag's notifications on (it writes the
  // client characteristic configuration of each characteristic that notifies). false: it
  // does not, and a DFU control point refuses every write.
  bool enablesNotifications = true;

  // Everything at once and acknowledged: for tests of the firmware's framing and answers.
  static ModuleTiming Instant() { return {0, 0, 0, 0, 0, true, 0, true}; }
  bool operator==(const ModuleTiming&) const = default;
};

// What the firmware reports and the faults it shows. A restart (replug) keeps all of it.
struct AdapterSettings {
  std::string usbVersion = "VXDN-4.04";
  std::string bleVersion = "BLE_DN-1.02";
  bool silent = false;  // answers nothing at all
  BleSilence bleSilence = BleSilence::None;
  uint32_t answerDelayMs = 0;  // an answer becomes readable this long after its command
  // The USB round trip of a command and its answer, on top of everything else; unset: the
  // default of the back-end the adapter is served through (kVendorTurnaroundMs,
  // kFtdiTurnaroundMs). 0 for tests of the firmware's answers themselves.
  std::optional<uint32_t> usbTurnaroundMs;
  // 0: answers come whole. N: the first N bytes of an answer come first; the rest becomes
  // readable only after they were read, so one read of the queue returns half an answer.
  uint32_t splitAfter = 0;
  ModuleTiming module;
  // The FTDI chip's latency timer as it powers up; only for an adapter behind the FTDI
  // back-end. Choosing another sets the timer in force too.
  uint32_t latencyMs = kFtdiDefaultLatencyMs;

  bool operator==(const AdapterSettings&) const = default;
};

// The adapter's Bluetooth module: its power and the state of its silence fault.
struct BleModule {
  bool powered = true;
  bool latched = false;  // BleSilence::UntilPowerCycle not yet cleared
  bool sawOff = false;   // switched off since the fault was armed

  void SwitchOff();
  void SwitchOn();  // after a switch-off this clears the latched silence
  bool Answers(BleSilence silence) const;
};

enum class MessageKind { Text, Binary };

// One complete message as the adapter received it.
struct ReceivedMessage {
  uint32_t tick = 0;  // clock tick when its last piece arrived
  MessageKind kind = MessageKind::Text;
  std::vector<uint8_t> bytes;

  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
};

// What a command handler sees. It lives only while the handler runs.
class CommandContext {
 public:
  std::span<const uint8_t> Message() const { return message_; }
  // The bytes after the command's key (empty for an exact text command).
  std::span<const uint8_t> Argument() const { return message_.subspan(keyLength_); }
  MessageKind Kind() const { return kind_; }
  uint32_t Now() const { return now_; }
  const AdapterSettings& Settings() const { return settings_; }
  // The Bluetooth module; handlers of the radio commands switch it.
  BleModule& Ble() const { return *ble_; }
  // Whether the module answers now (power and BleSilence).
  bool BleAnswers() const { return ble_->Answers(settings_.bleSilence); }
  const std::vector<std::shared_ptr<VirtualTag>>& Tags() const { return *tags_; }

  // Appends to the answer block of this command. Binary blocks are never answered: for them
  // this does nothing.
  void Answer(std::string_view bytes);
  void Answer(std::span<const uint8_t> bytes);
  // The few binary blocks the firmware does answer (a DFU write it took) answer through this;
  // Answer drops what a binary block would get.
  void AnswerBlock(std::string_view bytes) { answer_.append(bytes); }
  // The answer comes this much later than answerDelayMs alone would make it (the module's time).
  void AnswerAfter(uint32_t ms) { extraDelayMs_ = ms; }

 private:
  friend class VirtualAdapter;
  CommandContext(std::span<const uint8_t> message, size_t keyLength, MessageKind kind, uint32_t now,
                 const AdapterSettings& settings, BleModule* ble,
                 const std::vector<std::shared_ptr<VirtualTag>>* tags)
      : message_(message),
        keyLength_(keyLength),
        kind_(kind),
        now_(now),
        settings_(settings),
        ble_(ble),
        tags_(tags) {}

  std::span<const uint8_t> message_;
  size_t keyLength_;
  MessageKind kind_;
  uint32_t now_;
  const AdapterSettings& settings_;
  BleModule* ble_;
  const std::vector<std::shared_ptr<VirtualTag>>* tags_;
  std::string answer_;
  uint32_t extraDelayMs_ = 0;
};

// An answer a replay gives: its bytes, readable this long after the message.
struct TimedAnswer {
  uint32_t delayMs = 0;
  std::string bytes;
  bool operator==(const TimedAnswer&) const = default;
};
// Takes every message in place of the command table (a capture played back): the answers to
// give, whatever the message's kind. Runs under the adapter's lock, like a command handler.
using ReplayHandler =
    std::function<std::vector<TimedAnswer>(std::span<const uint8_t> message, uint32_t now)>;

// One entry of the command table.
struct Command {
  std::string key;      // the whole text command, or the prefix of a command with an argument
  bool prefix = false;  // key starts the message; the rest is the argument
  MessageKind kind = MessageKind::Text;
  std::function<void(CommandContext&)> handler;
};

class VirtualAdapter {
 public:
  explicit VirtualAdapter(vx::Clock& clock, AdapterSettings settings = {});
  VirtualAdapter(const VirtualAdapter&) = delete;
  VirtualAdapter& operator=(const VirtualAdapter&) = delete;

  // ---- the link, host side
  // One write of the host: cut into 64-byte pieces, joined into messages, handled.
  void HostWrite(std::span<const uint8_t> bytes);
  // Bytes the host can read now.
  size_t HostReadable() const;
  // Takes at most `max` readable bytes; never crosses from the first part of a split answer
  // into its second.
  size_t HostRead(uint8_t* buffer, size_t max);
  // Milliseconds until something becomes readable: 0 when something is, nothing when no
  // answer is pending at all.
  std::optional<uint32_t> MsUntilReadable() const;
  // Answers leave in USB packets of an FTDI chip (see Timing above), and the USB round trip
  // is the FTDI back-end's. The bus sets this for the adapters it serves through it.
  void SetFtdiPackets(bool on);
  // The USB round trip in force: usbTurnaroundMs, or the back-end's default.
  uint32_t TurnaroundMs() const;
  // The FTDI chip's latency timer in force, and the host's request to set it (the driver checks
  // the range). A packet already waiting keeps the time it was given.
  uint32_t LatencyMs() const;
  void SetLatencyTimer(uint32_t ms);
  // Forgets the answers not yet read / the incomplete message.
  void DropAnswers();
  void DropIncomplete();
  // Loss of power (unplug, replug): incomplete message, pending answers and the Bluetooth
  // module's state go, the latency timer is latencyMs again; settings, commands, tags and the
  // log stay.
  void Restart();

  // ---- settings and faults
  AdapterSettings Settings() const;
  void SetSettings(const AdapterSettings& settings);
  void Update(const std::function<void(AdapterSettings&)>& change);
  bool BlePowered() const;

  // ---- what the adapter received
  std::vector<ReceivedMessage> Log() const;
  void ClearLog();

  // ---- extension points
  // Adds a command, or replaces the one with the same key and kind of match.
  void SetCommand(Command command);
  void AddTag(std::shared_ptr<VirtualTag> tag);
  // The tags added, in order.
  std::vector<std::shared_ptr<VirtualTag>> Tags() const;
  // Runs at every restart, after the module's state went, with the clock tick (the radio drops
  // its scan and link there). Like a command handler it runs under the lock and must not call
  // the adapter's public functions.
  void AddRestartHandler(std::function<void(uint32_t now)> handler);
  // Every message goes to `handler` instead of the command table; its answers leave at the
  // times it gives (the USB packets of an FTDI chip still apply). Faults of the settings
  // (silent, split answers) still act. An empty handler gives the table back.
  void SetReplay(ReplayHandler handler);

 private:
  struct Chunk {
    std::vector<uint8_t> bytes;
    size_t taken = 0;
    uint32_t readyAt = 0;
    bool held = false;    // second part of a split answer, not yet released
    bool packet = false;  // one USB packet of an FTDI chip
  };

  void InstallBuiltins();
  void HandleMessage(std::vector<uint8_t> message);  // lock held
  const Command* FindCommand(std::span<const uint8_t> message) const;
  void QueueAnswer(const std::string& answer, uint32_t extraDelayMs);  // lock held
  void QueueAnswerAt(std::string_view answer, uint32_t arrival);        // lock held
  // Queues bytes that reach the host side at `arrival` (lock held).
  void QueuePart(std::string_view bytes, uint32_t arrival, bool held);
  bool Due(const Chunk& chunk) const;
  void RearmBle();                    // lock held
  uint32_t TurnaroundLocked() const;  // lock held

  vx::Clock& clock_;
  mutable std::mutex lock_;
  AdapterSettings settings_;
  std::vector<Command> commands_;
  ReplayHandler replay_;
  std::vector<std::shared_ptr<VirtualTag>> tags_;
  std::vector<std::function<void(uint32_t)>> restartHandlers_;
  std::vector<uint8_t> incomplete_;
  std::deque<Chunk> answers_;
  uint32_t lastArrival_ = 0;  // when the newest queued answer left the firmware
  bool ftdiPackets_ = false;
  uint32_t latencyMs_;  // the FTDI latency timer in force
  std::vector<ReceivedMessage> log_;
  BleModule ble_;
};

}  // namespace vxsim
