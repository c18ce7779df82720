// A tag running its bootloader: it advertises "DfuTarg" and speaks Nordic's legacy BLE DFU
// protocol on service 0x1530 (5424): control point 0x1531 (5425), packet 0x1532 (5426). It
// behaves like the published single-bank legacy bootloader; see sim/README.md ("The virtual
// bootloader") for the whole model, what each write gets and the faults. The same hardware's
// running firmware is a DadiTag linked to it (sim/TagDevice.h): it asks for the bootloader with
// EnterBootloader and follows what the bootloader installs through Flash().
//
// Notifications (TagReply, due after a delay): a response 10 <request opcode> <status>, a packet
// receipt 11 <bytes received, u32 LE>, or for 07 the response 10 07 01 <bytes received, u32 LE>.
// They travel at the link's pace: a write reaches the tag at the next connection event (events
// every connection interval from the link's start), and its notification leaves at the event
// after it is ready, now and then (a seeded draw, the same every run) at the one after that.
//
// State lives as long as the object, across connections and adapter restarts; time moves it on
// (the flash erase, the reboot after a reset, the DFU inactivity time-out) whenever the tag is
// asked anything. Thread-safe like DadiTag: the adapter calls it under its own lock, a test may
// look at it or change it from another thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/Radio.h"

namespace vxsim {

inline constexpr uint16_t kDfuService = 0x1530;       // 5424
inline constexpr uint16_t kDfuControlPoint = 0x1531;  // 5425
inline constexpr uint16_t kDfuPacket = 0x1532;        // 5426
inline constexpr uint16_t kAnySoftdevice = 0xFFFE;    // in an init packet: any softdevice will do

enum DfuResponse : uint8_t {
  DfuSuccess = 1,
  DfuInvalidState = 2,
  DfuNotSupported = 3,
  DfuDataSize = 4,
  DfuCrcError = 5,
  DfuOperationFailed = 6,
};

// CRC-16/CCITT-FALSE as the bootloader computes it over the received image (its own code: a
// fault in the program's CRC must not hide behind a shared one).
uint16_t BootloaderCrc16(std::span<const uint8_t> bytes);

// The marker resources/MakeImage.cpp puts at the start of the images it makes: "VXSIMAPP", the
// kind ('E' an eraser, 'F' firmware), the version length and text. Nothing for other images.
struct ImageMarker {
  char kind = 0;
  std::string version;
  bool operator==(const ImageMarker&) const = default;
};
std::optional<ImageMarker> ReadImageMarker(std::span<const uint8_t> image);

struct BootloaderFaults {
  // Responses to this request opcode are never sent (0x11: no packet receipts at all).
  std::optional<uint8_t> silentOpcode;
  // The next N notifications of any kind are lost.
  uint32_t dropNotifications = 0;
  // The receipt after this many data packets is lost.
  std::optional<uint32_t> loseReceiptAfter;
  // Validate answers this status whatever the CRC says (the state follows the status).
  std::optional<uint8_t> validateStatus;
  // The data packet with this number (1-based) is stored with one bit flipped, as if corrupted
  // on the way; validate then fails with the CRC error.
  std::optional<uint32_t> corruptPacket;
  // The tag takes this many more data packets (counting down); the next one finds it gone: that
  // packet is lost and the tag leaves range, keeping its DFU state (radio loss, not a reset).
  std::optional<uint32_t> leaveAfterPackets;
  // Added to the delay of every notification.
  uint32_t lateMs = 0;
  // The data packet with this number (1-based, counting every packet that reached the
  // characteristic) arrives twice in one connection event, as from an adapter that sent it
  // again (the second copy's receipt is lost for want of a transmit buffer); or never arrives.
  std::optional<uint32_t> packetTwice;
  std::optional<uint32_t> packetLost;

