// The virtual bootloader on its own: writes in, notifications out, byte for byte, with the
// published legacy bootloader's answers to writes out of order, its checks and the faults; and
// once behind the adapter's radio. Payloads are written out here by hand, not built with the
// program's code, so a fault on either side shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SimFixture.h"
#include "sim/BootloaderTag.h"

namespace {

using vxsim::BootloaderConfig;
using vxsim::BootloaderFaults;
using vxsim::BootloaderTag;
using vxsim::BootMode;
using vxsim::TagReply;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCp = vxsim::kDfuControlPoint;
constexpr uint16_t kPk = vxsim::kDfuPacket;

Bytes Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes SizePacket(uint32_t app) {
  return Cat(Bytes(8, 0), Le32(app));
}
Bytes InitPacket(uint16_t crc, uint16_t softdevice = 0x0081, uint16_t type = 0xFFFF,
                 uint16_t revision = 0) {
  return {uint8_t(type),
          uint8_t(type >> 8),
          uint8_t(revision),
          uint8_t(revision >> 8),
          0,
          0,
          0,
          0,
          1,
          0,
          uint8_t(softdevice),
          uint8_t(softdevice >> 8),
          uint8_t(crc),
          uint8_t(crc >> 8)};
}
Bytes Image(size_t size, uint8_t seed = 3) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 7));
  return b;
}
// An image the bootloader can read the kind and version of (see resources/MakeImage.cpp).
Bytes MarkedImage(char kind, const std::string& version, size_t size) {
  Bytes b = Image(size);
  const std::string head = "VXSIMAPP";
  std::copy(head.begin(), head.end(), b.begin());
  b[8] = static_cast<uint8_t>(kind);
  b[9] = static_cast<uint8_t>(version.size());
  std::copy(version.begin(), version.end(), b.begin() + 10);
  return b;
}
Bytes Response(uint8_t opcode, uint8_t status) {
  return {0x10, opcode, status};
}

class BootloaderTagTest : public ::testing::Test {
 protected:
  // Everything a write caused, delays included.
  std::vector<TagReply> Write(uint16_t characteristic, const Bytes& payload) {
    return tag->WriteCharacteristic(vxsim::kDfuService, characteristic, payload, now);
  }
  // The notification bytes a write caused, delays left out.
  std::vector<Bytes> Notes(uint16_t characteristic, const Bytes& payload) {
    std::vector<Bytes> out;
    for (const TagReply& r : Write(characteristic, payload)) out.push_back(r.bytes);
    return out;
  }
  // Start DFU with the size, through the erase.
  void Started(uint32_t size) {
    Write(kCp, {0x01, 0x04});
    ASSERT_EQ(Notes(kPk, SizePacket(size)), std::vector<Bytes>{Response(0x01, 0x01)});
    now += 2010;
  }
  // Started, init packet taken, receipts after every packet, receiving.
  void Receiving(const Bytes& image, uint16_t every = 1) {
    Started(static_cast<uint32_t>(image.size()));
    Write(kCp, {0x02, 0x00});
    Write(kPk, InitPacket(vxsim::BootloaderCrc16(image)));
    ASSERT_EQ(Notes(kCp, {0x02, 0x01}), std::vector<Bytes>{Response(0x02, 0x01)});
    EXPECT_TRUE(Notes(kCp, {0x08, uint8_t(every), uint8_t(every >> 8)}).empty());
    EXPECT_TRUE(Notes(kCp, {0x03}).empty());
  }
  // Sends `image` from `from` in packets of 20 (the last shorter); the notifications in order.
  std::vector<Bytes> Stream(const Bytes& image, size_t from = 0) {
    std::vector<Bytes> all;
    for (size_t at = from; at < image.size(); at += 20) {
      const Bytes packet(image.begin() + at, image.begin() + std::min(at + 20, image.size()));
      for (Bytes& n : Notes(kPk, packet)) all.push_back(std::move(n));
      now += 15;
    }
    return all;
  }
  void Make(BootloaderConfig config = {}) { tag = std::make_shared<BootloaderTag>(config); }
  // No connection events: every notification is due `ms` after its write (and its own time).
  static BootloaderConfig Flat(uint32_t ms, BootloaderConfig c = {}) {
    c.connIntervalUnits = 0;
    c.notifyDelayMs = ms;
    return c;
  }

