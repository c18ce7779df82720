#include <dlfcn.h>
#include <gtest/gtest.h>

#include "FakeDrivers.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace {

using vxtest::DriversTest;
using vxtest::FakeFtdi;
using vxtest::FakeVendor;
using vxtest::FakeVendorWithoutPurge;

// Passes everything on to another loader and notes every request.
class RecordingLoader : public vx::LibraryLoader {
 public:
  explicit RecordingLoader(std::shared_ptr<vx::LibraryLoader> inner) : inner_(std::move(inner)) {}
  void* Open(const std::string& name) override {
    requests.push_back("open " + name);
    return inner_->Open(name);
  }
  void* Symbol(void* library, const char* name) override {
    requests.push_back(std::string("symbol ") + name);
    return inner_->Symbol(library, name);
  }
  void Close(void* library) override {
    requests.push_back("close");
    inner_->Close(library);
  }
  std::vector<std::string> requests;

 private:
  std::shared_ptr<vx::LibraryLoader> inner_;
};

class LoadTest : public DriversTest {
 protected:
  std::shared_ptr<RecordingLoader> recorder =
      std::make_shared<RecordingLoader>(vx::SystemLibraryLoader());
  vx::DriverBackends recorded{clock, recorder};
};

// FT_SetLatencyTimer last: the fake library lacks it, and loads all the same.
TEST_F(LoadTest, ResolvesEveryEntryPointInOrder) {
  EXPECT_NE(recorded.LoadFtdiDriver(), nullptr);
  EXPECT_NE(recorded.LoadVendorDriver(), nullptr);
  EXPECT_EQ(
      recorder->requests,
      (std::vector<std::string>{
          "open " + std::string(FakeFtdi().Path()), "symbol FT_Close", "symbol FT_ResetDevice",
          "symbol FT_Read", "symbol FT_Write", "symbol FT_SetTimeouts", "symbol FT_GetStatus",
          "symbol FT_CreateDeviceInfoList", "symbol FT_GetDeviceInfoList", "symbol FT_OpenEx",
          "symbol FT_SetLatencyTimer", "open " + std::string(FakeVendor().Path()), "symbol VX_GetListDevices",
          "symbol VX_OpenDevice", "symbol VX_CloseDevice", "symbol VX_ReadNotTimeOut",
          "symbol VX_Write", "symbol VX_Purge", "symbol VX_SetTimeouts"}));
}

TEST_F(LoadTest, LibraryWithoutPurgeIsClosedAndCountsAsMissing) {
  setenv(vx::kVendorLibraryVariable, FakeVendorWithoutPurge().Path(), 1);
  EXPECT_EQ(recorded.LoadVendorDriver(), nullptr);
  EXPECT_FALSE(recorded.VendorLoaded());
  ASSERT_GE(recorder->requests.size(), 2u);
  EXPECT_EQ(recorder->requests[recorder->requests.size() - 2], "symbol VX_Purge");
  EXPECT_EQ(recorder->requests.back(), "close");
}

TEST_F(DriversTest, LibraryNamesComeFromTheEnvironmentOrDefault) {
  struct Case {
    const char* value;  // null: variable not set
    std::string ftdi, vendor;
  };
  const Case cases[] = {
      {nullptr, "libftd2xx.so", "libpbusb.so"},
      {"", "libftd2xx.so", "libpbusb.so"},
      {"/opt/x/lib.so", "/opt/x/lib.so", "/opt/x/lib.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    for (const char* variable : {vx::kFtdiLibraryVariable, vx::kVendorLibraryVariable}) {
      if (c.value)
        setenv(variable, c.value, 1);
      else
        unsetenv(variable);
    }
    // An empty table: every library is missing, only the names asked for are of interest.
    auto recorder = std::make_shared<RecordingLoader>(std::make_shared<vx::TableLibraryLoader>());
    vx::DriverBackends backends(clock, recorder);
    EXPECT_EQ(backends.LoadFtdiDriver(), nullptr);
    EXPECT_EQ(backends.LoadVendorDriver(), nullptr);
    EXPECT_EQ(recorder->requests, (std::vector<std::string>{"open " + c.ftdi, "open " + c.vendor}));
  }
}

