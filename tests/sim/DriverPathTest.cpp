// The virtual adapter through the program's own driver back-ends, for both back-ends: exact
// answers, framing of what the program writes, and the read behaviour under each fault.
#include <gtest/gtest.h>

#include "SimFixture.h"

namespace {

using simtest::Backend;
using simtest::Bytes;
using vxsim::AdapterSettings;
using vxsim::BleSilence;
using vxsim::MessageKind;

class SimDriverPathTest : public simtest::EachBackend {};

TEST_P(SimDriverPathTest, AnswersEachCommandExactly) {
  AdapterSettings other;
  other.usbVersion = "ABCD-1.00";
  other.bleVersion = "BLE_DN-2.17";
  struct Case {
    const AdapterSettings& settings;
    const char* command;
    const char* answer;
  };
  const AdapterSettings defaults;
  AdapterSettings acking;
  acking.module.powerAck = true;
  const Case cases[] = {
      {defaults, "FL_READ_VERSION$", "VXDN-4.04\r\n"},
      {defaults, "READ_BLE_VERSION", "BLE_DN-1.02\r\n"},
      {defaults, "BLE_PWR_OFF", ""},  // the power switches go unacknowledged by default
      {defaults, "BLE_PWR_ON", ""},
      {acking, "BLE_PWR_OFF", "BLE_PWR_OFF_OK\r\n"},
      {acking, "BLE_PWR_ON", "BLE_PWR_ON_OK\r\n"},
      {defaults, "NO_SUCH_COMMAND", "ERROR\r\n"},
      {other, "FL_READ_VERSION$", "ABCD-1.00\r\n"},
      {other, "READ_BLE_VERSION", "BLE_DN-2.17\r\n"},
  };
  auto adapter = Plug(GetParam(), "1001");
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    adapter->SetSettings(c.settings);
    adapter->ClearLog();
    clock.Advance(1000);  // each command at a time of its own
    const uint32_t sent = clock.TickCount();
    EXPECT_EQ(Ask(*dev, c.command), c.answer);
    // The command arrived as its bare characters, no terminator, stamped with the time it was
    // written (no later than the answer was read).
    const auto log = adapter->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, Bytes(c.command));
    EXPECT_EQ(log[0].kind, MessageKind::Text);
    EXPECT_GE(log[0].tick, sent);
    EXPECT_LE(log[0].tick, clock.TickCount());
  }
}

TEST_P(SimDriverPathTest, BinaryBlocksArriveWholeAndGetNoAnswer) {
  std::string frame81 = "BLE_STR_SEND:";
  for (int i = 0; i < 68; ++i) frame81 += static_cast<char>(i * 7);  // zero bytes included
  const std::string uuid = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                           "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                           std::string(4, '\0') + ";";
  const std::string dfu = std::string("BLE_NOTIF_SEND_5424,5426:") + std::string(20, '\x11');
  auto adapter = Plug(GetParam(), "1001");
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  for (const std::string& block : {frame81, uuid, dfu}) {
    SCOPED_TRACE(block.size());
    adapter->ClearLog();
    ASSERT_TRUE(Send(*dev, block));
    const auto log = adapter->Log();
    ASSERT_EQ(log.size(), 1u);  // 81 bytes went out as 64 + 17 and are still one message
    EXPECT_EQ(log[0].kind, MessageKind::Binary);
    EXPECT_EQ(log[0].bytes, Bytes(block));
    EXPECT_EQ(Receive(*dev, 200), "");
  }
  // Nothing was left behind to spoil the next answer.
  EXPECT_EQ(Ask(*dev, "FL_READ_VERSION$"), "VXDN-4.04\r\n");
}

TEST_P(SimDriverPathTest, SplitAnswerComesInTwoReadsOfTheMakersDriverAndOneFtdiRead) {
  AdapterSettings split;
  split.splitAfter = 5;
  Plug(GetParam(), "1001", split);
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  if (GetParam() == Backend::Vendor) {
    // A short piece ends an answer of the maker's driver.
    EXPECT_EQ(Ask(*dev, "FL_READ_VERSION$"), "VXDN-");
    EXPECT_EQ(Receive(*dev), "4.04\r\n");
  } else {
    // The FTDI read collects until the queue stays empty longer than the latency timer.
    EXPECT_EQ(Ask(*dev, "FL_READ_VERSION$"), "VXDN-4.04\r\n");
    EXPECT_EQ(Receive(*dev), "");
  }
}