  bool operator==(const BootloaderFaults&) const = default;
};

// The connection parameters the published legacy bootloader asks the central for: an interval
// of 15 to 30 ms, no slave latency (it answers at every event), a 4 s supervision timeout. The
// central (the adapter's module) grants the interval; the model's default pick, in the 1.25 ms
// units BLE counts it in, is below, and a scenario's `conn_interval` grants another.
inline constexpr uint32_t kConnIntervalUnitUs = 1250;
inline constexpr uint16_t kBootloaderMinIntervalUnits = 12;  // 15 ms
inline constexpr uint16_t kBootloaderMaxIntervalUnits = 24;  // 30 ms
inline constexpr uint16_t kBootloaderSlaveLatency = 0;
inline constexpr uint32_t kBootloaderSupervisionMs = 4000;
static_assert(kBootloaderSupervisionMs == kSupervisionMs);
inline constexpr uint16_t kDefaultConnIntervalUnits = 18;  // 22.5 ms
// Data packets the bootloader's transport holds between their arrival and their flash write.
inline constexpr uint32_t kBootloaderReceiveBuffers = 8;
// The air time of one data packet in a connection event at 1 Mbit/s: the 20 bytes with their
// ATT, L2CAP and link-layer headers (some 39 bytes, 312 us), the inter-frame spaces and the
// empty acknowledgement; packets written together follow one another this far apart.
inline constexpr uint32_t kDataPacketAirUs = 700;
// The flash's time to write one 32-bit word: of the order the nRF51's datasheet
// gives (some 41 to 46 us); a 20-byte packet is five words.
inline constexpr uint32_t kFlashWordWriteUs = 46;

struct BootloaderConfig {
  uint32_t foundAfterMs = 1500;
  uint32_t connectDelayMs = 1000;
  // The supervision timeout the bootloader asks for: a link it stops answering is reported
  // lost this long after.
  uint32_t supervisionMs = kSupervisionMs;
  // The link's connection interval in 1.25 ms units. 0: no connection events; a notification is
  // then due notifyDelayMs after its write, flat (tests that want instant or fixed timing).
  uint16_t connIntervalUnits = kDefaultConnIntervalUnits;
  // Percent of notifications that miss the first connection event after they are ready and go
  // at the next one; which ones is drawn from slipSeed, the same every run.
  uint32_t slipPercent = 25;
  uint32_t slipSeed = 1;
  uint32_t notifyDelayMs = 0;          // the bootloader's own time before a notification is ready
  uint32_t eraseMs = 2000;             // flash erase between the image size and its response
  uint32_t rebootMs = 2000;            // silent after a reset until it advertises again
  uint32_t dfuTimeoutMs = 120000;      // no DFU packet this long: the bootloader resets
  uint32_t maxImageSize = 128 * 1024;  // what the flash takes
  // Data packets wait in receiveBuffers buffers for the flash, which writes one after another,
  // flashWordWriteUs a word. A packet that arrives with every buffer taken is dropped and
  // answered 10 03 06 (operation failed). With a receipt after every packet at most one waits.
  uint32_t receiveBuffers = kBootloaderReceiveBuffers;
  uint32_t flashWordWriteUs = kFlashWordWriteUs;
  uint16_t softdevice = 0x0081;        // the installed softdevice's id
  uint16_t deviceType = 0xFFFF;        // 0xFFFF: not set, any device type is accepted
  uint16_t deviceRevision = 0xFFFF;    // 0xFFFF: not set, any revision is accepted
  bool wordSizedOnly = true;           // image sizes and data packets in whole 32-bit words
  bool applicationValid = true;        // the flash holds a valid application (not erased)
  std::vector<uint8_t> application;    // its bytes, when known
  bool inRange = true;
  BootloaderFaults faults;

  bool operator==(const BootloaderConfig&) const = default;
};

enum class BootMode {
  Bootloader,   // advertising "DfuTarg" (or silent while it reboots)
  Application,  // the application runs: the tag no longer answers as "DfuTarg"
};

// What the flash holds and runs, as the application side of the same tag follows it.
struct FlashState {
  BootMode mode = BootMode::Bootloader;
  // The application runs and its start-up is over: it advertises.
  bool applicationUp = false;
  bool applicationValid = true;  // false: erased, the tag can only sit in its bootloader
  uint32_t installs = 0;         // images activated since the tag was made, erasers included
  uint32_t erasures = 0;         // eraser runs since the tag was made
  std::optional<ImageMarker> installed;  // the marker of the image activated last, if it had one

