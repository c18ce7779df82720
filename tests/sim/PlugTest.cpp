// Enumeration, handles, unplug and replug; the driver calls' failures on their own.
#include <gtest/gtest.h>

#include <functional>

#include "SimFixture.h"
#include "sim/DriverEntryPoints.h"

namespace {

using simtest::Backend;
using simtest::Port;
using simtest::SimTest;

struct Seen {
  int32_t serial;
  uint16_t index;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Summary(const std::vector<std::unique_ptr<TDevEntry>>& list) {
  std::vector<Seen> out;
  for (const auto& e : list) out.push_back({e->Serial, e->DriverIndex});
  return out;
}

class SimPlugTest : public simtest::EachBackend {};

TEST_F(SimTest, EnumerationListsThePluggedAdaptersOfEachBackend) {
  auto add = [&](Backend b, const char* serial, const char* description,
                 std::optional<uint16_t> index, bool plugged) {
    bus.AddAdapter(Port(b, serial, description, index), {}, plugged);
  };
  add(Backend::Vendor, "1001", "", std::nullopt, true);  // first free index: 0
  add(Backend::Vendor, "1002", "", 7, true);
  add(Backend::Vendor, "1003", "", std::nullopt, true);  // 0 is taken: 1
  add(Backend::Vendor, "1004", "", std::nullopt, false);
  add(Backend::Ftdi, "2001", "Polarbeam", std::nullopt, true);
  add(Backend::Ftdi, "2002", "Polarbeam ", std::nullopt, true);  // another product for the program
  add(Backend::Ftdi, "2003", "Other", std::nullopt, true);
  add(Backend::Ftdi, "2004", "Polarbeam", std::nullopt, false);
  add(Backend::Ftdi, "2005", "Polarbeam", std::nullopt, true);

  EXPECT_EQ(Summary(List(Backend::Vendor)), (std::vector<Seen>{{1001, 0}, {1002, 7}, {1003, 1}}));
  EXPECT_EQ(Summary(List(Backend::Ftdi)),
            (std::vector<Seen>{{2001, kNoDriverIndex}, {2005, kNoDriverIndex}}));
  EXPECT_TRUE(driverLog.empty());
}

TEST_F(SimTest, FtdiNodesDescribeTheDevicesAndTheirOpenState) {
  bus.AddAdapter(Port(Backend::Ftdi, "2001"));
  bus.AddAdapter(Port(Backend::Ftdi, "1234567890ABCDEFG", std::string(70, 'd')));
  vxsim::UsbPort held = Port(Backend::Ftdi, "2003");
  held.heldElsewhere = true;
  bus.AddAdapter(held);
  auto dev = Open(Backend::Ftdi, 2001);
  ASSERT_TRUE(dev);
  vx::DWORD count = 0;
  ASSERT_EQ(vxsim::ftdi::CreateDeviceInfoList(&count), vx::FT_OK);
  ASSERT_EQ(count, 3u);
  vx::FT_DEVICE_LIST_INFO_NODE nodes[3];
  ASSERT_EQ(vxsim::ftdi::GetDeviceInfoList(nodes, &count), vx::FT_OK);
  EXPECT_EQ(nodes[0].Flags & 1, 1u);
  EXPECT_EQ(nodes[0].ftHandle, dev->FtHandle);
  EXPECT_STREQ(nodes[0].SerialNumber, "2001");
  EXPECT_STREQ(nodes[0].Description, "Polarbeam");
  EXPECT_EQ(nodes[1].Flags & 1, 0u);
  EXPECT_EQ(nodes[1].ftHandle, nullptr);
  // Texts too long for their fields are cut and stay terminated.
  EXPECT_STREQ(nodes[1].SerialNumber, "1234567890ABCDE");
  EXPECT_EQ(std::string(nodes[1].Description), std::string(63, 'd'));
  // Open in another program: flagged open, nothing else told, and it does not open here.
  EXPECT_EQ(nodes[2].Flags & 1, 1u);
  EXPECT_EQ(nodes[2].ftHandle, nullptr);
  EXPECT_STREQ(nodes[2].SerialNumber, "");
  EXPECT_STREQ(nodes[2].Description, "");
  TDevEntry other(2003, kNoDriverIndex, kFtdiDriver);
  EXPECT_FALSE(drivers.OpenAdapter(other));
}

TEST_F(SimTest, FtdiListingsFailAsManyTimesAsAsked) {
  bus.AddAdapter(Port(Backend::Ftdi, "2001"));
  bus.FailFtdiListings(2);
  for (vx::FT_STATUS expected : {vx::FT_IO_ERROR, vx::FT_IO_ERROR, vx::FT_OK}) {
    vx::DWORD count = 7;
    EXPECT_EQ(vxsim::ftdi::CreateDeviceInfoList(&count), expected);
    EXPECT_EQ(count, expected == vx::FT_OK ? 1u : 0u);
  }
}

TEST_P(SimPlugTest, UnpluggedAdapterFailsEverythingUntilReplugged) {
  auto adapter = Plug(GetParam(), "1001");
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  adapter->Update([](vxsim::AdapterSettings& s) { s.usbVersion = "VXDN-4.21"; });
  ASSERT_TRUE(Send(*dev, "FL_READ_VERSION$"));  // answer pending when the plug goes

  ASSERT_TRUE(bus.Unplug(GetParam(), "1001"));
  EXPECT_TRUE(List(GetParam()).empty());
  EXPECT_FALSE(Send(*dev, "FL_READ_VERSION$"));
  EXPECT_EQ(Receive(*dev), "");
  TDevEntry again(1001, dev->DriverIndex, dev->VendorDriver);
  EXPECT_FALSE(drivers.OpenAdapter(again));
  drivers.CloseAdapter(*dev);
  EXPECT_EQ(bus.OpenHandles(), 0u);

  ASSERT_TRUE(bus.Replug(GetParam(), "1001"));
  auto back = Open(GetParam(), 1001);
  ASSERT_TRUE(back);
  EXPECT_EQ(Receive(*back, 100), "");  // what was pending went with the power
  EXPECT_EQ(Ask(*back, "FL_READ_VERSION$"), "VXDN-4.21\r\n");
  EXPECT_EQ(adapter->Log().size(), 2u);  // the log survives: both version requests
}

TEST_P(SimPlugTest, HandleFromBeforeAnUnplugStaysDead) {
  Plug(GetParam(), "1001");
  auto dev = Open(GetParam(), 1001);
  ASSERT_TRUE(dev);
  bus.Unplug(GetParam(), "1001");
  bus.Replug(GetParam(), "1001");
  EXPECT_FALSE(Send(*dev, "FL_READ_VERSION$"));
  // The program never closed the old handle, and still the replugged adapter opens.
  auto fresh = Open(GetParam(), 1001);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Ask(*fresh, "FL_READ_VERSION$"), "VXDN-4.04\r\n");
}

TEST_P(SimPlugTest, AdapterServesOneClientAtATime) {
  Plug(GetParam(), "1001");
  auto first = Open(GetParam(), 1001);
  ASSERT_TRUE(first);
  auto second = List(GetParam());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(drivers.OpenAdapter(*second[0]));
  drivers.CloseAdapter(*first);
  EXPECT_TRUE(drivers.OpenAdapter(*second[0]));
}

// The latency timer the host sets is the chip's own setting: it stays through the close (with
// its reset of the device) and the next opening, and goes only with the power. The D2XX call
// takes 2 to 255 ms.
TEST_F(SimTest, TheFtdiLatencyTimerStaysWithTheChipUntilItLosesPower) {
  vxsim::AdapterSettings settings;
  settings.usbTurnaroundMs = 0;  // the chip's timer alone
  auto adapter = Plug(Backend::Ftdi, "1001", settings);
  auto dev = Open(Backend::Ftdi, 1001);
  ASSERT_TRUE(dev);
  EXPECT_EQ(adapter->LatencyMs(), vxsim::kFtdiDefaultLatencyMs);
  for (int refused : {0, 1})
    EXPECT_EQ(vxsim::ftdi::SetLatencyTimer(dev->FtHandle, static_cast<vx::UCHAR>(refused)),
              vx::FT_INVALID_PARAMETER);
  EXPECT_EQ(adapter->LatencyMs(), vxsim::kFtdiDefaultLatencyMs);

  ASSERT_EQ(vxsim::ftdi::SetLatencyTimer(dev->FtHandle, 2), vx::FT_OK);
  EXPECT_EQ(adapter->LatencyMs(), 2u);
  ASSERT_TRUE(Send(*dev, "FL_READ_VERSION$"));
  EXPECT_EQ(adapter->MsUntilReadable(), 2u);  // the short answer's packet, not after 16 ms

  drivers.CloseAdapter(*dev);  // FT_ResetDevice, FT_Close
  auto again = Open(Backend::Ftdi, 1001);
  ASSERT_TRUE(again);
  EXPECT_EQ(adapter->LatencyMs(), 2u);
  drivers.CloseAdapter(*again);

  bus.Unplug(Backend::Ftdi, "1001");
  bus.Replug(Backend::Ftdi, "1001");
  EXPECT_EQ(adapter->LatencyMs(), vxsim::kFtdiDefaultLatencyMs);
}

TEST_F(SimTest, ListenerHearsEveryChangeOfThePluggedSet) {
  int changes = 0;
  bus.SetChangeListener([&] { ++changes; });
  struct Step {
    const char* name;
    std::function<void()> act;
    int changes;
  };
  const Step steps[] = {
      {"plugged in", [&] { Plug(Backend::Vendor, "1"); }, 1},
      {"added unplugged", [&] { bus.AddAdapter(Port(Backend::Ftdi, "2"), {}, false); }, 1},
      {"unplug", [&] { bus.Unplug(Backend::Vendor, "1"); }, 2},
      {"unplug again", [&] { bus.Unplug(Backend::Vendor, "1"); }, 2},
      {"unknown serial", [&] { EXPECT_FALSE(bus.Unplug(Backend::Vendor, "9")); }, 2},
      {"same serial, other back-end", [&] { bus.Replug(Backend::Ftdi, "2"); }, 3},
      {"replug", [&] { bus.Replug(Backend::Vendor, "1"); }, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.act();
    EXPECT_EQ(changes, s.changes);
  }
}

TEST_F(SimTest, DriverCallsRefuseBadArguments) {
  Plug(Backend::Vendor, "1001");
  bus.AddAdapter(Port(Backend::Ftdi, "2001"));
  uint32_t vx = 0;
  ASSERT_EQ(vxsim::vendor::OpenDevice(0, "1001", &vx), vx::VX_OK);
  vx::FT_HANDLE ft = nullptr;
  char serial[] = "2001";
  ASSERT_EQ(vxsim::ftdi::OpenEx(serial, vx::FT_OPEN_BY_SERIAL_NUMBER, &ft), vx::FT_OK);
  uint32_t u = 0;
  vx::DWORD d = 0, d2 = 0, d3 = 0;
  uint8_t buffer[8];
  char other[] = "2999";
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t status;
  };
  const Case cases[] = {
      {"list with another selector", [&] { return vxsim::vendor::GetListDevices(1, nullptr, &u); },
       vxsim::kVxBadParameter},
      {"open under another index", [&] { return vxsim::vendor::OpenDevice(1, "1001", &u); },
       vxsim::kVxNotFound},
      {"open a serial with leading zero", [&] { return vxsim::vendor::OpenDevice(0, "01001", &u); },
       vxsim::kVxNotFound},
      {"open while open", [&] { return vxsim::vendor::OpenDevice(0, "1001", &u); }, vxsim::kVxBusy},
      {"read without a count",
       [&] { return vxsim::vendor::ReadNotTimeOut(vx, buffer, 8, nullptr); },
       vxsim::kVxBadParameter},
      {"an FTDI handle",
       [&] {
         return vxsim::vendor::Write(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ft)), buffer,
                                     1, &u);
       },
       vxsim::kVxBadHandle},
      {"write to handle 0", [&] { return vxsim::vendor::Write(0, buffer, 1, &u); },
       vxsim::kVxBadHandle},
      {"close through null", [&] { return vxsim::vendor::CloseDevice(nullptr); },
       vxsim::kVxBadParameter},
      {"FTDI open by description",
       [&] {
         vx::FT_HANDLE h;
         return vxsim::ftdi::OpenEx(serial, 2, &h);
       },
       vx::FT_INVALID_PARAMETER},
      {"FTDI open unknown serial",
       [&] {
         vx::FT_HANDLE h;
         return vxsim::ftdi::OpenEx(other, vx::FT_OPEN_BY_SERIAL_NUMBER, &h);
       },
       vx::FT_DEVICE_NOT_FOUND},
      {"FTDI open while open",
       [&] {
         vx::FT_HANDLE h;
         return vxsim::ftdi::OpenEx(serial, vx::FT_OPEN_BY_SERIAL_NUMBER, &h);
       },
       vx::FT_DEVICE_NOT_OPENED},
      {"FTDI status with a null", [&] { return vxsim::ftdi::GetStatus(ft, &d, nullptr, &d3); },
       vx::FT_INVALID_PARAMETER},
      {"FTDI status of a maker's handle",
       [&] {
         return vxsim::ftdi::GetStatus(reinterpret_cast<vx::FT_HANDLE>(uintptr_t{vx}), &d, &d2,
                                       &d3);
       },
       vx::FT_INVALID_HANDLE},
      {"FTDI read of a wild pointer",
       [&] {
         return vxsim::ftdi::Read(reinterpret_cast<vx::FT_HANDLE>(~uintptr_t{0}), buffer, 1, &d);
       },
       vx::FT_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.status);
  }
  // Closing sets the caller's variable to 0; the handle is dead afterwards.
  const uint32_t old = vx;
  EXPECT_EQ(vxsim::vendor::CloseDevice(&vx), vx::VX_OK);
  EXPECT_EQ(vx, 0u);
  EXPECT_EQ(vxsim::vendor::SetTimeouts(old, 30, 200), vxsim::kVxBadHandle);
  EXPECT_EQ(vxsim::ftdi::Close(ft), vx::FT_OK);
  EXPECT_EQ(vxsim::ftdi::Close(ft), vx::FT_INVALID_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Sim, SimPlugTest, ::testing::Values(Backend::Ftdi, Backend::Vendor),
                         simtest::BackendName);

}  // namespace
