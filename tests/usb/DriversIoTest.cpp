// Open, close, write and read on adapters of both back-ends.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "FakeDrivers.h"
#include "usb/AnswerWhole.h"
#include "usb/Drivers.h"

namespace {

using vxtest::FakeDriver;
using vxtest::FakeFtdi;
using vxtest::FakeVendor;
using vxtest::Ramp;

struct Arrival {
  size_t size;
  uint32_t afterPolls;
};

struct ReadCase {
  const char* name;
  std::vector<Arrival> arrivals;
  uint32_t timeoutMs;
  uint32_t maxCount;
  uint32_t expected;
  uint64_t waitedMs;
  std::vector<std::string> calls;
};

class IoTest : public vxtest::DriversTest {
 protected:
  void SetUp() override {
    DriversTest::SetUp();
    LoadBoth();
  }
  // Fresh fakes with one adapter each (FTDI serial 42, maker's index 3 serial 43), both open;
  // the call logs start empty.
  void Reopen() {
    FakeFtdi().Reset(clock);
    FakeVendor().Reset(clock);
    FakeFtdi().AddFtdiDevice("42", "Polarbeam");
    FakeVendor().AddVendorDevice(3, "43");
    ftdi = std::make_unique<TDevEntry>(42, kNoDriverIndex, kFtdiDriver);
    vendor = std::make_unique<TDevEntry>(43, 3, kVendorDriver);
    ASSERT_TRUE(drivers.OpenAdapter(*ftdi));
    ASSERT_TRUE(drivers.OpenAdapter(*vendor));
    FakeFtdi().ClearCalls();
    FakeVendor().ClearCalls();
  }
  struct Side {
    TDevEntry* dev;
    const FakeDriver* fake;
    const char* write;  // name of the write entry point
  };
  std::array<Side, 2> Sides() {
    return {{{ftdi.get(), &FakeFtdi(), "FT_Write"}, {vendor.get(), &FakeVendor(), "VX_Write"}}};
  }

  // Runs one read; the answer bytes are 0x10, 0x11, ... in order of arrival.
  void CheckRead(TDevEntry& dev, const FakeDriver& fake, const ReadCase& c, uint8_t untouched) {
    size_t total = 0;
    for (const auto& a : c.arrivals) {
      fake.Arrive(Ramp(a.size, static_cast<uint8_t>(0x10 + total)), a.afterPolls);
      total += a.size;
    }
    std::vector<uint8_t> buf(c.maxCount + 1, 0xAA);
    const uint64_t before = clock.Now();
    const uint32_t got = drivers.ReadAdapter(dev, buf.data(), c.timeoutMs, c.maxCount);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(clock.Now() - before, c.waitedMs);
    EXPECT_EQ(fake.Calls(), c.calls);
    const std::vector<uint8_t> answer = Ramp(std::min<size_t>(got, buf.size()), 0x10);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + answer.size()), answer);
    for (size_t i = got; i < c.maxCount; ++i) ASSERT_EQ(buf[i], untouched) << "byte " << i;
    EXPECT_EQ(buf[c.maxCount], 0xAA);
  }

  std::unique_ptr<TDevEntry> ftdi, vendor;
};

TEST_F(IoTest, FtdiOpenAndClose) {
  FakeFtdi().AddFtdiDevice("42", "Polarbeam");
  TDevEntry dev(42, kNoDriverIndex, kFtdiDriver);
  EXPECT_TRUE(drivers.OpenAdapter(dev));
  EXPECT_NE(dev.FtHandle, nullptr);
  EXPECT_TRUE(drivers.OpenAdapter(dev));  // already open: no driver call
  EXPECT_EQ(FakeFtdi().Calls(),
            (std::vector<std::string>{"FT_OpenEx 42 1", "FT_SetTimeouts 500 200"}));

  FakeFtdi().ClearCalls();
  drivers.CloseAdapter(dev);
  EXPECT_EQ(dev.FtHandle, nullptr);
  drivers.CloseAdapter(dev);  // already closed: no driver call
  EXPECT_EQ(FakeFtdi().Calls(), (std::vector<std::string>{"FT_ResetDevice", "FT_Close"}));
}

