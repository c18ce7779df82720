// The program's DFU session against the virtual bootloader, with nothing between them but the
// adapter's framing: every block the session queues goes to the tag as the characteristic write
// the adapter would make of it, and every notification comes back with the 10 bytes
// "<service>,<characteristic>:" in front, one per poll, once due. The two sides share no code, so
// this shows they agree byte for byte.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "DfuHarness.h"
#include "dfu/EraserImage.h"
#include "sim/BootloaderTag.h"

using namespace vx::dfu;
using dfutest::DfuHarness;
using dfutest::LogLine;
using dfutest::Refused;
using dfutest::TestImage;
using vxsim::BootloaderConfig;
using vxsim::BootloaderTag;
using vxsim::BootMode;

namespace {

class TagPeer : public dfutest::Peer {
 public:
  explicit TagPeer(std::shared_ptr<BootloaderTag> tag) : tag_(std::move(tag)) {}

  void Write(const std::vector<uint8_t>& block, uint64_t now) override {
    // "BLE_NOTIF_SEND_" "5424,542x:" payload
    const std::string header(block.begin() + 15, block.begin() + 25);
    const auto service = static_cast<uint16_t>(std::stoi(header.substr(0, 4)));
    const auto characteristic = static_cast<uint16_t>(std::stoi(header.substr(5, 4)));
    const std::span<const uint8_t> payload(block.data() + 25, block.size() - 25);
    for (const vxsim::TagReply& r :
         tag_->WriteCharacteristic(service, characteristic, payload, static_cast<uint32_t>(now))) {
      std::vector<uint8_t> bytes(header.begin(), header.end());
      bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
      queue_.push_back({now + r.delayMs, std::move(bytes)});
    }
  }
  std::optional<std::vector<uint8_t>> Fetch(uint64_t now) override {
    if (queue_.empty() || queue_.front().first > now) return std::nullopt;
    auto bytes = std::move(queue_.front().second);
    queue_.pop_front();
    return bytes;
  }

 private:
  std::shared_ptr<BootloaderTag> tag_;
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> queue_;
};

class DfuAgainstBootloader : public ::testing::Test {
 protected:
  void Run(FirmwareImage image, DfuOptions options = {}, BootloaderConfig config = {}) {
    tag = std::make_shared<BootloaderTag>(config);
    peer = std::make_unique<TagPeer>(tag);
    h = std::make_unique<DfuHarness>(options);
    h->peer = peer.get();
    Connect(std::move(image));
    // Until the update is done or has ended.
    h->clock.AdvanceUntil([&] { return h->activated > 0 || !h->failures.empty(); }, 120000);
  }
  // A new update of the image on the same tag: BLE_CONNECTED sets Start.
  void Connect(FirmwareImage image) {
    h->session.LoadImage(std::move(image));
    h->session.NewUpdate();
    h->session.SetApplicationErased(false);
    h->session.SetState(DfuState::Start);
    h->workTimer.SetEnabled(true);
  }
  std::vector<LogLine> Errors() const {
    std::vector<LogLine> errors;
    for (const LogLine& l : h->log)
      if (l.level == 1) errors.push_back(l);
    return errors;
  }
  bool Ran(const std::vector<uint8_t>& image) const {
    return tag->Mode(static_cast<uint32_t>(h->clock.Now())) == BootMode::Application &&
           tag->Application() == image;
  }

