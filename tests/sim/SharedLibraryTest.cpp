// The simulator built as the two driver libraries, loaded by the program's own back-ends through
// dlopen with the library variables pointing at the built files, VX_SIM_CONFIG naming a scenario
// and VX_SIM_LOG a message log. The libraries run on real time, and so do the back-ends here.
// The module of adapter 1001 and the tag answer at once (the scenario's timing keys: real time is
// not spent on the module's delays, which have tests on the virtual clock), so the
// waits are the hot-plug notification, which comes as soon as the file watcher saw the change,
// and an FTDI chip's latency timer.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "Clock.h"
#include "sim/Scenario.h"
#include "sim/TagStateFile.h"
#include "tag/TagFrame.h"
#include "usb/Drivers.h"

namespace {

constexpr const char* kScenario =
    "# two adapters for each library; the FTDI side also has devices the program must skip\n"
    "adapter vx serial=1001 power_ack=yes power_off_ms=0 power_on_ms=0 scan_ms=0 connect_ms=0 "
    "disconnect_ms=0\n"
    "adapter vx serial=1002 index=4 usb=VXDN-4.10 ble=BLE_DN-1.05\n"
    "adapter ftdi serial=2002 usb=VXDN-3.99\n"
    "adapter ftdi serial=2003 description=Other\n"
    "adapter ftdi serial=2004 plugged=no ble=BLE_DN-1.07\n"
    "adapter ftdi serial=2005 usb=\n"  // not identified by the program, still listed
    "tag adapter=1001 number=42 found_after=0 connect_delay=0 answer_delay=0\n";

class SimLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/vxsim-lib-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    folder = dir;
    config = folder + "/adapters.cfg";
    log = folder + "/messages.log";
    std::ofstream(config) << kScenario;
    setenv(vxsim::kConfigVariable, config.c_str(), 1);
    setenv("VX_SIM_LOG", log.c_str(), 1);
    setenv(vx::kFtdiLibraryVariable, VXSIM_FTD2XX, 1);
    setenv(vx::kVendorLibraryVariable, VXSIM_PBUSB, 1);
  }
  static void TearDownTestSuite() {
    for (const std::string& file :
         {config, log, vxsim::StatePathFor(config), vxsim::StatePathFor(config) + ".lock"})
      std::remove(file.c_str());
    rmdir(folder.c_str());
  }
  void SetUp() override {
    ftdiLibrary = drivers.LoadFtdiDriver();
    vendorLibrary = drivers.LoadVendorDriver();
    ASSERT_NE(ftdiLibrary, nullptr);
    ASSERT_NE(vendorLibrary, nullptr);
    // Asking for the descriptors starts both libraries, so both know the file as it is now.
    for (int i = 0; i < 2; ++i) {
      auto changeFd = reinterpret_cast<int (*)()>(
          dlsym(i == 0 ? ftdiLibrary : vendorLibrary, "VXSIM_DeviceChangeFd"));
      ASSERT_NE(changeFd, nullptr);
      changeFds[i] = changeFd();
      ASSERT_GE(changeFds[i], 0);
    }
  }

  std::vector<std::unique_ptr<TDevEntry>> List(bool ftdi) {
    std::vector<TDevEntry*> found;
    auto log = [](int, const std::string& text) { ADD_FAILURE() << text; };
    if (ftdi)
      drivers.ListFtdiAdapters(found, log);
    else
      drivers.ListVendorAdapters(found, log);
    std::vector<std::unique_ptr<TDevEntry>> out;
    for (TDevEntry* e : found) out.emplace_back(e);
    return out;
  }

  std::vector<int32_t> Serials(bool ftdi) {
    std::vector<int32_t> out;
    for (const auto& e : List(ftdi)) out.push_back(e->Serial);
    return out;
  }

  // The two version answers, as the first steps of identification ask for them.
  std::string Identify(TDevEntry& dev) {
    if (!drivers.OpenAdapter(dev)) return "not opened";
    std::string answers;
    for (std::string_view command : {"FL_READ_VERSION$", "READ_BLE_VERSION"}) {
      drivers.WriteAdapter(dev, reinterpret_cast<const uint8_t*>(command.data()),
                           static_cast<uint32_t>(command.size()));
      uint8_t buffer[100];
      answers.append(reinterpret_cast<char*>(buffer), drivers.ReadAdapter(dev, buffer, 500, 100));
    }
    drivers.CloseAdapter(dev);
    return answers;
  }

  // Flips the plug of an adapter in the file and waits until the libraries report the change.
  void SetPlug(const char* serial, const char* state) {
    const std::string command =
        std::string(VXSIM_PLUG_SCRIPT) + " " + config + " " + serial + " " + state;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // Both libraries report every plug, whichever back-end serves the adapter.
    for (int fd : changeFds) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20000), 1) << "no device change reported";
      uint64_t count = 0;
      ASSERT_EQ(read(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    }
  }

  void Send(TDevEntry& dev, std::string_view message) {
    ASSERT_TRUE(drivers.WriteAdapter(dev, reinterpret_cast<const uint8_t*>(message.data()),
                                     static_cast<uint32_t>(message.size())));
  }
  std::string Ask(TDevEntry& dev, std::string_view command) {
    Send(dev, command);
    uint8_t buffer[100];
    return std::string(reinterpret_cast<char*>(buffer), drivers.ReadAdapter(dev, buffer, 500, 100));
  }

  // Adapter 1001 opened, its radio prepared and linked to DADI42.
  std::unique_ptr<TDevEntry> LinkTo42() {
    auto vendor = List(false);
    if (vendor.empty() || vendor[0]->Serial != 1001) {
      ADD_FAILURE() << "adapter 1001 not listed first";
      return nullptr;
    }
    std::unique_ptr<TDevEntry> dev = std::move(vendor[0]);
    EXPECT_TRUE(drivers.OpenAdapter(*dev));
    const std::string target = std::string("BLE_SET_TARGET_UUID_\x02", 21) +
                               "\x23\xD1\xBC\xEA\x5F\x78\x23\x15\xDE\xEF\x12\x12" +
                               std::string(4, '\0') + ";";
    EXPECT_EQ(Ask(*dev, "BLE_PWR_OFF"), "BLE_PWR_OFF_OK\r\n");
    EXPECT_EQ(Ask(*dev, "BLE_PWR_ON"), "BLE_PWR_ON_OK\r\n");
    Send(*dev, target);
    EXPECT_EQ(Ask(*dev, "BLE_SCAN_F:DADI"), "BLE_SCAN_F_OK\r\n");
    EXPECT_EQ(Ask(*dev, "BLE_SCAN_READ"), "BLE_SCAN_READ:DADI42;\r\n");
    EXPECT_EQ(Ask(*dev, "BLE_CONNECT:DADI42;"), "BLE_CONNECT_START\r\n");
    EXPECT_EQ(Ask(*dev, "BLE_GET_CONN_STATUS"), "BLE_CONNECTED\r\n");
    return dev;
  }

  static inline std::string folder, config, log;
  vx::DriverBackends drivers{vx::SystemClock()};
  void* ftdiLibrary = nullptr;
  void* vendorLibrary = nullptr;
  int changeFds[2] = {-1, -1};
};

