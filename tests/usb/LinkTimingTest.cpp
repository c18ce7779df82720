// How long the session's link waits, on the virtual clock: the read after each text command, the
// radio preparation with a module that acknowledges its power switches or does not, and the
// FTDI chip's latency timer a session sets.
#include <QListWidget>
#include <QPushButton>

#include "SimFixture.h"
#include "adapter/AnswerPoller.h"
#include "sim/DadiTag.h"
#include "sim/DriverEntryPoints.h"
#include "sim/Radio.h"
#include "usb/Drivers.h"

using namespace vxtest;

namespace {

const char* BackendName(vxsim::Backend b) { return b == vxsim::Backend::Ftdi ? "FTDI" : "maker's"; }

struct LinkTimingTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  RecordingForm* f = nullptr;

  // The window with one adapter of `backend` (serial 1001) and its radio, DADI42 in range.
  void Start(vxsim::Backend backend, vxsim::AdapterSettings settings = {},
             QStringList args = {}) {
    adapter = AddAdapter("1001", settings, backend);
    vxsim::InstallRadio(*adapter);
    vxsim::DadiTagConfig tag;
    tag.number = 42;
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(tag));
    f = &StartForm(std::move(args));
  }
  bool OpenButtonIdle() const {
    return !f->Link().Worker() && f->ui->SessionBtn->isEnabled() &&
           f->ui->SessionBtn->text() == QStringLiteral("Начать поиск");
  }
  // Milliseconds from now until the first tag is listed (after the user's "Начать поиск").
  uint64_t OpenUntilATagIsListed() {
    const uint64_t start = clock.Now();
    f->LinkView().PressSessionButton(By::User);
    EXPECT_TRUE(RunUntil([&] { return f->ui->TagList->count() > 0; }, 30000, 1));
    return clock.Now() - start;
  }
};

// The read after a text command waits up to a second for its answer, but the module's power
// switches, carried out without an answer, only as long as the module takes over them with a
// margin: the next command goes out that much sooner. A module that acknowledges them still has
// its acknowledgement read with its own command, not with the next one.
TEST_F(LinkTimingTest, TheReadAfterACommandWaitsAsLongAsItsAnswerCanTake) {
  struct Case {
    const char* name;
    const char* command;
    vxsim::AdapterSettings settings;
    uint32_t waitMs;  // from the command to the next one, at least (the read's last poll adds)
  };
  vxsim::AdapterSettings acking;
  acking.module.powerAck = true;
  vxsim::AdapterSettings silentModule;
  silentModule.bleSilence = vxsim::BleSilence::Always;
  const uint32_t turnaround = vxsim::kVendorTurnaroundMs;
  const Case cases[] = {
      {"power off, unanswered", "BLE_PWR_OFF", {}, TReadThread::kPowerOffReadTimeoutMs},
      {"power on, unanswered", "BLE_PWR_ON", {}, TReadThread::kPowerOnReadTimeoutMs},
      {"power off, acknowledged", "BLE_PWR_OFF", acking, acking.module.powerOffMs + turnaround},
      {"power on, acknowledged", "BLE_PWR_ON", acking, acking.module.powerOnMs + turnaround},
      {"another command, unanswered", "READ_BLE_VERSION", silentModule,
       TReadThread::kReadTimeoutMs},
  };
  EXPECT_LT(TReadThread::kPowerOffReadTimeoutMs, TReadThread::kReadTimeoutMs);
  EXPECT_LT(TReadThread::kPowerOnReadTimeoutMs, TReadThread::kReadTimeoutMs);
  for (vxsim::Backend backend : {vxsim::Backend::Vendor, vxsim::Backend::Ftdi}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(BackendName(backend)) + ": " + c.name);
      TearDown();
      SetUp();
      // The case's module from the session on: one that never answers "READ_BLE_VERSION"
      // fails discovery's identification, and its adapter could not be opened.
      Start(backend);
      f->LinkView().PressSessionButton(By::User);
      f->Link().RestartBLETimer.SetEnabled(false);  // only the commands below
      Settle();
      adapter->SetSettings(c.settings);
      adapter->ClearLog();
      f->Link().QueueCommand(c.command);
      f->Link().QueueCommand("FL_READ_VERSION$");
      Settle();
      const std::vector<vxsim::ReceivedMessage> sent = adapter->Log();
      ASSERT_EQ(sent.size(), 2u);
      const uint32_t waited = sent[1].tick - sent[0].tick;
      // The read returns within a driver call of its time-out (maker's driver: 30 ms calls;
      // FTDI: 1 ms polls, the read ending with a whole answer).
      EXPECT_GE(waited, c.waitMs);
      EXPECT_LT(waited, c.waitMs + 31);
      ASSERT_NE(f->Link().Worker(), nullptr);
      EXPECT_EQ(f->Link().Worker()->LastText, "VXDN-4.04");  // each answer with its command
    }
  }
}