TEST_F(IoTest, VendorOpenAndClose) {
  FakeVendor().AddVendorDevice(3, "43");
  TDevEntry dev(43, 3, kVendorDriver);
  EXPECT_TRUE(drivers.OpenAdapter(dev));
  EXPECT_EQ(dev.VxHandle, 1003u);
  EXPECT_TRUE(drivers.OpenAdapter(dev));
  EXPECT_EQ(FakeVendor().Calls(),
            (std::vector<std::string>{"VX_OpenDevice 3 43", "VX_SetTimeouts 500 200"}));

  FakeVendor().ClearCalls();
  drivers.CloseAdapter(dev);
  EXPECT_EQ(FakeVendor().LastCloseAddress(), &dev.VxHandle);  // the variable, not its value
  EXPECT_EQ(dev.VxHandle, 0u);
  drivers.CloseAdapter(dev);
  EXPECT_EQ(FakeVendor().Calls(), std::vector<std::string>{"VX_CloseDevice 1003"});
}

TEST_F(IoTest, OpenFailsWithoutTouchingTheHandle) {
  struct Case {
    int32_t driver;
    const char* deviceSerial;  // as the driver knows it; the record says 42
    uint16_t deviceIndex;      // the record says 3
    const char* failingEntry;
  };
  const Case cases[] = {
      {kFtdiDriver, "0042", 0, nullptr},  // reopened under the decimal form: not found
      {kFtdiDriver, "42", 0, "FT_OpenEx"}, {kVendorDriver, "0042", 3, nullptr},
      {kVendorDriver, "42", 4, nullptr},   {kVendorDriver, "42", 3, "VX_OpenDevice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.deviceSerial) + " " + (c.failingEntry ? c.failingEntry : ""));
    const FakeDriver& fake = c.driver == kFtdiDriver ? FakeFtdi() : FakeVendor();
    fake.Reset(clock);
    if (c.driver == kFtdiDriver)
      fake.AddFtdiDevice(c.deviceSerial, "Polarbeam");
    else
      fake.AddVendorDevice(c.deviceIndex, c.deviceSerial);
    if (c.failingEntry) fake.Fail(c.failingEntry, 4);
    TDevEntry dev(42, c.driver == kFtdiDriver ? kNoDriverIndex : 3, c.driver);
    EXPECT_FALSE(drivers.OpenAdapter(dev));
    EXPECT_EQ(dev.FtHandle, nullptr);
    EXPECT_EQ(dev.VxHandle, 0u);
    EXPECT_EQ(fake.Calls().size(), 1u);  // the open call only
  }
}

TEST_F(IoTest, WriteCutsIntoPiecesOf64) {
  struct Case {
    uint32_t size;
    uint32_t acceptLimit;   // bytes the device takes in all
    uint32_t workingCalls;  // write calls before the driver fails (UINT32_MAX: never)
    bool ok;
    std::vector<std::string> pieces;
    uint64_t pausedMs;
  };
  const Case cases[] = {
      {0, UINT32_MAX, UINT32_MAX, true, {}, 0},
      {1, UINT32_MAX, UINT32_MAX, true, {"1"}, 0},
      {64, UINT32_MAX, UINT32_MAX, true, {"64"}, 0},
      {65, UINT32_MAX, UINT32_MAX, true, {"64", "1"}, 1},
      {130, UINT32_MAX, UINT32_MAX, true, {"64", "64", "2"}, 2},
      {130, 100, UINT32_MAX, false, {"64", "64"}, 1},  // second piece short: the rest stays
      {130, UINT32_MAX, 1, false, {"64", "64"}, 1},    // second piece fails
  };
  for (const auto& c : cases) {
    for (int side = 0; side < 2; ++side) {
      Reopen();
      const Side s = Sides()[side];
      SCOPED_TRACE(std::string(s.write) + " of " + std::to_string(c.size));
      s.fake->AcceptLimit(c.acceptLimit);
      if (c.workingCalls != UINT32_MAX) s.fake->Fail(s.write, 4, c.workingCalls);
      const std::vector<uint8_t> data = Ramp(c.size, 1);
      const uint64_t before = clock.Now();
      EXPECT_EQ(drivers.WriteAdapter(*s.dev, data.data(), c.size), c.ok);
      std::vector<std::string> pieces;
      for (auto& call : s.fake->Calls(s.write)) pieces.push_back(call.substr(call.find(' ') + 1));
      EXPECT_EQ(pieces, c.pieces);
      EXPECT_EQ(clock.Now() - before, c.pausedMs);
      const std::vector<uint8_t> written = s.fake->Written();
      EXPECT_EQ(written, std::vector<uint8_t>(data.begin(), data.begin() + written.size()));
      if (c.ok) {
        EXPECT_EQ(written.size(), c.size);
      }
    }
  }
}

TEST_F(IoTest, ClosedOrUnknownAdapterIsNeverTouched) {
  Reopen();
  TDevEntry closedFtdi(42, kNoDriverIndex, kFtdiDriver), closedVendor(43, 3, kVendorDriver);
  const uint8_t byte = 1;
  uint8_t buf[4] = {9, 9, 9, 9};
  for (TDevEntry* dev : {&closedFtdi, &closedVendor}) {
    EXPECT_FALSE(drivers.WriteAdapter(*dev, &byte, 1));
    EXPECT_EQ(drivers.ReadAdapter(*dev, buf, 100, sizeof buf), 0u);
  }
  EXPECT_TRUE(FakeFtdi().Calls().empty());
  EXPECT_TRUE(FakeVendor().Calls().empty());
  EXPECT_EQ(Elapsed(), 0u);
}

std::vector<std::string> Repeat(std::vector<std::string> head, const std::string& line, uint32_t n,
                                std::vector<std::string> tail = {}) {
  for (uint32_t i = 0; i < n; ++i) head.push_back(line);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// An FTDI read asks for the queue every kPollMs. After the first bytes it goes on polling until
// the queue stayed empty for longer than the chip's latency timer and the read's margin (here
// the chip's own 16 ms timer, the program did not set it): seen at the first poll past kQuietMs.
constexpr uint32_t kPollMs = vx::DriverBackends::kFtdiPollMs;
constexpr uint32_t kQuietMs =
    vx::DriverBackends::kFtdiDefaultLatencyMs + vx::DriverBackends::kFtdiAnswerGapMarginMs;
constexpr uint32_t kQuietPolls = kQuietMs / kPollMs + 2;
constexpr uint64_t kGapMs = (kQuietMs / kPollMs + 1) * kPollMs;
std::vector<std::string> ThenQuiet(std::vector<std::string> calls) {
  return Repeat(std::move(calls), "FT_GetStatus", kQuietPolls);
}

TEST_F(IoTest, FtdiReadPollsTheQueueUntilTheTimeOut) {
  constexpr uint32_t kTimeOutMs = 100;
  constexpr uint32_t kPollsInTimeOut = kTimeOutMs / kPollMs + 1;  // the last one at the time-out
  constexpr uint64_t kTimedOutMs = kPollsInTimeOut * kPollMs;
  const ReadCase cases[] = {
      {"queued at once", {{3, 0}}, 500, 8, 3, kGapMs, ThenQuiet({"FT_GetStatus", "FT_Read 3"})},
      {"after four empty polls",
       {{3, 4}},
       500,
       8,
       3,
       4 * kPollMs + kGapMs,
       ThenQuiet(Repeat({}, "FT_GetStatus", 5, {"FT_Read 3"}))},
      {"more than fits", {{100, 0}}, 500, 64, 64, 0, {"FT_GetStatus", "FT_Read 64"}},
      {"nothing", {}, kTimeOutMs, 8, 0, kTimedOutMs, Repeat({}, "FT_GetStatus", kPollsInTimeOut)},
      {"arrives at the time-out",
       {{2, kPollsInTimeOut - 1}},
       kTimeOutMs,
       8,
       2,
       kTimeOutMs + kGapMs,
       ThenQuiet(Repeat({}, "FT_GetStatus", kPollsInTimeOut, {"FT_Read 2"}))},
      {"arrives after it",
       {{2, kPollsInTimeOut}},
       kTimeOutMs,
       8,
       0,
       kTimedOutMs,
       Repeat({}, "FT_GetStatus", kPollsInTimeOut)},
      {"time-out 0, nothing", {}, 0, 8, 0, kPollMs, {"FT_GetStatus"}},
      {"time-out 0, queued", {{5, 0}}, 0, 8, 5, kGapMs, ThenQuiet({"FT_GetStatus", "FT_Read 5"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    CheckRead(*ftdi, FakeFtdi(), c, 0x00);  // the buffer is cleared first
  }
}

TEST_F(IoTest, FtdiReadCollectsTheAnswerUntilTheQueueStaysEmpty) {
  // The chip's latency timer as polls of the read.
  constexpr uint32_t kLatencyPolls = vx::DriverBackends::kFtdiDefaultLatencyMs / kPollMs;
  const ReadCase cases[] = {
      // A settings answer of 76 bytes: a full packet of 62, the last 14 when the latency timer
      // ran out.
      {"two packets",
       {{62, 0}, {14, kLatencyPolls + 1}},
       1000,
       4096,
       76,
       kLatencyPolls * kPollMs + kGapMs,
       ThenQuiet(
           Repeat({"FT_GetStatus", "FT_Read 62"}, "FT_GetStatus", kLatencyPolls + 1, {"FT_Read 14"}))},
      {"the buffer fills while collecting",
       {{62, 0}, {62, 2}},
       1000,
       100,
       100,
       kPollMs,
       {"FT_GetStatus", "FT_Read 62", "FT_GetStatus", "FT_GetStatus", "FT_Read 38"}},
      // Bytes after a longer silence belong to the next read.
      {"a later answer is left",
       {{10, 0}, {5, kQuietPolls + 1}},
       1000,
       64,
       10,
       kGapMs,
       ThenQuiet({"FT_GetStatus", "FT_Read 10"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    CheckRead(*ftdi, FakeFtdi(), c, 0x00);
  }
  uint8_t buf[64];
  ASSERT_EQ(drivers.ReadAdapter(*ftdi, buf, 500, sizeof buf), 5u);  // the one left just above
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), Ramp(5, 0x10 + 10));
}

// Told that the bytes so far are whole answers, the read ends with them instead of waiting out
// the quiet; bytes that are not (a packet of a longer answer, a notification of unknown length)
// are collected as before.
TEST_F(IoTest, FtdiReadEndsAsSoonAsItsAnswerIsWhole) {
  const std::string receipt = std::string("BLE_NOTIF:5424,5425:\x11\x14", 22) + '\0' + '\0' + '\0';
  const std::string settings = [] {
    // "BLE_STR:" and a 68-byte tag frame: length 67, zeros, the checksum of those 67 bytes.
    std::string frame(68, '\0');
    frame[0] = 67;
    frame[67] = static_cast<char>(0xD6);
    return "BLE_STR:" + frame;
  }();
  constexpr uint32_t kLatencyPolls = vx::DriverBackends::kFtdiDefaultLatencyMs / kPollMs;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> arrivals;  // bytes, after so many polls
    std::string expected;
    uint64_t waitedMs;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"a line", {{"NO_NOTIF\r\n", 0}}, "NO_NOTIF\r\n", 0, {"FT_GetStatus", "FT_Read 10"}},
      {"a receipt after two empty polls",
       {{receipt, 2}},
       receipt,
       2 * kPollMs,
       {"FT_GetStatus", "FT_GetStatus", "FT_GetStatus", "FT_Read 25"}},
      {"a tag answer in two packets",
       {{settings.substr(0, 62), 0}, {settings.substr(62), kLatencyPolls + 1}},
       settings,
       kLatencyPolls * kPollMs,
       Repeat({"FT_GetStatus", "FT_Read 62"}, "FT_GetStatus", kLatencyPolls + 1, {"FT_Read 14"})},
      // The acknowledgement is an answer of its own: what follows is the next read's.
      {"an acknowledgement, then a receipt",
       {{"BLE_NOTIF_SEND_OK\r\n", 0}, {receipt, 1}},
       "BLE_NOTIF_SEND_OK\r\n",
       0,
       {"FT_GetStatus", "FT_Read 19"}},
      {"a notification of unknown length",
       {{"BLE_NOTIF:5424,5425:\x42", 0}},
       "BLE_NOTIF:5424,5425:\x42",
       kGapMs,
       ThenQuiet({"FT_GetStatus", "FT_Read 21"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    for (const auto& [bytes, afterPolls] : c.arrivals)
      FakeFtdi().Arrive(std::vector<uint8_t>(bytes.begin(), bytes.end()), afterPolls);
    std::vector<uint8_t> buf(4096, 0xAA);
    const uint64_t before = clock.Now();
    const uint32_t got = drivers.ReadAdapter(*ftdi, buf.data(), 1000, 4096, vx::AdapterAnswerWhole);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got), c.expected);
    EXPECT_EQ(clock.Now() - before, c.waitedMs);
    EXPECT_EQ(FakeFtdi().Calls(), c.calls);
  }
}

TEST_F(IoTest, FtdiReadFailureGivesNothing) {
  Reopen();
  FakeFtdi().Fail("FT_Read", 4);
  const ReadCase c{"read fails", {{3, 0}}, 500, 8, 0, 0, {"FT_GetStatus", "FT_Read 3"}};
  CheckRead(*ftdi, FakeFtdi(), c, 0x00);
  // Also when it fails on the second packet: no half answer.
  Reopen();
  FakeFtdi().Fail("FT_Read", 4, 1);
  FakeFtdi().Arrive(Ramp(62, 0x10), 0);
  FakeFtdi().Arrive(Ramp(14, 0x10 + 62), 2);
  uint8_t buf[100];
  EXPECT_EQ(drivers.ReadAdapter(*ftdi, buf, 500, sizeof buf), 0u);
  // A status the driver cannot give (the device went: FT_IO_ERROR) ends the read at once,
  // whether it waits for the first bytes or collects the rest: no time-out is waited out.
  Reopen();
  FakeFtdi().Fail("FT_GetStatus", 4);
  const ReadCase gone{"the device is gone", {{3, 0}}, 500, 8, 0, 0, {"FT_GetStatus"}};
  CheckRead(*ftdi, FakeFtdi(), gone, 0x00);
  Reopen();
  FakeFtdi().Fail("FT_GetStatus", 4, 2);
  FakeFtdi().Arrive(Ramp(62, 0x10), 0);
  FakeFtdi().Arrive(Ramp(14, 0x10 + 62), 5);
  const uint64_t before = clock.Now();
  EXPECT_EQ(drivers.ReadAdapter(*ftdi, buf, 500, sizeof buf), 0u);
  EXPECT_EQ(clock.Now() - before, kPollMs);
}

TEST_F(IoTest, VendorReadEndsWithTheFirstShortPiece) {
  const std::string setup = "VX_SetTimeouts 30 200";
  const ReadCase cases[] = {
      {"short piece", {{10, 0}}, 500, 100, 10, 0, {setup, "VX_ReadNotTimeOut 100"}},
      {"64 then nothing",
       {{64, 0}},
       500,
       100,
       64,
       30,
       {setup, "VX_ReadNotTimeOut 100", "VX_ReadNotTimeOut 36"}},
      {"64 then 10",
       {{74, 0}},
       500,
       100,
       74,
       0,
       {setup, "VX_ReadNotTimeOut 100", "VX_ReadNotTimeOut 36"}},
      {"64, 64 then 2",
       {{130, 0}},
       500,
       200,
       130,
       0,
       {setup, "VX_ReadNotTimeOut 200", "VX_ReadNotTimeOut 136", "VX_ReadNotTimeOut 72"}},
      {"room runs out",
       {{128, 0}},
       500,
       100,
       100,
       0,
       {setup, "VX_ReadNotTimeOut 100", "VX_ReadNotTimeOut 36"}},
      {"after two empty reads",
       {{10, 2}},
       500,
       100,
       10,
       60,
       Repeat({setup}, "VX_ReadNotTimeOut 100", 3)},
      {"nothing", {}, 100, 100, 0, 120, Repeat({setup}, "VX_ReadNotTimeOut 100", 4)},
      {"time-out 0", {}, 0, 100, 0, 30, {setup, "VX_ReadNotTimeOut 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    CheckRead(*vendor, FakeVendor(), c, 0xAA);  // not cleared
  }
}

}  // namespace