TEST_F(SimLibraryTest, ListsAndIdentifiesTheConfiguredAdaptersOfEachLibrary) {
  auto vendor = List(false);
  ASSERT_EQ(vendor.size(), 2u);
  EXPECT_EQ(vendor[0]->Serial, 1001);
  EXPECT_EQ(vendor[0]->DriverIndex, 0);
  EXPECT_EQ(vendor[1]->Serial, 1002);
  EXPECT_EQ(vendor[1]->DriverIndex, 4);
  EXPECT_EQ(Identify(*vendor[0]), "VXDN-4.04\r\nBLE_DN-1.02\r\n");
  EXPECT_EQ(Identify(*vendor[1]), "VXDN-4.10\r\nBLE_DN-1.05\r\n");

  auto ftdi = List(true);
  ASSERT_EQ(ftdi.size(), 2u);
  EXPECT_EQ(ftdi[0]->Serial, 2002);
  EXPECT_EQ(Identify(*ftdi[0]), "VXDN-3.99\r\nBLE_DN-1.02\r\n");
  EXPECT_EQ(ftdi[1]->Serial, 2005);
  EXPECT_EQ(Identify(*ftdi[1]), "\r\nBLE_DN-1.02\r\n");
}

TEST_F(SimLibraryTest, EachLibraryExportsOnlyItsOwnDriver) {
  EXPECT_NE(changeFds[0], changeFds[1]);
  EXPECT_EQ(dlsym(ftdiLibrary, "VX_OpenDevice"), nullptr);
  EXPECT_EQ(dlsym(vendorLibrary, "FT_OpenEx"), nullptr);
}