  uint32_t now = 1000;
  std::shared_ptr<BootloaderTag> tag = std::make_shared<BootloaderTag>();
};

TEST(BootloaderCrc, CheckValueAndImageMarker) {
  const std::string text = "123456789";
  EXPECT_EQ(vxsim::BootloaderCrc16(Bytes(text.begin(), text.end())), 0x29B1);
  EXPECT_EQ(vxsim::BootloaderCrc16({}), 0xFFFF);
  EXPECT_EQ(vxsim::ReadImageMarker(MarkedImage('F', "ZARO-2.09", 64)),
            (vxsim::ImageMarker{'F', "ZARO-2.09"}));
  EXPECT_FALSE(vxsim::ReadImageMarker(Image(64)));
  Bytes cut = MarkedImage('E', "ZARO-2.0;", 64);
  cut.resize(12);
  EXPECT_FALSE(vxsim::ReadImageMarker(cut));
}

TEST_F(BootloaderTagTest, AWholeUpdateByteForByte) {
  const Bytes image = MarkedImage('F', "ZARO-2.09", 5440);
  Make(Flat(10));  // the delays below are the bootloader's own, without the link's events
  EXPECT_EQ(tag->AdvertisedName(), "DfuTarg");
  EXPECT_TRUE(tag->InRange(now));
  EXPECT_TRUE(Write(kCp, {0x01, 0x04}).empty());
  // The response to Start DFU comes after the size, once the flash is erased.
  const auto start = Write(kPk, SizePacket(5440));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].bytes, Response(0x01, 0x01));
  EXPECT_EQ(start[0].delayMs, 10u + 2000u);
  now += 2010;
  EXPECT_TRUE(Write(kCp, {0x02, 0x00}).empty());
  EXPECT_TRUE(Write(kPk, InitPacket(vxsim::BootloaderCrc16(image))).empty());
  const auto init = Write(kCp, {0x02, 0x01});
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].bytes, Response(0x02, 0x01));
  EXPECT_EQ(init[0].delayMs, 10u);
  // The receipt request is taken without a response, as the published bootloader does.
  EXPECT_TRUE(Write(kCp, {0x08, 0x01, 0x00}).empty());
  EXPECT_TRUE(Write(kCp, {0x03}).empty());

  std::vector<Bytes> expected;
  for (uint32_t n = 1; n < 272; ++n) expected.push_back(Cat({0x11}, Le32(20 * n)));
  expected.push_back(Response(0x03, 0x01));
  EXPECT_EQ(Stream(image), expected);
  EXPECT_EQ(tag->BytesReceived(), 5440u);
  EXPECT_EQ(Notes(kCp, {0x07}), std::vector<Bytes>{Cat({0x10, 0x07, 0x01}, Le32(5440))});

  EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{Response(0x04, 0x01)});
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
  EXPECT_TRUE(Write(kCp, {0x05}).empty());
  // It boots what it received and stops answering as "DfuTarg".
  EXPECT_EQ(tag->Mode(now), BootMode::Application);
  EXPECT_FALSE(tag->InRange(now));
  EXPECT_EQ(tag->Application(), image);
  EXPECT_EQ(tag->Boots(), 1u);
  EXPECT_EQ(vxsim::ReadImageMarker(tag->Application())->version, "ZARO-2.09");
  EXPECT_TRUE(Write(kCp, {0x01, 0x04}).empty());
}