  bool operator==(const FlashState&) const = default;
};

class BootloaderTag : public RadioTag {
 public:
  explicit BootloaderTag(BootloaderConfig config = {});

  std::string AdvertisedName() const override;
  bool InRange(uint32_t now) const override;
  void Connected(uint32_t now) override;
  void Disconnected(uint32_t now) override;
  // The bootloader has no tag frame service.
  std::vector<TagReply> WriteString(std::span<const uint8_t> frame, uint32_t now) override;
  std::vector<TagReply> WriteCharacteristic(uint16_t service, uint16_t characteristic,
                                            std::span<const uint8_t> payload,
                                            uint32_t now) override;
  Airtime Radio() const override;
  LinkSide OnLink(uint32_t now) const override;
  // Notifications go out only once the central enabled them on this link; until then the
  // control point refuses writes ("client characteristic configuration improperly configured"),
  // as the published bootloader does. The packet characteristic takes writes either way.
  void NotificationsEnabled() override;
  bool RefusesWrite(uint16_t service, uint16_t characteristic) const override;

  BootloaderConfig Config() const;
  // Range, timing and faults may change at any time.
  void Update(const std::function<void(BootloaderConfig&)>& change);
  // Power lost and back: the bootloader starts afresh (an application still valid runs at
  // once). Without a tick the DFU timer starts at the next question.
  void PowerCycle(uint32_t now);
  void PowerCycle();
  // The running application asks for its bootloader (0xFE): it resets into it and advertises
  // "DfuTarg" after rebootMs.
  void EnterBootloader(uint32_t now);
  // Puts the tag in the state it would be in after being switched on with this flash: an
  // application runs at once (Mode Application), or with none (erased) the bootloader advertises
  // at once. For a tag that comes with a history (a scenario's erased tag, a kept state).
  void SetApplication(std::optional<std::vector<uint8_t>> application);

  BootMode Mode(uint32_t now) const;
  // The flash as it stands, or after time moved the model on to `now`.
  FlashState Flash() const;
  FlashState Flash(uint32_t now) const;
  // Called after a characteristic write changed the flash (an erase, an image activated, a
  // reset that started the application), outside the tag's lock.
  void SetFlashListener(std::function<void()> listener);
  // The application the tag runs (Mode Application) or last ran.
  std::vector<uint8_t> Application() const;
  // Images the tag booted since it was made (the eraser counts: it runs, then resets).
  uint32_t Boots() const;
  // Data bytes taken in the current transfer, and data packets taken since it was made.
  uint32_t BytesReceived() const;
  uint32_t DataPackets() const;
  // The delays the notifications caused by data packets (receipts, the response to the last
  // packet) were sent with, from the write to the tick they reached the adapter's radio.
  struct NotifyTiming {
    uint32_t count = 0;
    uint64_t totalMs = 0;
    uint32_t slipped = 0;  // of them sent an event later than they could have gone
    double MeanMs() const { return count ? static_cast<double>(totalMs) / count : 0; }
  };
  NotifyTiming DataNotifications() const;
  bool IsConnected() const;

 private:
  // What the bootloader's flash side is doing.
  enum class FlashPhase { Idle, Erasing, Ready, InitPacket, Receiving, ValidateFailed, Validated };
  // What a write to the packet characteristic is taken for (set by the control point).
  enum class Expect { Nothing, StartPacket, InitPacket, Data };