// The radio preparation keeps its four steps two seconds apart, whether the module acknowledges
// its power switches or not. Closing no longer waits a whole second for the unanswered
// "BLE_PWR_OFF": "Начать поиск" is back, and after it the first tag is listed, sooner.
TEST_F(LinkTimingTest, TheFirstTagAfterACloseIsListedSooner) {
  vxsim::AdapterSettings acking;
  acking.module.powerAck = true;
  for (const bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "unanswered");
    TearDown();
    SetUp();
    Start(vxsim::Backend::Vendor, acknowledged ? acking : vxsim::AdapterSettings{});
    adapter->ClearLog();
    const uint64_t opened = clock.Now();
    // Scan at 8 s, tag heard 1.5 s later, listed by the poll at 10 s.
    EXPECT_LE(OpenUntilATagIsListed(), 10000u + 10);
    std::vector<std::pair<std::string, uint64_t>> steps;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.Text().rfind("BLE_SCAN_READ", 0) != 0) steps.push_back({m.Text(), m.tick - opened});
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0], std::make_pair(std::string("BLE_PWR_OFF"), uint64_t{2000}));
    EXPECT_EQ(steps[1], std::make_pair(std::string("BLE_PWR_ON"), uint64_t{4000}));
    EXPECT_EQ(steps[2].second, 6000u);  // the target UUID
    EXPECT_EQ(steps[3], std::make_pair(std::string("BLE_SCAN_F:DADI"), uint64_t{8000}));

    const uint64_t closed = clock.Now();
    f->LinkView().PressSessionButton(By::User);  // "Отключить Адаптер": DISCONNECT, 500 ms, BLE_PWR_OFF
    ASSERT_TRUE(RunUntil([&] { return OpenButtonIdle(); }, 5000, 1));
    // The pause after "DISCONNECT", its answer (the worker steps inline here, after the pause),
    // and the read after "BLE_PWR_OFF".
    const uint64_t closeLimit = 500 + acking.module.disconnectMs + vxsim::kVendorTurnaroundMs +
                                TReadThread::kPowerOffReadTimeoutMs + 31;
    const uint64_t closing = clock.Now() - closed;
    EXPECT_GE(closing, 500u);
    EXPECT_LE(closing, closeLimit);
    // The tag is heard 9.5 s after the opening again. The scan poll is a 1 s timer that runs on
    // from the session before (only a connection stops it), so its next tick lists the tag.
    EXPECT_LE(OpenUntilATagIsListed(), 9500u + 1000 + 10);
    EXPECT_LE(clock.Now() - closed, closeLimit + 10510);
  }
}

// A fresh scan's list is asked for every 200 ms until it shows a tag, then once a second; the
// fixed schedule asks once a second throughout. The tag is heard 1.5 s after the scan command.
TEST_F(LinkTimingTest, AFreshScanListsItsFirstTagSoonAfterItIsHeard) {
  for (const bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed" : "ready");
    TearDown();
    SetUp();
    Start(vxsim::Backend::Vendor);
    f->Link().Poller().SetSchedule(fixed ? vx::adapter::PollSchedule::Fixed
                                         : vx::adapter::PollSchedule::Ready);
    adapter->ClearLog();
    OpenUntilATagIsListed();
    const uint64_t listed = clock.Now();
    Run(5000);
    uint64_t scanAt = 0;
    std::vector<uint64_t> reads;
    for (const vxsim::ReceivedMessage& m : adapter->Log()) {
      if (m.Text().rfind("BLE_SCAN_F:", 0) == 0) scanAt = m.tick;
      if (m.Text() == "BLE_SCAN_READ") reads.push_back(m.tick);
    }
    ASSERT_GT(scanAt, 0u);
    const uint64_t heard = scanAt + 1500;
    EXPECT_GE(listed, heard);
    EXPECT_LE(listed, heard + (fixed ? 1000u : vx::adapter::kFreshScanPollMs) + 10);
    ASSERT_GE(reads.size(), 3u);
    // Once the tag is listed: a second apart.
    EXPECT_EQ(reads[reads.size() - 1] - reads[reads.size() - 2], 1000u);
    size_t fresh = 0;
    for (size_t i = 1; i < reads.size(); ++i)
      fresh += reads[i] - reads[i - 1] == vx::adapter::kFreshScanPollMs;
    EXPECT_EQ(fresh > 0, !fixed);
  }
}

