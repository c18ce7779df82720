// The firmware update through the engine with no window, driven as a command-line tool would:
// the tag's versions read after the connection, the update started with a file, the session
// closed and opened again whenever the job presses the session button. A virtual tag whose
// running firmware and bootloader are one device takes it.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "EngineFixture.h"
#include "UpdateTag.h"
#include "jobs/Engine.h"
#include "jobs/FirmwareUpdateJob.h"
#include "sim/TagDevice.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

namespace {

using vx::jobs::FirmwareUpdateState;

// The engine's clock: the test's virtual clock, with the engine's sleeps counted apart. Every
// sleep through it is one of the main thread (the inline worker's driver calls sleep on the
// drivers' clock, as a worker thread would).
class EngineClock final : public vx::Clock {
 public:
  explicit EngineClock(vx::VirtualClock& clock) : clock_(clock) {}
  uint32_t TickCount() override { return clock_.TickCount(); }
  void Sleep(uint32_t ms) override {
    slept += ms;
    clock_.Sleep(ms);
  }
  void TimerChanged(vx::FormTimer& timer) override { clock_.TimerChanged(timer); }
  void TimerDestroyed(vx::FormTimer& timer) override { clock_.TimerDestroyed(timer); }
  void Post(QObject* context, std::function<void()> fn) override {
    clock_.Post(context, std::move(fn));
  }
  uint64_t slept = 0;

 private:
  vx::VirtualClock& clock_;
};

// The engine reads a connected tag's versions and reopens what it closed; the driver counts the
// update's ends.
struct Driver : vxtest::WindowlessDriver {
  void UpdateEnded() override { ++ended; }
  // As the window does: an adapter gone with its session's end is dropped, and the engine hears
  // that the selected one went.
  void SessionEnded() override { engine->Adapters().DropGone(); }
  // Each line with the clock's time when it was logged.
  void DiscoveryLogLine(const QString& text, int level) override {
    WindowlessDriver::DiscoveryLogLine(text, level);
    at.push_back(clock->Now());
  }
  void LinkLogLine(int tag, int level, const QString& text) override {
    WindowlessDriver::LinkLogLine(tag, level, text);
    at.push_back(clock->Now());
  }
  // When `line` was first logged; nothing when it was not.
  std::optional<uint64_t> When(const std::string& line) const {
    const auto it = std::find(lines.begin(), lines.end(), line);
    if (it == lines.end()) return std::nullopt;
    return at[static_cast<size_t>(it - lines.begin())];
  }
  int ended = 0;
  const vx::VirtualClock* clock = nullptr;
  std::vector<uint64_t> at;
};

class FirmwareUpdateJobTest : public vxtest::EngineFixture {
 protected:
  // A session open on the adapter with the tag connected and its versions read.
  void Start(const std::string& loader,
             const std::function<void(vxsim::BootloaderConfig&)>& tune = {}) {
    driver.clock = &clock;
    adapter = AddRadioAdapter();
    vxtest::PlaceUpdateTag(tag, *adapter, loader, false, tune);
    MakeEngine(driver, &engineClock);

    engine->Adapters().Start();
    Run(1000);
    ASSERT_NE(engine->Adapters().Selected(), nullptr);
    engine->Link().Open(engine->Adapters().Selected());
    Run(10000);
    ASSERT_EQ(engine->Link().Tags(), std::vector<std::string>{"DADI21"});
    engine->Link().ConnectTag("DADI21");
    ASSERT_TRUE(RunUntil([&] { return engine->Versions().loader != 0; }, 10000));
  }
  FirmwareUpdateState State() const { return engine->Update().State(); }