  struct Dfu {
    FlashPhase flash = FlashPhase::Idle;
    Expect expect = Expect::Nothing;
    uint8_t updateMode = 0;
    uint32_t imageSize = 0;
    uint32_t eraseDoneAt = 0;
    std::vector<uint8_t> init;
    uint16_t initCrc = 0;
    std::vector<uint8_t> data;
    uint32_t packets = 0;  // data packets taken in this transfer
    bool overflowed = false;
    uint32_t bytesReceived = 0;  // the transport's count, reported in receipts
    bool receipts = false;
    uint16_t receiptEvery = 0;
    uint16_t receiptCountdown = 0;
    uint32_t lastActivity = 0;
    uint32_t arrivals = 0;  // data packets that reached the characteristic, faults counted
    // When the packets still in the receive buffers are written (microseconds of the clock),
    // in order.
    std::deque<uint64_t> flashDoneUs;
    uint64_t lastArrivalUs = 0;
  };

  // Brings the state up to `now`: erase done, reboot over, DFU time-out.
  void Settle(uint32_t now) const;
  bool Rebooting(uint32_t now) const;
  bool AdvertisingLocked(uint32_t now) const;
  void ControlPoint(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out);
  void Packet(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out);
  void StartPacket(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out);
  void InitPacket(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out);
  void DataPacket(std::span<const uint8_t> p, uint32_t now, std::vector<TagReply>& out);
  uint8_t InitComplete();
  uint8_t Validate(uint32_t now);
  void Activate(uint32_t now);
  // The bootloader resets at `at`: a valid application runs, otherwise it comes back in itself.
  void Reset(uint32_t at) const;
  // Runs `image` from `at`; the application advertises from `upAt` (nothing: at once).
  void Boot(const std::vector<uint8_t>& image, uint32_t at, std::optional<uint32_t> upAt) const;
  void Restarted();
  FlashState FlashLocked() const;
  void Respond(uint8_t opcode, uint8_t status, std::vector<TagReply>& out, uint32_t delay = 0);
  // A notification the bootloader has ready notifyDelayMs + extraMs (+ lateMs) after the write
  // being handled; the connection events decide when it goes.
  void Emit(std::vector<uint8_t> bytes, uint32_t extraMs, std::vector<TagReply>& out);
  // Milliseconds from the write at writeAt_ until a notification ready `readyMs` after the write
  // reached the tag is over the air; `slipped` says whether it went an event late.
  uint32_t NotifyDelay(uint64_t readyMs, bool& slipped);
  // When the write being handled reaches the tag (the next connection event), in microseconds
  // of the clock.
  uint64_t ArrivalUs() const;
  // Takes a data packet arriving now into a receive buffer for the flash; false when every
  // buffer is still taken.
  bool Buffered(size_t bytes);
  bool Slips();  // the next draw of the slip generator
  void Reseed();

  mutable std::mutex lock_;
  mutable BootloaderConfig config_;
  // Time moves these on lazily, also from the const questions.
  mutable Dfu dfu_;
  mutable BootMode mode_ = BootMode::Bootloader;
  mutable bool started_ = false;            // the first question seen: the DFU timer runs
  mutable std::optional<uint32_t> backAt_;  // rebooting: advertises again at this tick
  mutable uint32_t boots_ = 0;
  mutable std::vector<uint8_t> ran_;      // the image that ran last
  mutable std::optional<uint32_t> upAt_;  // the application started: it advertises from then
  mutable uint32_t erasures_ = 0;
  uint32_t installs_ = 0;
  std::optional<ImageMarker> installed_;
  uint32_t dataPackets_ = 0;
  bool connected_ = false;
  bool notifying_ = false;  // the central enabled notifications on this link
  // The link's time: its connection events count from linkStart_ (tick 0 before any link);
  // notifications leave in order, none before lastLeaveUs_ (microseconds from linkStart_).
  uint32_t linkStart_ = 0;
  uint64_t lastLeaveUs_ = 0;
  uint32_t writeAt_ = 0;    // the write being handled
  bool dataWrite_ = false;  // ... is a data packet
  uint32_t slipState_ = 0;
  NotifyTiming dataNotifications_;
  std::function<void()> listener_;
};

}  // namespace vxsim
