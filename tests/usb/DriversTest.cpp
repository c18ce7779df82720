#include <gtest/gtest.h>

#include <memory>

#include "FakeDrivers.h"
#include "usb/Drivers.h"

namespace {

using vxtest::DriversTest;
using vxtest::FakeDriver;
using vxtest::FakeFtdi;
using vxtest::FakeVendor;
using vxtest::Ramp;

// Records of a listing, freed with the test.
struct Listing {
  std::vector<TDevEntry*> records;
  ~Listing() {
    for (auto* r : records) delete r;
  }
};

std::vector<int32_t> Serials(const Listing& l) {
  std::vector<int32_t> out;
  for (auto* r : l.records) out.push_back(r->Serial);
  return out;
}

// ---- enumeration ----------------------------------------------------------------------------

TEST_F(DriversTest, FtdiListsOnlyPolarbeamDevices) {
  LoadBoth();
  FakeFtdi().AddFtdiDevice("123", "Polarbeam");
  FakeFtdi().AddFtdiDevice("124", "Polarbeam ");
  FakeFtdi().AddFtdiDevice("125", "polarbeam");
  FakeFtdi().AddFtdiDevice("126", "FT232R USB UART");
  FakeFtdi().AddFtdiDevice("A1B2", "Polarbeam");
  FakeFtdi().AddFtdiDevice("0042", "Polarbeam");
  Listing found;
  EXPECT_TRUE(drivers.ListFtdiAdapters(found.records, Collect()));
  EXPECT_EQ(Serials(found), (std::vector<int32_t>{123, 0, 42}));
  for (auto* r : found.records) {
    EXPECT_EQ(r->DriverIndex, kNoDriverIndex);
    EXPECT_EQ(r->VendorDriver, kFtdiDriver);
    EXPECT_EQ(r->FtHandle, nullptr);
  }
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Elapsed(), 0u);
}

TEST_F(DriversTest, FtdiWaitsForEmptyDescriptions) {
  struct Case {
    uint32_t emptyFor;  // enumerations during which the second device has no description
    size_t listed;
    size_t attempts;
    uint64_t waitedMs;
  };
  // A description that never fills in leaves the listing incomplete: it names nobody.
  const Case cases[] = {{1, 2, 2, 100},
                        {3, 2, 4, 300},
                        {49, 2, 50, 4900},
                        {50, 0, 50, 4900},
                        {UINT32_MAX, 0, 50, 4900}};
  LoadBoth();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.emptyFor);
    FakeFtdi().Reset(clock);
    FakeFtdi().AddFtdiDevice("1", "Polarbeam");
    FakeFtdi().AddFtdiDevice("2", "Polarbeam", c.emptyFor);
    const uint64_t before = clock.Now();
    Listing found;
    EXPECT_EQ(drivers.ListFtdiAdapters(found.records, Collect()), c.listed > 0);
    EXPECT_EQ(found.records.size(), c.listed);
    EXPECT_EQ(FakeFtdi().Calls("FT_CreateDeviceInfoList").size(), c.attempts);
    EXPECT_EQ(clock.Now() - before, c.waitedMs);
  }
  EXPECT_TRUE(log.empty());
}

// Another program's device keeps its texts empty for as long as it holds it: not waited for,
// and the listing of the others is complete (one of ours held elsewhere cannot be ours now).
TEST_F(DriversTest, FtdiDoesNotWaitForADeviceHeldByAnotherProgram) {
  LoadBoth();
  FakeFtdi().AddFtdiDevice("1", "Polarbeam");
  FakeFtdi().AddHeldFtdiDevice("A5XK3RJT", "FT232R USB UART");
  FakeFtdi().AddHeldFtdiDevice("2", "Polarbeam");
  FakeFtdi().AddFtdiDevice("3", "Polarbeam", 2);  // still arriving: waited for
  Listing found;
  EXPECT_TRUE(drivers.ListFtdiAdapters(found.records, Collect()));
  EXPECT_EQ(Serials(found), (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(FakeFtdi().Calls("FT_CreateDeviceInfoList").size(), 3u);
  EXPECT_EQ(Elapsed(), 200u);
  EXPECT_TRUE(log.empty());
}

TEST_F(DriversTest, VendorListsEveryRecord) {
  LoadBoth();
  FakeVendor().AddVendorDevice(3, "555");
  FakeVendor().AddVendorDevice(0x1234, "77x");
  FakeVendor().AddVendorDevice(0xFFFE, "12345678901234567890");  // longest text of a record
  Listing found;
  EXPECT_TRUE(drivers.ListVendorAdapters(found.records, Collect()));
  EXPECT_EQ(Serials(found), (std::vector<int32_t>{555, 0, 0}));
  ASSERT_EQ(found.records.size(), 3u);
  EXPECT_EQ(found.records[0]->DriverIndex, 3);
  EXPECT_EQ(found.records[1]->DriverIndex, 0x1234);
  EXPECT_EQ(found.records[2]->DriverIndex, 0xFFFE);
  for (auto* r : found.records) EXPECT_EQ(r->VendorDriver, kVendorDriver);
  EXPECT_EQ(FakeVendor().Calls(), (std::vector<std::string>{"VX_GetListDevices 65535 null 5",
                                                            "VX_GetListDevices 65535 records 3"}));
  EXPECT_TRUE(log.empty());
}

TEST_F(DriversTest, NoDevicesMeansOneCountQuery) {
  LoadBoth();
  Listing found;
  EXPECT_TRUE(drivers.ListFtdiAdapters(found.records, Collect()));
  EXPECT_TRUE(drivers.ListVendorAdapters(found.records, Collect()));
  EXPECT_TRUE(found.records.empty());
  EXPECT_EQ(FakeFtdi().Calls(), std::vector<std::string>{"FT_CreateDeviceInfoList"});
  EXPECT_EQ(FakeVendor().Calls(), std::vector<std::string>{"VX_GetListDevices 65535 null 5"});
  EXPECT_TRUE(log.empty());
}

TEST_F(DriversTest, DriverFailureLogsOneLineAndListsNothing) {
  struct Case {
    const FakeDriver* fake;
    const char* entry;
    uint32_t workingCalls;  // calls of the entry point that succeed first
  };
  const Case cases[] = {
      {&FakeFtdi(), "FT_CreateDeviceInfoList", 0},
      {&FakeFtdi(), "FT_GetDeviceInfoList", 0},
      {&FakeVendor(), "VX_GetListDevices", 0},  // the count query
      {&FakeVendor(), "VX_GetListDevices", 1},  // the record query
  };
  LoadBoth();
  for (const auto& [fake, entry, workingCalls] : cases) {
    SCOPED_TRACE(std::string(entry) + " after " + std::to_string(workingCalls));
    FakeFtdi().Reset(clock);
    FakeVendor().Reset(clock);
    FakeFtdi().AddFtdiDevice("1", "Polarbeam");
    FakeVendor().AddVendorDevice(1, "2");
    fake->Fail(entry, 4, workingCalls);
    log.clear();
    Listing found;
    const bool complete = fake == &FakeFtdi()
                              ? drivers.ListFtdiAdapters(found.records, Collect())
                              : drivers.ListVendorAdapters(found.records, Collect());
    EXPECT_FALSE(complete);  // who is there is not known
    EXPECT_TRUE(found.records.empty());
    EXPECT_EQ(log, std::vector<std::string>{"1 Ошибка в драйвере"});
    EXPECT_EQ(fake->Calls(entry).size(), workingCalls + 1);  // no further attempt
  }
}

}  // namespace