TEST_F(SimLibraryTest, RewritingThePlugFlagUnplugsAndReplugsTheAdapter) {
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2002, 2005}));
  SetPlug("2004", "on");
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2002, 2004, 2005}));
  auto listed = List(true);
  EXPECT_EQ(Identify(*listed[1]), "VXDN-4.04\r\nBLE_DN-1.07\r\n");

  SetPlug("2002", "off");
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2004, 2005}));
  SetPlug("2002", "on");
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2002, 2004, 2005}));
  EXPECT_EQ(Identify(*List(true)[0]), "VXDN-3.99\r\nBLE_DN-1.02\r\n");

  EXPECT_EQ(Serials(false), (std::vector<int32_t>{1001, 1002}));
  SetPlug("1002", "off");
  EXPECT_EQ(Serials(false), (std::vector<int32_t>{1001}));
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2002, 2004, 2005}));
  SetPlug("1002", "on");
  EXPECT_EQ(Serials(false), (std::vector<int32_t>{1001, 1002}));

  SetPlug("2004", "off");  // as the file began, for the other tests of this run
  EXPECT_EQ(Serials(true), (std::vector<int32_t>{2002, 2005}));
}

TEST_F(SimLibraryTest, ScenarioTagsAnswerAndEveryMessageGoesToTheLog) {
  auto dev = LinkTo42();
  ASSERT_TRUE(dev);
  const std::string version = std::string("BLE_STR_SEND:\x09\0\0\0\0\0\0\xF8\0\x16\0", 24);
  Send(*dev, version);
  EXPECT_EQ(Ask(*dev, "BLE_STR_GET").substr(0, 26),
            std::string("BLE_STR:\x12\0\0\0\0\0\0\xF8ZARO-2.08\0", 26));
  drivers.CloseAdapter(*dev);

  // Lines of this test, in this order (earlier tests of the run may have logged before).
  const std::vector<std::string> expected = {
      "1001 text BLE_PWR_OFF",
      "1001 text BLE_PWR_ON",
      "1001 binary 424C455F5345545F5441524745545F555549445F0223D1BCEA5F782315DEEF1212000000003B",
      "1001 text BLE_SCAN_F:DADI",
      "1001 text BLE_SCAN_READ",
      "1001 text BLE_CONNECT:DADI42;",
      "1001 text BLE_GET_CONN_STATUS",
      "1001 binary 424C455F5354525F53454E443A09000000000000F8001600",
      "1001 text BLE_STR_GET",
  };
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()),
            expected);
}

// The libraries read their scenario from a file, so the tags keep their state beside it: a
// settings write through the library lands in "<scenario>.state".
TEST_F(SimLibraryTest, ASettingsWriteIsKeptInTheStateFileBesideTheScenario) {
  auto dev = LinkTo42();
  ASSERT_TRUE(dev);
  vxsim::SettingsRecord record = vxsim::DefaultSettingsRecord();
  record[1] = 0x10;  // period 3600
  record[2] = 0x0E;
  const auto block = vx::tag::SettingsWriteBlock(record, 404);  // adapter 1001 is VXDN-4.04
  Send(*dev, std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
  const std::string answer = Ask(*dev, "BLE_STR_GET");
  ASSERT_EQ(answer.size(), 8u + 68u) << answer;
  EXPECT_EQ(answer.substr(8 + 8, 5), std::string("\0\x10\x0E\0\0", 5));
  drivers.CloseAdapter(*dev);

  std::string hex;
  for (uint8_t b : record) {
    char two[3];
    std::snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  std::ifstream in(vxsim::StatePathFor(config));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("vx 1001 42 ", 0) == 0) lines.push_back(line);
  EXPECT_EQ(lines, std::vector<std::string>{"vx 1001 42 " + hex + " 0 0"});
}

}  // namespace