TEST_F(LoadTest, RepeatedLoadKeepsTheFirstLibrary) {
  void* first = recorded.LoadVendorDriver();
  ASSERT_NE(first, nullptr);
  const size_t requests = recorder->requests.size();
  setenv(vx::kVendorLibraryVariable, FakeVendorWithoutPurge().Path(), 1);
  EXPECT_EQ(recorded.LoadVendorDriver(), first);
  EXPECT_EQ(recorder->requests.size(), requests);
  EXPECT_TRUE(recorded.VendorLoaded());
}

TEST_F(DriversTest, OnlyFtdiPresent) {
  setenv(vx::kVendorLibraryVariable, "/nonexistent/libpbusb.so", 1);
  EXPECT_EQ(drivers.LoadVendorDriver(), nullptr);
  ASSERT_NE(drivers.LoadFtdiDriver(), nullptr);
  EXPECT_TRUE(drivers.FtdiLoaded());
  EXPECT_FALSE(drivers.VendorLoaded());
  FakeFtdi().AddFtdiDevice("42", "Polarbeam");
  FakeVendor().AddVendorDevice(1, "43");

  std::vector<TDevEntry*> found;
  drivers.ListFtdiAdapters(found, Collect());
  drivers.ListVendorAdapters(found, Collect());
  ASSERT_EQ(found.size(), 1u);
  std::unique_ptr<TDevEntry> ftdi(found[0]);
  EXPECT_TRUE(drivers.OpenAdapter(*ftdi));
  const uint8_t byte = 0x55;
  EXPECT_TRUE(drivers.WriteAdapter(*ftdi, &byte, 1));

  TDevEntry vendor(43, 1, kVendorDriver);
  uint8_t buf[8];
  EXPECT_FALSE(drivers.OpenAdapter(vendor));
  vendor.VxHandle = 1001;  // even a record that claims to be open
  EXPECT_FALSE(drivers.WriteAdapter(vendor, &byte, 1));
  EXPECT_EQ(drivers.ReadAdapter(vendor, buf, 100, sizeof buf), 0u);
  drivers.CloseAdapter(vendor);
  EXPECT_TRUE(FakeVendor().Calls().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(DriversTest, WithoutPurgeEveryVendorOperationFailsQuietly) {
  setenv(vx::kVendorLibraryVariable, FakeVendorWithoutPurge().Path(), 1);
  FakeVendorWithoutPurge().Reset(clock);
  FakeVendorWithoutPurge().AddVendorDevice(1, "43");
  EXPECT_EQ(drivers.LoadVendorDriver(), nullptr);

  std::vector<TDevEntry*> found;
  drivers.ListVendorAdapters(found, Collect());
  TDevEntry vendor(43, 1, kVendorDriver);
  EXPECT_FALSE(drivers.OpenAdapter(vendor));
  EXPECT_TRUE(found.empty());
  EXPECT_TRUE(FakeVendorWithoutPurge().Calls().empty());
}

// The simulator's way in: entry points handed over in a table instead of a library file.
TEST_F(DriversTest, EntryPointsFromATable) {
  unsetenv(vx::kVendorLibraryVariable);
  auto table = std::make_shared<vx::TableLibraryLoader>();
  void* lib = dlopen(FakeVendor().Path(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  for (const char* name : {"VX_GetListDevices", "VX_OpenDevice", "VX_CloseDevice",
                           "VX_ReadNotTimeOut", "VX_Write", "VX_SetTimeouts"})
    table->Add(vx::kVendorLibraryName, name, dlsym(lib, name));

  vx::DriverBackends withoutPurge(clock, table);
  EXPECT_EQ(withoutPurge.LoadVendorDriver(), nullptr);

  table->Add(vx::kVendorLibraryName, "VX_Purge", dlsym(lib, "VX_Purge"));
  vx::DriverBackends complete(clock, table);
  ASSERT_NE(complete.LoadVendorDriver(), nullptr);
  EXPECT_EQ(complete.LoadFtdiDriver(), nullptr);  // nothing registered under that name
  FakeVendor().AddVendorDevice(9, "77");
  std::vector<TDevEntry*> found;
  complete.ListVendorAdapters(found, Collect());
  ASSERT_EQ(found.size(), 1u);
  std::unique_ptr<TDevEntry> dev(found[0]);
  EXPECT_EQ(dev->Serial, 77);
  EXPECT_EQ(dev->DriverIndex, 9);
}

}  // namespace