TEST_F(BootloaderTagTest, WritesOutOfOrderOrMalformedGetTheLegacyStatus) {
  const Bytes image = Image(400);
  struct Case {
    const char* what;
    std::function<void()> before;
    uint16_t characteristic;
    Bytes payload;
    std::vector<Bytes> notes;
  } cases[] = {
      {"a packet before any opcode is ignored", [] {}, kPk, Bytes(20, 1), {}},
      {"data before Start DFU",
       [&] { Write(kCp, {0x03}); },
       kPk,
       Bytes(20, 1),
       {Response(0x03, 0x02)}},
      {"an init packet before Start DFU",
       [&] {
         Write(kCp, {0x02, 0x00});
       },
       kPk,
       InitPacket(1),
       {Response(0x02, 0x02)}},
      {"init complete before Start DFU", [] {}, kCp, {0x02, 0x01}, {Response(0x02, 0x02)}},
      {"validate before anything", [] {}, kCp, {0x04}, {Response(0x04, 0x02)}},
      {"an unknown opcode", [] {}, kCp, {0x09}, {Response(0x09, 0x03)}},
      {"Start DFU without its image type", [] {}, kCp, {0x01}, {Response(0x01, 0x06)}},
      {"init without its parameter", [] {}, kCp, {0x02}, {Response(0x02, 0x06)}},
      {"a receipt request without its count", [] {}, kCp, {0x08, 0x01}, {Response(0x08, 0x03)}},
      {"a size packet of 11 bytes",
       [&] {
         Write(kCp, {0x01, 0x04});
       },
       kPk,
       Bytes(11, 0),
       {Response(0x01, 0x03)}},
      {"a size that is not whole words",
       [&] {
         Write(kCp, {0x01, 0x04});
       },
       kPk,
       SizePacket(5441),
       {Response(0x01, 0x03)}},
      {"a size larger than the flash",
       [&] {
         Write(kCp, {0x01, 0x04});
       },
       kPk,
       SizePacket(128 * 1024 + 4),
       {Response(0x01, 0x04)}},
      {"an application together with a softdevice",
       [&] {
         Write(kCp, {0x01, 0x05});
       },
       kPk,
       SizePacket(400),
       {Response(0x01, 0x03)}},
      {"Start DFU twice",
       [&] {
         Started(400);
         Write(kCp, {0x01, 0x04});
       },
       kPk,
       SizePacket(400),
       {Response(0x01, 0x02)}},
      {"init while the flash is being erased",
       [&] {
         Write(kCp, {0x01, 0x04});
         Write(kPk, SizePacket(400));
         Write(kCp, {0x02, 0x00});
       },
       kPk,
       InitPacket(1),
       {Response(0x02, 0x02)}},
      {"data before the init packet",
       [&] {
         Started(400);
         Write(kCp, {0x03});
       },
       kPk,
       Bytes(20, 1),
       {Response(0x03, 0x02)}},
      {"validate before every byte came",
       [&] {
         Receiving(image);
         Stream(Bytes(image.begin(), image.begin() + 380));
       },
       kCp,
       {0x04},
       {Response(0x04, 0x02)}},
      {"a data packet that is not whole words",
       [&] { Receiving(image); },
       kPk,
       Bytes(18, 1),
       {Response(0x03, 0x03)}},
      // The last packet filled up to 20 bytes carries more than the size declared.
      {"bytes past the size declared",
       [&] {
         Receiving(Image(404));
         Stream(Bytes(image.begin(), image.begin() + 400));
       },
       kPk,
       Bytes(20, 0xFF),
       {Response(0x03, 0x04)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make();
    c.before();
    EXPECT_EQ(Notes(c.characteristic, c.payload), c.notes);
  }
}

TEST_F(BootloaderTagTest, AfterBytesPastTheSizeEverythingIsRefused) {
  const Bytes image = Image(404);
  Receiving(image);
  Stream(Bytes(image.begin(), image.begin() + 400));
  EXPECT_EQ(Notes(kPk, Bytes(20, 0xFF)), std::vector<Bytes>{Response(0x03, 0x04)});
  EXPECT_EQ(Notes(kPk, Bytes(image.begin() + 400, image.end())),
            std::vector<Bytes>{Response(0x03, 0x04)});
  EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{Response(0x04, 0x02)});
}

TEST_F(BootloaderTagTest, WithLooseSizesAnOddImageGoesThroughItsShortLastPacket) {
  Make([] {
    BootloaderConfig c;
    c.wordSizedOnly = false;
    return c;
  }());
  const Bytes image = Image(5441);
  Receiving(image);
  const auto notes = Stream(image);
  ASSERT_EQ(notes.size(), 273u);
  EXPECT_EQ(notes.back(), Response(0x03, 0x01));
  EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{Response(0x04, 0x01)});
}