  // The control-point requests the adapter was given from its log's start, each as its first
  // payload byte ("06" the reset), in order.
  std::vector<int> ControlWrites() const {
    std::vector<int> ops;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      if (m.Text().starts_with("BLE_NOTIF_SEND_5424,5425:") && m.bytes.size() > 25)
        ops.push_back(m.bytes[25]);
    return ops;
  }
  // Nothing the update waited to do is left to come.
  void ExpectNothingArmed() const {
    EXPECT_EQ(engine->Update().PendingStep(), vx::jobs::FirmwareUpdateJob::Step::None);
    EXPECT_FALSE(engine->Update().StepTimer().Enabled());
    EXPECT_FALSE(engine->Dfu().Waiting());
    EXPECT_FALSE(engine->Dfu().WaitTimer().Enabled());
  }

  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::optional<vxsim::TagDevice> tag;
  Driver driver;
  EngineClock engineClock{clock};
};

// A bootloader newer than 2.00 takes the file in one pass; an older one gets the eraser first
// and, once the erased tag has restarted (120 s), the file in a second pass.
struct Passes {
  const char* loader;
  bool eraserFirst;
};

class UpdateThroughTheEngine : public FirmwareUpdateJobTest,
                               public ::testing::WithParamInterface<Passes> {};

TEST_P(UpdateThroughTheEngine, TakesTheTagToItsNewVersion) {
  Start(GetParam().loader);
  ASSERT_EQ(State(), FirmwareUpdateState::Idle);
  const uint64_t started = clock.Now();
  const uint64_t slept = engineClock.slept;
  engine->ToggleUpdate(vxtest::kUpdateFirmwareFile);
  EXPECT_EQ(State(), FirmwareUpdateState::Updating);
  EXPECT_TRUE(driver.Logged("Работа с загрузчиком начата"));
  // The request to the tag is out; a second later the session closes for its bootloader.
  using Step = vx::jobs::FirmwareUpdateJob::Step;
  EXPECT_EQ(engine->Update().PendingStep(), Step::EnterBootloader);
  EXPECT_EQ(engine->Update().Wait().what, vx::jobs::UpdateWaitFor::SessionReopen);
  Run(999);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
  EXPECT_EQ(driver.toggles, 0);
  Run(1);
  EXPECT_EQ(engine->RunMode(), RunModeFirmwareUpdate);
  EXPECT_EQ(driver.toggles, 1);
  EXPECT_EQ(engine->Update().PendingStep(), Step::None);

  if (GetParam().eraserFirst) {
    ASSERT_TRUE(
        RunUntil([&] { return State() == FirmwareUpdateState::WaitingForRestart; }, 120000));
    EXPECT_TRUE(tag->Erased());
    EXPECT_TRUE(driver.Logged("Подготовка к прошивке..."));
    // The wait over, the second pass connects three seconds later.
    ASSERT_TRUE(RunUntil([&] { return driver.Logged("Подготовка к прошивке закончена"); }, 120000));
    EXPECT_EQ(engine->Update().PendingStep(), Step::SecondPass);
    EXPECT_EQ(engine->Update().Wait().secondsLeft, 3);
    const uint64_t over = *driver.When("Подготовка к прошивке закончена");
    Run(over + 2999 - clock.Now());
    EXPECT_EQ(engine->Update().PendingStep(), Step::SecondPass);
    EXPECT_NE(engine->Link().State(), vx::adapter::LinkState::Connecting);
    Run(1);
    EXPECT_EQ(engine->Update().PendingStep(), Step::None);
    EXPECT_EQ(engine->Link().State(), vx::adapter::LinkState::Connecting);
  }
  // Every wait of the update, its passes and the restart between them, was a timed state: the
  // main thread never slept. The end resets the bootloader and closes the session a second
  // later.
  ASSERT_TRUE(RunUntil([&] { return State() == FirmwareUpdateState::Ending; }, 400000));
  EXPECT_EQ(engineClock.slept, slept);
  const vx::dfu::DfuWait reset = engine->Dfu().Wait();
  ASSERT_EQ(reset.next, vx::dfu::DfuStep::ResetDone);
  EXPECT_EQ(reset.ms, 1000u);
  const int toggles = driver.toggles;
  Run(reset.leftMs - 1);
  EXPECT_EQ(driver.toggles, toggles);
  Run(1);
  EXPECT_EQ(driver.toggles, toggles + 1);
  ASSERT_TRUE(RunUntil([&] { return State() == FirmwareUpdateState::Idle; }, 5000));
  if (GetParam().eraserFirst) {
    // The restart wait: 120 one-second ticks from the update's start (a tick that falls in a
    // pause comes late, never early), counted down every ten, the second pass on the 121st.
    const auto over = driver.When("Подготовка к прошивке закончена");
    const auto erased = driver.When("Подготовка к прошивке...");
    ASSERT_TRUE(over && erased);
    EXPECT_GE(*over - started, 121000u);
    // Counted from the start, not from the erase pass's end: the pass's own half minute is
    // part of the wait, so well under 120 s are left after it.
    EXPECT_LT(*over - *erased, 100000u);
    std::vector<uint64_t> countdown;
    for (int left = 10; left <= 110; left += 10) {
      const auto when = driver.When("Осталось " + std::to_string(left) + ", cекунд");
      if (!when) break;
      countdown.push_back(*when);
    }
    ASSERT_GE(countdown.size(), 5u) << "the erase pass takes well under a minute";
    EXPECT_EQ(*over - countdown[0], 11000u) << "from \"Осталось 10\" to the second pass";
    for (size_t i = 1; i < countdown.size(); ++i)
      EXPECT_EQ(countdown[i - 1] - countdown[i], 10000u) << i;
  }
  EXPECT_TRUE(driver.Logged("Прошивка выполнена успешно!"));
  EXPECT_EQ(driver.Logged("Подготовка к прошивке закончена"), GetParam().eraserFirst);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
  EXPECT_EQ(driver.ended, 1);
  // The session was closed for the bootloader and opened again by the engine (a second pass
  // connects in the same session), then closed at the end.
  EXPECT_EQ(driver.toggles, 2);
  EXPECT_EQ(driver.reopens, 1);
  EXPECT_TRUE(engine->Link().SessionClosing() || !engine->Link().SessionOpen());
  EXPECT_FALSE(engine->Update().WorkTimer().Enabled());
  EXPECT_FALSE(engine->Update().RestartWaitTimer().Enabled());
  ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

INSTANTIATE_TEST_SUITE_P(Bootloaders, UpdateThroughTheEngine,
                         ::testing::Values(Passes{"NRFLDR-2.01", false},
                                           Passes{"NRFLDR-2.00", true}),
                         [](const auto& info) {
                           return info.param.eraserFirst ? "EraserFirst" : "OnePass";
                         });

// Nothing goes to the tag unless its bootloader will take the image: a file that cannot be read
// ends the start with its red line, the tag keeps running its firmware.
TEST_F(FirmwareUpdateJobTest, AFileThatCannotBeReadStartsNothing) {
  Start("NRFLDR-2.01");
  const size_t lines = driver.lines.size();
  engine->ToggleUpdate(folder.filePath("missing.bin"));
  EXPECT_EQ(State(), FirmwareUpdateState::Idle);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
  // Which file and why, then that the update has no file.
  ASSERT_EQ(driver.lines.size(), lines + 2);
  EXPECT_EQ(driver.lines[lines], "Не удалось прочитать файл прошивки \"" +
                                     folder.filePath("missing.bin").toStdString() +
                                     "\": файл не найден");
  EXPECT_EQ(driver.lines.back(), "Не выбран файл прошивки");
  EXPECT_EQ(driver.toggles, 0);
  Run(3000);
  EXPECT_EQ(tag->Face(static_cast<uint32_t>(clock.Now())), vxsim::TagFace::Dadi);
}

// A file cut short in copying is flashed as it is: its warning comes once, before the
// bootloader request, although every pass loads the file again.
TEST_F(FirmwareUpdateJobTest, AFileCutShortIsWarnedOfOnceAndFlashed) {
  Start("NRFLDR-2.01");
  QFile whole(vxtest::kUpdateFirmwareFile);
  ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
  QByteArray bytes = whole.readAll();
  bytes.chop(64);
  const QString cut = folder.filePath("cut.bin");
  QFile out(cut);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(bytes);
  out.close();
  const size_t before = driver.lines.size();
  engine->ToggleUpdate(cut);
  ASSERT_GT(driver.lines.size(), before);
  EXPECT_EQ(driver.lines[before].rfind("Длина файла прошивки ", 0), 0u) << driver.lines[before];
  ASSERT_TRUE(RunUntil([&] { return State() == FirmwareUpdateState::Idle; }, 400000));
  EXPECT_TRUE(driver.Logged("Прошивка выполнена успешно!"));
  EXPECT_EQ(std::count_if(driver.lines.begin(), driver.lines.end(),
                          [](const std::string& l) { return l.rfind("Длина файла", 0) == 0; }),
            1);
}

// The event loop runs while the update waits, so anything may happen in a wait: the user ends
// the update or closes the session, the bootloader's link drops, the adapter goes, a
// notification comes. An end drops the wait and nothing is sent after it but the bootloader's
// reset (where a session is left to carry it); the session closes a second later and nothing
// stays armed. A notification leaves the wait to take its step once, at its time.
struct DuringAWait {
  const char* name;
  // The wait the event comes in: the job's, or else the session's.
  vx::jobs::FirmwareUpdateJob::Step jobStep;
  vx::dfu::DfuStep sessionStep;
  std::function<void(vx::jobs::Engine&, vxsim::VirtualBus&)> event;
  bool ends;
  std::vector<int> writesAfter;  // control-point requests from the event on
};

void PressUpdateAgain(vx::jobs::Engine& engine, vxsim::VirtualBus&) {
  engine.Update().PressUpdate(vxtest::kUpdateFirmwareFile);
}
void CloseByUser(vx::jobs::Engine& engine, vxsim::VirtualBus&) {
  engine.SessionChanging();
  engine.CloseSession(true);
}
void LinkDrops(vx::jobs::Engine& engine, vxsim::VirtualBus&) {
  engine.Link().HandleAnswer("BLE_DISCONNECTED");
}
void AdapterGoes(vx::jobs::Engine& engine, vxsim::VirtualBus& bus) {
  bus.Unplug(vxsim::Backend::Vendor, "1001");
  engine.Adapters().Start();
}
void EndThenLinkDrops(vx::jobs::Engine& engine, vxsim::VirtualBus& bus) {
  PressUpdateAgain(engine, bus);  // the reset drops the bootloader's link
  LinkDrops(engine, bus);
}
void EndThenAdapterGoes(vx::jobs::Engine& engine, vxsim::VirtualBus& bus) {
  PressUpdateAgain(engine, bus);
  engine.Link().Pump();  // the reset goes out
  AdapterGoes(engine, bus);
}
void InitAnsweredAgain(vx::jobs::Engine& engine, vxsim::VirtualBus&) {
  const std::string bytes = std::string("5424,5425:") + "\x10\x02\x01";
  engine.Update().Notification(reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<uint8_t>(bytes.size()));
}

using WaitStep = vx::jobs::FirmwareUpdateJob::Step;
using vx::dfu::DfuStep;
const DuringAWait kDuringAWait[] = {
    {"UserEndsBeforeTheSessionClosesForTheBootloader",
     WaitStep::EnterBootloader,
     DfuStep::None,
     PressUpdateAgain,
     true,
     {0x06}},
    {"UserEndsBeforeStartDfu", WaitStep::None, DfuStep::StartDfu, PressUpdateAgain, true, {0x06}},
    {"UserClosesTheSessionBeforeTheInitPacket",
     WaitStep::None,
     DfuStep::InitPacket,
     CloseByUser,
     true,
     {0x06}},
    {"LinkDropsBeforeStartDfu", WaitStep::None, DfuStep::StartDfu, LinkDrops, true, {0x06}},
    {"LinkDropsBeforeValidate", WaitStep::None, DfuStep::Validate, LinkDrops, true, {0x06}},
    {"LinkDropsDuringTheEndsSecond",
     WaitStep::None,
     DfuStep::InitEnd,
     EndThenLinkDrops,
     true,
     {0x06}},
    {"AdapterGoesDuringTheEndsSecond",
     WaitStep::None,
     DfuStep::InitEnd,
     EndThenAdapterGoes,
     true,
     {0x06}},
    // Its worker has ended with the adapter: the reset reaches no one.
    {"AdapterGoesBeforeTheReceiptRequest",
     WaitStep::None,
     DfuStep::ReceiptRequest,
     AdapterGoes,
     true,
     {}},
    {"InitAnsweredAgainBeforeTheReceiptRequest",
     WaitStep::None,
     DfuStep::ReceiptRequest,
     InitAnsweredAgain,
     false,
     {0x08, 0x03, 0x04, 0x05, 0x06}},
};

class WhatHappensDuringAWait : public FirmwareUpdateJobTest,
                               public ::testing::WithParamInterface<DuringAWait> {};

TEST_P(WhatHappensDuringAWait, CancelsItOrLetsItRunItsCourse) {
  const DuringAWait& c = GetParam();
  Start("NRFLDR-2.01");
  engine->Update().PressUpdate(vxtest::kUpdateFirmwareFile);
  ASSERT_TRUE(RunUntil(
      [&] {
        return c.jobStep != WaitStep::None ? engine->Update().PendingStep() == c.jobStep
                                           : engine->Dfu().Wait().next == c.sessionStep;
      },
      60000));
  // Half-way through the job's wait, at the start of the session's.
  if (c.jobStep != WaitStep::None) Run(500);
  adapter->ClearLog();
  const uint64_t eventAt = clock.Now();
  const uint32_t left = engine->Dfu().Wait().leftMs;
  c.event(*engine, *bus);
  // The run mode goes back to configuration once, at the end, and stays there.
  std::vector<TRunMode> modes = {engine->RunMode()};
  ASSERT_TRUE(RunUntil(
      [&] {
        if (engine->RunMode() != modes.back()) modes.push_back(engine->RunMode());
        return State() == FirmwareUpdateState::Idle;
      },
      60000));
  EXPECT_EQ(modes.back(), RunModeConfig);
  EXPECT_EQ(std::count(modes.begin(), modes.end(), RunModeConfig), 1);
  // What goes on after the event goes at the wait's time, no later.
  if (!c.ends) {
    ASSERT_FALSE(adapter->Log().empty());
    EXPECT_EQ(adapter->Log().front().tick, static_cast<uint32_t>(eventAt + left));
  }
  EXPECT_EQ(driver.Logged("Прошивка выполнена успешно!"), !c.ends);
  ExpectNothingArmed();
  // Whatever the end left running: nothing more goes to the adapter, no session opens.
  Run(15000);
  EXPECT_EQ(ControlWrites(), c.writesAfter);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
  EXPECT_FALSE(engine->Link().SessionOpen());
  EXPECT_EQ(driver.ended, 1);
}

INSTANTIATE_TEST_SUITE_P(Events, WhatHappensDuringAWait, ::testing::ValuesIn(kDuringAWait),
                         [](const auto& info) { return std::string(info.param.name); });

// A tag that leaves once it is asked into its bootloader leaves no update waiting for ever (the
// scan for its bootloader would start over every minute): the engine ends it a minute after it
// last moved on, for the window and the tool alike, as the update's button ends it.
TEST_F(FirmwareUpdateJobTest, AnUpdateThatStallsEndsAMinuteAfterItLastMovedOn) {
  Start("NRFLDR-2.01", [](vxsim::BootloaderConfig& c) { c.inRange = false; });
  const uint64_t started = clock.Now();
  engine->ToggleUpdate(vxtest::kUpdateFirmwareFile);
  ASSERT_EQ(State(), FirmwareUpdateState::Updating);
  ASSERT_TRUE(RunUntil([&] { return State() == FirmwareUpdateState::Idle; }, 300000));
  const auto stalled =
      driver.When("Прошивка не продвигается 60 с: она прервана, как ее прерывает кнопка");
  ASSERT_TRUE(stalled);
  EXPECT_GE(*stalled - started, 60000u);
  EXPECT_LE(*stalled - started, 61000u);
  EXPECT_TRUE(driver.Logged("Прошивка прервана до стирания метки: ее прошивка не изменена"));
  EXPECT_EQ(driver.ended, 1);
  EXPECT_EQ(engine->RunMode(), RunModeConfig);
  EXPECT_FALSE(engine->Update().StallTimer().Enabled());
}

}  // namespace