TEST_P(SimDriverPathTest, LongAnswerIsReadWhole) {
  // The answer comes a USB round trip after the command. The maker's driver hands out 64-byte
  // pieces; a piece of exactly 64 makes the program read on until a shorter one (here: none,
  // after the driver's 30 ms wait). Through an FTDI chip the last partial packet comes with the
  // 16 ms latency timer (seen at the 18 ms poll), and 19 ms of quiet (more than the timer and
  // the read's margin) end the read.
  struct Case {
    size_t answerSize;
    uint64_t vendorWaitMs;
  };
  const Case cases[] = {{63, 0}, {64, 30}, {65, 0}, {128, 30}, {200, 0}};
  constexpr uint64_t kFtdiWaitMs = vxsim::kFtdiTurnaroundMs + vxsim::kFtdiDefaultLatencyMs +
                                   vx::DriverBackends::kFtdiDefaultLatencyMs +
                                   vx::DriverBackends::kFtdiAnswerGapMarginMs + 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answerSize);
    AdapterSettings settings;
    settings.usbVersion = "VXDN-4.04" + std::string(c.answerSize - 11, '.');
    const std::string serial = std::to_string(2000 + c.answerSize);
    Plug(GetParam(), serial, settings);
    auto dev = Open(GetParam(), 2000 + static_cast<int32_t>(c.answerSize));
    ASSERT_TRUE(dev);
    ASSERT_TRUE(Send(*dev, "FL_READ_VERSION$"));
    const uint64_t before = clock.Now();
    EXPECT_EQ(Receive(*dev, 1000, 4096), settings.usbVersion + "\r\n");
    EXPECT_EQ(clock.Now() - before, GetParam() == Backend::Vendor
                                        ? vxsim::kVendorTurnaroundMs + c.vendorWaitMs
                                        : kFtdiWaitMs);
    drivers.CloseAdapter(*dev);
  }
}

TEST_P(SimDriverPathTest, SilentAdapterReadsNothingWhenTheTimeOutRunsOut) {
  AdapterSettings silent;
  silent.silent = true;
  auto adapter = Plug(GetParam(), "1001", silent);
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  ASSERT_TRUE(Send(*dev, "FL_READ_VERSION$"));
  const uint64_t before = clock.Now();
  EXPECT_EQ(Receive(*dev, 500), "");
  // Virtual time: the FTDI read polls every 5 ms, the maker's driver waits 30 ms per call.
  EXPECT_GE(clock.Now() - before, 500u);
  EXPECT_LE(clock.Now() - before, 530u);
  EXPECT_EQ(adapter->Log().size(), 1u);
}

TEST_P(SimDriverPathTest, DelayedAnswerArrivesWithinAWideEnoughRead) {
  struct Case {
    uint32_t delayMs, timeoutMs;
    const char* first;   // what the first read returns
    const char* second;  // what a second read returns
  };
  const Case cases[] = {
      {0, 500, "VXDN-4.04\r\n", ""},
      {120, 500, "VXDN-4.04\r\n", ""},
      {700, 500, "", "VXDN-4.04\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delayMs);
    AdapterSettings settings;
    settings.answerDelayMs = c.delayMs;
    const std::string serial = std::to_string(3000 + c.delayMs);
    Plug(GetParam(), serial, settings);
    auto dev = Open(GetParam(), 3000 + static_cast<int32_t>(c.delayMs));
    ASSERT_TRUE(dev);
    ASSERT_TRUE(Send(*dev, "FL_READ_VERSION$"));
    const uint64_t sent = clock.Now();
    EXPECT_EQ(Receive(*dev, c.timeoutMs), c.first);
    if (*c.first) {
      // The USB round trip of the back-end; FTDI: the latency timer, one poll, and the quiet
      // that ends the read.
      const bool ftdi = GetParam() == Backend::Ftdi;
      const uint32_t floor =
          c.delayMs + (ftdi ? vxsim::kFtdiTurnaroundMs + 16 : vxsim::kVendorTurnaroundMs);
      EXPECT_GE(clock.Now() - sent, floor);
      EXPECT_LE(clock.Now() - sent, floor + (ftdi ? 5 + 25 : 5));
    }
    EXPECT_EQ(Receive(*dev, c.timeoutMs), c.second);
    drivers.CloseAdapter(*dev);
  }
}

// The identification dialogue of a new adapter, as discovery runs it.
TEST_P(SimDriverPathTest, SilentBluetoothModuleAnswersOnlyAfterAPowerCycle) {
  struct Case {
    BleSilence silence;
    std::vector<std::string> answers;  // first READ_BLE_VERSION, after the power cycle
  };
  const Case cases[] = {
      {BleSilence::None, {"BLE_DN-1.02\r\n"}},
      {BleSilence::UntilPowerCycle, {"", "BLE_DN-1.02\r\n"}},
      {BleSilence::Always, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.silence));
    AdapterSettings settings;
    settings.bleSilence = c.silence;
    const int32_t serial = 4000 + static_cast<int32_t>(c.silence);
    auto adapter = Plug(GetParam(), std::to_string(serial), settings);
    auto dev = Open(GetParam(), serial);
    ASSERT_TRUE(dev);
    EXPECT_EQ(Ask(*dev, "FL_READ_VERSION$"), "VXDN-4.04\r\n");
    std::vector<std::string> answers{Ask(*dev, "READ_BLE_VERSION", 5000)};
    if (answers.back().size() < 8) {
      EXPECT_EQ(Ask(*dev, "BLE_PWR_OFF"), "");  // carried out, not acknowledged
      clock.Sleep(2000);
      EXPECT_EQ(Ask(*dev, "BLE_PWR_ON"), "");
      clock.Sleep(2000);
      answers.push_back(Ask(*dev, "READ_BLE_VERSION", 5000));
    }
    EXPECT_EQ(answers, c.answers);
    drivers.CloseAdapter(*dev);
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, SimDriverPathTest, ::testing::Values(Backend::Ftdi, Backend::Vendor),
                         simtest::BackendName);

}  // namespace