TEST_F(BootloaderTagTest, TheInitPacketIsCheckedAtInitComplete) {
  struct Case {
    const char* what;
    BootloaderConfig config;
    Bytes init;
    uint8_t status;
  };
  auto with = [](auto change) {
    BootloaderConfig c;
    change(c);
    return c;
  };
  Bytes noCrc = InitPacket(7);
  noCrc.resize(12);
  const Case cases[] = {
      {"the installed softdevice", {}, InitPacket(7, 0x0081), 0x01},
      {"any softdevice", {}, InitPacket(7, 0xFFFE), 0x01},
      {"another softdevice", {}, InitPacket(7, 0x0000), 0x06},
      {"two softdevices, the second installed",
       {},
       {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 2, 0, 0x64, 0, 0x81, 0, 7, 0},
       0x01},
      {"a device type when the tag has one", with([](auto& c) { c.deviceType = 0x0042; }),
       InitPacket(7, 0x0081, 0xFFFF), 0x06},
      {"the tag's device type", with([](auto& c) { c.deviceType = 0x0042; }),
       InitPacket(7, 0x0081, 0x0042), 0x01},
      {"another revision", with([](auto& c) { c.deviceRevision = 3; }),
       InitPacket(7, 0x0081, 0xFFFF, 0), 0x06},
      {"no CRC after the softdevice list", {}, noCrc, 0x06},
      {"too short for its fields", {}, Bytes(8, 0xFF), 0x06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.config);
    Started(400);
    Write(kCp, {0x02, 0x00});
    EXPECT_TRUE(Notes(kPk, c.init).empty());
    EXPECT_EQ(Notes(kCp, {0x02, 0x01}), std::vector<Bytes>{Response(0x02, c.status)});
  }
  // A refused init packet is sent again from the start.
  Make();
  Started(400);
  Write(kCp, {0x02, 0x00});
  Write(kPk, InitPacket(7, 0x0000));
  EXPECT_EQ(Notes(kCp, {0x02, 0x01}), std::vector<Bytes>{Response(0x02, 0x06)});
  Write(kCp, {0x02, 0x00});
  Write(kPk, InitPacket(7));
  EXPECT_EQ(Notes(kCp, {0x02, 0x01}), std::vector<Bytes>{Response(0x02, 0x01)});
}

TEST_F(BootloaderTagTest, ACrcMismatchFailsValidateAndActivateThenOnlyResets) {
  const Bytes image = Image(400);
  Started(400);
  Write(kCp, {0x02, 0x00});
  Write(kPk, InitPacket(vxsim::BootloaderCrc16(image) ^ 0x0100));
  Write(kCp, {0x02, 0x01});
  Write(kCp, {0x03});
  EXPECT_EQ(Stream(image).back(), Response(0x03, 0x01));
  EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{Response(0x04, 0x05)});
  EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{Response(0x04, 0x02)});
  // Activate without a valid image resets; the application was erased, so the tag comes back
  // in its bootloader after the reboot, with its DFU state fresh.
  Write(kCp, {0x05});
  EXPECT_EQ(tag->Boots(), 0u);
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
  EXPECT_FALSE(tag->InRange(now + 1999));
  now += 2000;
  EXPECT_TRUE(tag->InRange(now));
  Started(400);
}

TEST_F(BootloaderTagTest, ReceiptsComeEveryNPacketsOrNotAtAll) {
  const Bytes image = Image(200);  // 10 packets
  Receiving(image, 3);
  EXPECT_EQ(Stream(image), (std::vector<Bytes>{Cat({0x11}, Le32(60)), Cat({0x11}, Le32(120)),
                                               Cat({0x11}, Le32(180)), Response(0x03, 0x01)}));
  Make();
  Receiving(image, 0);
  EXPECT_EQ(Stream(image), std::vector<Bytes>{Response(0x03, 0x01)});
}

// Data packets wait in eight receive buffers for the flash. The published flash writes faster
// than the radio brings packets (0.7 ms of air a packet, 0.23 ms of flash), so packets written
// back to back with no receipt to wait for are all taken. A flash slower than that fills the
// buffers: the packet that finds none free is dropped and answered "operation failed", and a
// buffer is free again once the flash has written its packet.
TEST_F(BootloaderTagTest, TheReceiveBuffersHoldEightPacketsForTheFlash) {
  const Bytes image = Image(400);  // 20 packets
  auto packet = [&](size_t i) { return Bytes(image.begin() + 20 * i, image.begin() + 20 * i + 20); };
  Receiving(image, 0);
  std::vector<Bytes> notes;
  for (size_t i = 0; i < 20; ++i)
    for (Bytes& n : Notes(kPk, packet(i))) notes.push_back(std::move(n));
  EXPECT_EQ(notes, std::vector<Bytes>{Response(0x03, 0x01)});
  EXPECT_EQ(tag->BytesReceived(), 400u);

  BootloaderConfig slow;
  slow.flashWordWriteUs = 100000;  // half a second a packet
  Make(slow);
  Receiving(image, 0);
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(Notes(kPk, packet(i)).empty()) << i;
  EXPECT_EQ(Notes(kPk, packet(8)), std::vector<Bytes>{Response(0x03, 0x06)});
  EXPECT_EQ(tag->BytesReceived(), 160u);
  EXPECT_EQ(tag->DataPackets(), 8u);
  now += 520;  // the first packet is written: its buffer is free
  EXPECT_TRUE(Notes(kPk, packet(8)).empty());
  EXPECT_EQ(tag->BytesReceived(), 180u);
  EXPECT_EQ(Notes(kPk, packet(9)), std::vector<Bytes>{Response(0x03, 0x06)});
  EXPECT_EQ(tag->BytesReceived(), 180u);
}