  std::shared_ptr<BootloaderTag> tag;
  std::unique_ptr<TagPeer> peer;
  std::unique_ptr<DfuHarness> h;
};

TEST_F(DfuAgainstBootloader, AWholeUpdateEndsWithTheTagRunningTheImage) {
  // 5440 bytes: 272 full packets; 5444: the last packet carries the 4 bytes left.
  for (size_t size : {5440u, 5444u}) {
    SCOPED_TRACE(size);
    const FirmwareImage image = TestImage(size);
    Run(image);
    EXPECT_EQ(h->activated, 1);
    EXPECT_TRUE(Errors().empty()) << Errors().front().text;
    EXPECT_TRUE(Ran(image.bytes));
    EXPECT_EQ(tag->DataPackets(), image.packetCount);
    EXPECT_EQ(h->Count("Firmware receiving procedure Success"), 1);
    EXPECT_EQ(h->Count("Image Validate OK"), 1);
    // The bootloader takes the receipt request without a word.
    EXPECT_EQ(h->Count("Notif pack number set"), 0);
  }
}

TEST_F(DfuAgainstBootloader, TheBuiltInEraserLeavesTheTagErasedInItsBootloader) {
  const auto eraser = LoadEraserImage();
  ASSERT_TRUE(eraser);
  auto image = ParseFirmwareImage(*eraser);
  ASSERT_TRUE(image);
  Run(*image);
  EXPECT_EQ(h->activated, 1);
  EXPECT_TRUE(Errors().empty());
  if (!EraserIsStandIn()) GTEST_SKIP() << "what the maker's eraser does is not modelled";
  EXPECT_EQ(tag->Boots(), 1u);
  EXPECT_EQ(tag->Mode(static_cast<uint32_t>(h->clock.Now())), BootMode::Bootloader);
  EXPECT_FALSE(tag->Config().applicationValid);
}

// Each status of the protocol from the bootloader's own reason for it where it has one: the old
// lines, the status in words with what the tag is left with (which the tag's flash must bear
// out), and the exchange ended (Failed, reported once).
TEST_F(DfuAgainstBootloader, RefusalsAndFaultsEndInTheLinesThatSaySo) {
  auto faults = [](auto change) {
    BootloaderConfig c;
    change(c);
    return c;
  };
  const char* const kInit = "ошибка инициализации загрузчика";
  struct Case {
    const char* what;
    size_t size;
    DfuOptions options;
    BootloaderConfig config;
    std::vector<LogLine> errors;
    uint8_t opcode;             // the request refused
    int status;                 // the status the bootloader answered, 0 when it fell silent
    bool erased;                // the tag's application is gone
  } cases[] = {
      {"a size that is not whole words: not supported",
       5441,
       {},
       {},
       {{1, kInit},
        {1, Refused("не поддерживается (код 3): загрузчик не принимает такой запрос или образ "
                    "такого размера",
                    false)}},
       OpStartDfu,
       3,
       false},
      {"an image larger than the flash takes: data size",
       400,
       {},
       faults([](BootloaderConfig& c) { c.maxImageSize = 256; }),
       {{1, kInit},
        {1,
         Refused("превышен размер данных (код 4): образ больше, чем принимает загрузчик", false)}},
       OpStartDfu,
       4,
       false},
      {"the last packet filled up to 20 bytes passes the size declared: data size",
       5444,
       {true, 0xFF},
       {},
       {{1, "Устройство не готово принять прошивку"},
        {1,
         Refused("превышен размер данных (код 4): образ больше, чем принимает загрузчик", true)}},
       OpReceiveImage,
       4,
       true},
      {"a packet corrupted on the way: CRC error",
       400,
       {},
       faults([](BootloaderConfig& c) { c.faults.corruptPacket = 7; }),
       {{1, "Validate Firmware error"},
        {1, Refused("ошибка CRC (код 5): образ дошел до метки искаженным", true)}},
       OpValidate,
       5,
       true},
      {"a softdevice the tag does not have: operation failed",
       400,
       {},
       faults([](BootloaderConfig& c) { c.softdevice = 0x0064; }),
       {{1, kInit},
        {1, Refused("операция не выполнена (код 6): загрузчик не принял образ, например образ не "
                    "для этой метки",
                    true)}},
       OpInitParams,
       6,
       true},
      {"a status the protocol does not have",
       400,
       {},
       faults([](BootloaderConfig& c) { c.faults.validateStatus = 0x20; }),
       {{1, "Validate Firmware error"}, {1, Refused("неизвестный код ответа 32", true)}},
       OpValidate,
       0x20,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run(TestImage(c.size), c.options, c.config);
    h->clock.Advance(60000);
    EXPECT_EQ(h->activated, 0);
    EXPECT_EQ(Errors(), c.errors);
    EXPECT_EQ(h->Count("код ответа " + std::to_string(c.status)), c.status ? 1 : 0);
    const std::vector<DfuFailure> reported =
        c.status ? std::vector<DfuFailure>{{c.opcode, static_cast<uint8_t>(c.status)}}
                 : std::vector<DfuFailure>{};
    EXPECT_EQ(h->failures, reported);
    EXPECT_EQ(h->session.State() == DfuState::Failed, c.status != 0);
    EXPECT_EQ(h->session.TagErased(), c.erased);
    EXPECT_EQ(tag->Flash(static_cast<uint32_t>(h->clock.Now())).applicationValid, !c.erased);
    EXPECT_EQ(tag->Boots(), 0u);
  }
}

// What the radio loses on the way, against the real bootloader: a lost receipt is asked for
// (07) and the transfer goes on; a packet lost or taken twice shows in the bootloader's count
// and ends the update at once, with the tag left erased; a bootloader that stops answering ends
// it when the question goes unanswered.
TEST_F(DfuAgainstBootloader, WhatTheRadioLosesIsFoundByTheBootloadersByteCount) {
  auto faults = [](auto change) {
    BootloaderConfig c;
    change(c);
    return c;
  };
  const std::string kErased =
      ". Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите \"Зашить стертую "
      "метку\" с исправным файлом прошивки, чтобы вернуть ее к работе";
  struct Case {
    const char* what;
    BootloaderConfig config;
    std::vector<std::string> errors;
    std::vector<DfuFailure> failures;
  } cases[] = {
      {"a lost receipt",
       faults([](BootloaderConfig& c) { c.faults.loseReceiptAfter = 3; }),
       {"Нет ответа"},
       {}},
      {"a packet that never arrives",
       faults([](BootloaderConfig& c) { c.faults.packetLost = 5; }),
       {"Нет ответа", "Загрузчик принял 80 байт образа из 100 отправленных, прошивка прервана" +
                          kErased},
       {{0x07, 0}}},
      {"a packet taken twice",
       faults([](BootloaderConfig& c) { c.faults.packetTwice = 5; }),
       {"Загрузчик подтвердил 140 байт образа, отправлено 120: пакет потерян или повторен, "
        "прошивка прервана" + kErased},
       {{0x11, 0}}},
      {"the tag leaves range",
       faults([](BootloaderConfig& c) { c.faults.leaveAfterPackets = 10; }),
       {"Нет ответа", "Нет ответа", "Загрузчик метки не ответил, прошивка прервана" + kErased},
       {{0x07, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FirmwareImage image = TestImage(400);
    Run(image, {}, c.config);
    std::vector<std::string> errors;
    for (const LogLine& l : Errors()) errors.push_back(l.text);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(h->failures, c.failures);
    EXPECT_EQ(h->activated, c.failures.empty() ? 1 : 0);
    EXPECT_EQ(Ran(image.bytes), c.failures.empty());
    if (!c.failures.empty()) {
      EXPECT_EQ(h->session.State(), DfuState::Failed);
      EXPECT_FALSE(tag->Flash(static_cast<uint32_t>(h->clock.Now())).applicationValid);
    }
  }
}

// A transfer an earlier connection left open makes the bootloader answer Start DFU with
// "invalid state": the session resets it, the new connection starts afresh, and the update
// goes through with nobody pressing anything.
TEST_F(DfuAgainstBootloader, AnInterruptedTransferIsResetAndTheUpdateStartsAfresh) {
  const FirmwareImage image = TestImage(400);
  // The tag leaves range mid-transfer and comes back, its bootloader still in that transfer.
  Run(image, {}, [] {
    BootloaderConfig c;
    c.faults.leaveAfterPackets = 10;
    return c;
  }());
  ASSERT_EQ(h->session.State(), DfuState::Failed);
  tag->Update([](BootloaderConfig& b) { b.inRange = true; });
  h->log.clear();
  h->failures.clear();
  Connect(image);
  ASSERT_TRUE(h->clock.AdvanceUntil([&] { return h->reconnects == 1; }, 30000));
  EXPECT_EQ(h->Count("Загрузчик занят прерванной ранее прошивкой: загрузчик перезапущен, "
                     "подключение повторяется"),
            1);
  // The job connects again once the bootloader is back.
  h->clock.Advance(3000);
  h->session.SetState(DfuState::Start);
  ASSERT_TRUE(h->clock.AdvanceUntil([&] { return h->activated > 0 || !h->failures.empty(); },
                                    120000));
  EXPECT_EQ(h->activated, 1);
  EXPECT_TRUE(Errors().empty()) << Errors().front().text;
  EXPECT_TRUE(Ran(image.bytes));
}

}  // namespace