// A session on an FTDI adapter sets the chip's latency timer to 2 ms, so a short answer leaves
// the chip after 2 ms instead of 16; discovery's own brief opening leaves the chip's timer.
TEST_F(LinkTimingTest, AnFtdiSessionSetsTheChipsLatencyTimer) {
  Start(vxsim::Backend::Ftdi);
  EXPECT_EQ(adapter->LatencyMs(), vxsim::kFtdiDefaultLatencyMs);
  f->LinkView().PressSessionButton(By::User);
  f->Link().RestartBLETimer.SetEnabled(false);
  Settle();
  EXPECT_EQ(adapter->LatencyMs(), vx::DriverBackends::kFtdiLatencyMs);
  EXPECT_EQ(f->Adapters().Selected()->FtLatencyMs, vx::DriverBackends::kFtdiLatencyMs);
  adapter->ClearLog();
  f->Link().QueueCommand("FL_READ_VERSION$");
  f->Link().QueueCommand("FL_READ_VERSION$");
  Settle();
  const std::vector<vxsim::ReceivedMessage> sent = adapter->Log();
  ASSERT_EQ(sent.size(), 2u);
  // The answer after the round trip and the chip's 2 ms (with its own timer, 16), found by the
  // read's 1 ms poll; it is a whole line, so the read ends with it and the next command goes.
  EXPECT_EQ(sent[1].tick - sent[0].tick,
            vxsim::kFtdiTurnaroundMs + vx::DriverBackends::kFtdiLatencyMs);
  for (const QString& line : LogLines()) EXPECT_FALSE(line.contains(QStringLiteral("FT_SetLatencyTimer")));
}

// A D2XX library without FT_SetLatencyTimer: the adapter keeps its chip's timer and works; the
// log says why its answers come later, once in the run, not at every session.
TEST_F(LinkTimingTest, WithoutTheLatencyCallTheSessionWorksAndSaysSoOnce) {
  adapter = AddAdapter("1001", {}, vxsim::Backend::Ftdi);
  auto loader = std::make_shared<vx::TableLibraryLoader>();
  vxsim::VirtualBus::InstallInto(*loader, vxsim::Backend::Vendor);
  const std::string lib = vx::kFtdiLibraryName;
  loader->AddFunction(lib, "FT_Close", &vxsim::ftdi::Close);
  loader->AddFunction(lib, "FT_ResetDevice", &vxsim::ftdi::ResetDevice);
  loader->AddFunction(lib, "FT_Read", &vxsim::ftdi::Read);
  loader->AddFunction(lib, "FT_Write", &vxsim::ftdi::Write);
  loader->AddFunction(lib, "FT_SetTimeouts", &vxsim::ftdi::SetTimeouts);
  loader->AddFunction(lib, "FT_GetStatus", &vxsim::ftdi::GetStatus);
  loader->AddFunction(lib, "FT_CreateDeviceInfoList", &vxsim::ftdi::CreateDeviceInfoList);
  loader->AddFunction(lib, "FT_GetDeviceInfoList", &vxsim::ftdi::GetDeviceInfoList);
  loader->AddFunction(lib, "FT_OpenEx", &vxsim::ftdi::OpenEx);
  FormOptions options;
  options.loader = loader;
  f = &MakeForm(options);
  f->show();
  clock.Advance(200);
  Settle();
  ASSERT_NE(f->Adapters().Selected(), nullptr);
  const QString notice = QStringLiteral(
      "Прибор -------\tВ драйвере FTDI нет FT_SetLatencyTimer: таймер задержки адаптера остается "
      "прежним (обычно 16 мс), ответы адаптера приходят позже");
  const auto notices = [&] {
    const std::vector<QString> lines = LogLines();
    return std::count(lines.begin(), lines.end(), notice);
  };
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    f->LinkView().PressSessionButton(By::User);
    Settle();
    ASSERT_NE(f->Link().Worker(), nullptr);
    EXPECT_EQ(adapter->LatencyMs(), vxsim::kFtdiDefaultLatencyMs);
    EXPECT_EQ(notices(), 1);
    f->Link().QueueCommand("FL_READ_VERSION$");
    Settle();
    EXPECT_EQ(f->Link().Worker()->LastText, "VXDN-4.04");
    f->LinkView().PressSessionButton(By::User);
    ASSERT_TRUE(RunUntil([&] { return OpenButtonIdle(); }, 5000, 1));
  }
}

}  // namespace