TEST_F(BootloaderTagTest, FaultsOnDemand) {
  const Bytes image = Image(100);  // 5 packets
  const std::vector<Bytes> whole = {Cat({0x11}, Le32(20)), Cat({0x11}, Le32(40)),
                                    Cat({0x11}, Le32(60)), Cat({0x11}, Le32(80)),
                                    Response(0x03, 0x01)};
  auto faults = [](auto change) {
    BootloaderConfig c;
    change(c.faults);
    return c;
  };
  struct Case {
    const char* what;
    BootloaderConfig config;
    std::vector<Bytes> stream;
    Bytes validate;
  } cases[] = {
      {"no faults", {}, whole, Response(0x04, 0x01)},
      {"a lost receipt",
       faults([](BootloaderFaults& f) { f.loseReceiptAfter = 2; }),
       {whole[0], whole[2], whole[3], whole[4]},
       Response(0x04, 0x01)},
      {"no receipts at all",
       faults([](BootloaderFaults& f) { f.silentOpcode = 0x11; }),
       {whole[4]},
       Response(0x04, 0x01)},
      {"a corrupted packet", faults([](BootloaderFaults& f) { f.corruptPacket = 3; }), whole,
       Response(0x04, 0x05)},
      {"a forced validate status", faults([](BootloaderFaults& f) { f.validateStatus = 6; }), whole,
       Response(0x04, 0x06)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.config);
    Receiving(image);
    EXPECT_EQ(Stream(image), c.stream);
    EXPECT_EQ(Notes(kCp, {0x04}), std::vector<Bytes>{c.validate});
  }

  // Silent to one opcode; the first notification dropped; late notifications.
  Make(faults([](BootloaderFaults& f) { f.silentOpcode = 0x01; }));
  Write(kCp, {0x01, 0x04});
  EXPECT_TRUE(Notes(kPk, SizePacket(400)).empty());
  Make(Flat(10, faults([](BootloaderFaults& f) {
              f.dropNotifications = 1;
              f.lateMs = 500;
            })));
  Write(kCp, {0x01, 0x04});
  EXPECT_TRUE(Notes(kPk, SizePacket(400)).empty());
  now += 2010;
  Write(kCp, {0x02, 0x00});
  Write(kPk, InitPacket(1));
  const auto late = Write(kCp, {0x02, 0x01});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].bytes, Response(0x02, 0x01));
  EXPECT_EQ(late[0].delayMs, 510u);
}

TEST_F(BootloaderTagTest, LeavingRangeKeepsTheTransferUntilTheDfuTimeOutResetsIt) {
  const Bytes image = Image(100);
  Make([] {
    BootloaderConfig c;
    c.faults.leaveAfterPackets = 2;
    return c;
  }());
  Receiving(image);
  EXPECT_EQ(Stream(Bytes(image.begin(), image.begin() + 60)).size(), 2u);  // the third is lost
  EXPECT_FALSE(tag->InRange(now));
  EXPECT_EQ(tag->DataPackets(), 2u);
  tag->Disconnected(now);
  tag->Update([](BootloaderConfig& c) { c.inRange = true; });
  // Back in range, the old transfer still stands: a new Start DFU is in the wrong state.
  Write(kCp, {0x01, 0x04});
  EXPECT_EQ(Notes(kPk, SizePacket(100)), std::vector<Bytes>{Response(0x01, 0x02)});
  // Two minutes without a DFU packet: the bootloader resets; the application was erased, so it
  // comes back in itself, ready for a new transfer.
  now += 120000 - 15 * 2 + 2000;
  EXPECT_TRUE(tag->InRange(now));
  EXPECT_EQ(tag->Boots(), 0u);
  Receiving(image);
  EXPECT_EQ(Stream(image).back(), Response(0x03, 0x01));
}

TEST_F(BootloaderTagTest, WhatRunsAfterAResetOrActivation) {
  // Asked for its bootloader by a running application, untouched: the DFU time-out starts the
  // application again, as does a reset.
  Make([] {
    BootloaderConfig c;
    c.application = MarkedImage('F', "ZARO-2.08", 64);
    return c;
  }());
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
  EXPECT_EQ(tag->Mode(now + 119999), BootMode::Bootloader);
  now += 120000;
  EXPECT_EQ(tag->Mode(now), BootMode::Application);
  EXPECT_EQ(vxsim::ReadImageMarker(tag->Application())->version, "ZARO-2.08");
  tag->EnterBootloader(now);
  EXPECT_FALSE(tag->InRange(now + 1999));
  now += 2000;
  EXPECT_TRUE(tag->InRange(now));
  EXPECT_TRUE(Write(kCp, {0x06}).empty());
  EXPECT_EQ(tag->Mode(now), BootMode::Application);
  EXPECT_EQ(tag->Boots(), 2u);

  // The eraser runs, clears the application and leaves the tag in its bootloader.
  Make();
  const Bytes eraser = MarkedImage('E', "ZARO-2.0;", 5440);
  Receiving(eraser);
  Stream(eraser);
  Write(kCp, {0x04});
  Write(kCp, {0x05});
  EXPECT_EQ(tag->Boots(), 1u);
  EXPECT_EQ(tag->Application(), eraser);
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
  EXPECT_FALSE(tag->InRange(now));
  now += 2000;
  EXPECT_TRUE(tag->InRange(now));
  EXPECT_FALSE(tag->Config().applicationValid);
  // A reset now keeps it there: nothing valid to run.
  Write(kCp, {0x06});
  now += 2000;
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
  EXPECT_TRUE(tag->InRange(now));
  tag->PowerCycle(now);
  EXPECT_EQ(tag->Mode(now), BootMode::Bootloader);
}

// Notifications travel at the link's pace: a write reaches the tag at the next connection event
// (counted from the link's start), its notification leaves at the first event after it is
// ready, or, when it slips, at the one after that.
TEST_F(BootloaderTagTest, NotificationsLeaveAtConnectionEvents) {
  constexpr uint32_t kStart = 1003;  // the link comes up here; events every interval from it
  auto config = [](uint16_t units, uint32_t slip, auto change) {
    BootloaderConfig c;
    c.connIntervalUnits = units;
    c.slipPercent = slip;
    change(c);
    return c;
  };
  auto plain = [](BootloaderConfig&) {};
  struct Case {
    const char* what;
    BootloaderConfig config;
    uint32_t writeAt;  // after the link's start
    uint32_t delay;    // from the write until the notification is due
  } cases[] = {
      {"a write on an event: the next one carries the notification", config(16, 0, plain), 0, 20},
      {"just after an event: it waits for the next", config(16, 0, plain), 1, 39},
      {"just before an event", config(16, 0, plain), 19, 21},
      {"a later event, the same", config(16, 0, plain), 60, 20},
      {"22.5 ms: due at the first whole millisecond", config(18, 0, plain), 0, 23},
      {"22.5 ms, a write between events", config(18, 0, plain), 1, 44},
      {"a slip: one event more", config(16, 100, plain), 0, 40},
      {"the bootloader's own time before it is ready",
       config(16, 0, [](BootloaderConfig& c) { c.notifyDelayMs = 25; }), 0, 40},
      // Ready at 20 + 300, on an event: too late for that one.
      {"a slow radio: late, then the next event",
       config(16, 0, [](BootloaderConfig& c) { c.faults.lateMs = 300; }), 5, 335},
      {"a slow radio, ready between events",
       config(16, 0, [](BootloaderConfig& c) { c.faults.lateMs = 290; }), 5, 315},
      {"no events: flat", config(0, 100, [](BootloaderConfig& c) { c.notifyDelayMs = 10; }), 7, 10},
      {"no events, no delay: at once", config(0, 0, plain), 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Make(c.config);
    tag->Connected(kStart);
    now = kStart + c.writeAt;
    const auto notes = Write(kCp, {0x07});  // the image size request: always answered
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].bytes, Cat({0x10, 0x07, 0x01}, Le32(0)));
    EXPECT_EQ(notes[0].delayMs, c.delay);
  }

  // The erase's response goes at the first event after the erase is done.
  Make(config(16, 0, plain));
  tag->Connected(kStart);
  now = kStart + 5;
  Write(kCp, {0x01, 0x04});
  const auto start = Write(kPk, SizePacket(400));
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].delayMs, 20 + 2000 + 20 - 5u);

  // A new link counts its events from its own start.
  Make(config(16, 0, plain));
  tag->Connected(kStart);
  tag->Disconnected(kStart + 100);
  tag->Connected(kStart + 107);
  now = kStart + 107;
  EXPECT_EQ(Write(kCp, {0x07}).at(0).delayMs, 20u);
}

TEST_F(BootloaderTagTest, SlipsAreASeededDrawAndNeverReorderTheNotifications) {
  // Writes on every third event: a notification goes one event later, or two when it slips.
  auto delays = [&](uint32_t seed, uint32_t slip, size_t count) {
    BootloaderConfig c;
    c.connIntervalUnits = 16;
    c.slipSeed = seed;
    c.slipPercent = slip;
    Make(c);
    tag->Connected(0);
    std::vector<uint32_t> out;
    for (size_t i = 0; i < count; ++i) {
      now = static_cast<uint32_t>(60 * i);
      out.push_back(Write(kCp, {0x07}).at(0).delayMs);
    }
    return out;
  };
  const auto first = delays(7, 25, 400);
  EXPECT_EQ(delays(7, 25, 400), first) << "the same seed, the same slips";
  EXPECT_NE(delays(8, 25, 400), first);
  const auto slipped = std::count(first.begin(), first.end(), 40u);
  EXPECT_EQ(std::count(first.begin(), first.end(), 20u) + slipped, 400);
  EXPECT_GT(slipped, 400 * 15 / 100);
  EXPECT_LT(slipped, 400 * 35 / 100);
  for (uint32_t d : delays(7, 0, 50)) EXPECT_EQ(d, 20u);

  // Two writes in one interval: the second's notification never overtakes the first's.
  BootloaderConfig c;
  c.connIntervalUnits = 16;
  c.slipPercent = 50;
  Make(c);
  tag->Connected(0);
  uint32_t lastDue = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    now = 7 * i;
    const uint32_t due = now + Write(kCp, {0x07}).at(0).delayMs;
    EXPECT_GE(due, lastDue) << i;
    lastDue = due;
  }
}

TEST_F(BootloaderTagTest, TheDelaysOfDataNotificationsAreKept) {
  BootloaderConfig c;
  c.connIntervalUnits = 16;
  Make(c);
  tag->Connected(0);
  const Bytes image = Image(100);  // 5 packets: four receipts, then the response
  Receiving(image);
  EXPECT_EQ(tag->DataNotifications().count, 0u);
  uint64_t total = 0;
  for (size_t at = 0; at < image.size(); at += 20) {
    const auto notes = Write(kPk, Bytes(image.begin() + at, image.begin() + at + 20));
    ASSERT_EQ(notes.size(), 1u);
    // To the next event, then one more (two when it slips).
    const uint32_t wait = (20 - now % 20) % 20;
    EXPECT_TRUE(notes[0].delayMs == wait + 20 || notes[0].delayMs == wait + 40)
        << notes[0].delayMs << " at " << now;
    total += notes[0].delayMs;
    now += 13;
  }
  EXPECT_EQ(tag->DataNotifications().count, 5u);
  EXPECT_EQ(tag->DataNotifications().totalMs, total);
  EXPECT_DOUBLE_EQ(tag->DataNotifications().MeanMs(), total / 5.0);
  // Notifications about anything else are not counted.
  Write(kCp, {0x04});
  EXPECT_EQ(tag->DataNotifications().count, 5u);
}

// Behind the adapter's radio: found as "Dfu Targ", linked, notifications fetched by polls.
class BootloaderOnTheRadio : public simtest::SimTest {};

TEST_F(BootloaderOnTheRadio, ScannedConnectedAndAnswering) {
  auto adapter = Plug(simtest::Backend::Vendor, "1001");
  vxsim::InstallRadio(*adapter);
  auto tag = std::make_shared<BootloaderTag>();
  adapter->AddTag(tag);
  auto dev = Open(simtest::Backend::Vendor, 1001);
  ASSERT_TRUE(dev);
  auto poll = [&](std::string_view command) { return Ask(*dev, command); };
  poll("BLE_PWR_OFF");
  poll("BLE_PWR_ON");
  ASSERT_TRUE(Send(*dev, std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                             "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                             std::string(4, '\0') + ";"));
  ASSERT_EQ(poll("BLE_SCAN_F:Dfu"), vxsim::kScanStartedAnswer);
  clock.Sleep(1500);
  EXPECT_EQ(poll("BLE_SCAN_READ"), "BLE_SCAN_READ:Dfu Targ;\r\n");
  ASSERT_EQ(poll("BLE_CONNECT:DfuTarg;"), vxsim::kConnectStartAnswer);
  clock.Sleep(1000);
  ASSERT_EQ(poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  EXPECT_TRUE(tag->IsConnected());

  ASSERT_TRUE(Send(*dev, std::string("BLE_NOTIF_SEND_5424,5425:\x01\x04", 27)));
  ASSERT_TRUE(Send(*dev, std::string("BLE_NOTIF_SEND_5424,5426:", 25) + std::string(8, '\0') +
                             std::string("\x40\x15\x00\x00", 4)));
  // The module acknowledges each write a USB round trip later.
  const uint64_t sent = clock.Now();
  EXPECT_EQ(Receive(*dev), std::string(vxsim::kWriteSentAnswer) + std::string(vxsim::kWriteSentAnswer));
  // The response comes after the erase, at a connection event (one or two after the write's),
  // and the module hands it on a millisecond later; each poll is a USB round trip.
  clock.Sleep(2000);
  std::string answer = poll("BLE_NOTIF_GET");
  for (int i = 0; i < 200 && answer == vxsim::kNoNotificationAnswer; ++i) {
    clock.Sleep(1);
    answer = poll("BLE_NOTIF_GET");
  }
  const uint64_t interval = 22;  // 22.5 ms, the default
  EXPECT_GE(clock.Now() - sent, 2000 + interval + 1 + vxsim::kVendorTurnaroundMs);
  // At worst the write waited most of an interval and the notification slipped once; plus the
  // millisecond and the poll before, which found nothing.
  EXPECT_LE(clock.Now() - sent, 2000 + 3 * 23 + 1 + 1 + 2 * vxsim::kVendorTurnaroundMs);
  // "BLE_NOTIF:" and the 10 bytes "<service>,<characteristic>:" the program skips.
  ASSERT_EQ(answer.size(), 23u) << answer;
  EXPECT_EQ(answer.substr(0, 16), "BLE_NOTIF:5424,5");
  EXPECT_EQ(answer.substr(20), std::string("\x10\x01\x01", 3));

  // A module that leaves the bootloader's notifications off: the control point refuses every
  // write (no acknowledgement, nothing carried out); the packet characteristic takes them.
  poll("DISCONNECT");
  adapter->Update([](vxsim::AdapterSettings& s) { s.module.enablesNotifications = false; });
  ASSERT_EQ(poll("BLE_CONNECT:DfuTarg;"), vxsim::kConnectStartAnswer);
  clock.Sleep(1000);
  ASSERT_EQ(poll("BLE_GET_CONN_STATUS"), vxsim::kConnectedAnswer);
  ASSERT_TRUE(Send(*dev, std::string("BLE_NOTIF_SEND_5424,5425:\x07", 26)));
  clock.Sleep(200);
  EXPECT_EQ(poll("BLE_NOTIF_GET"), vxsim::kNoNotificationAnswer);
  ASSERT_TRUE(Send(*dev, std::string("BLE_NOTIF_SEND_5424,5426:", 25) + std::string(4, '\0')));
  clock.Sleep(200);
  // The acknowledgement is readable before the poll's own answer, which a read made at once
  // does not find yet: it comes with the next read. The bootloader took the write (a start
  // packet of 4 bytes, which it does not support).
  EXPECT_EQ(poll("BLE_NOTIF_GET"), vxsim::kWriteSentAnswer);
  EXPECT_EQ(Receive(*dev), std::string("BLE_NOTIF:5424,5426:\x10\x01\x03", 23));
}

}  // namespace
