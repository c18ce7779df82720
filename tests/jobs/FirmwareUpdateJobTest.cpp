// The firmware update through the engine with no window, driven as a command-line tool would:
// the tag's versions read after the connection, the update started with a file, the session
// closed and opened again whenever the job presses the session button. A virtual tag whose
// running firmware and bootloader are one device takes it.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <algorithm>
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

// The engine reads a connected tag's versions and reopens what it closed; the driver counts the
// update's ends.
struct Driver : vxtest::WindowlessDriver {
  void UpdateEnded() override { ++ended; }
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
    vxtest::PlaceUpdateTag(tag, *AddRadioAdapter(), loader, false, tune);
    MakeEngine(driver);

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

  std::optional<vxsim::TagDevice> tag;
  Driver driver;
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
  engine->ToggleUpdate(vxtest::kUpdateFirmwareFile);
  EXPECT_EQ(State(), FirmwareUpdateState::Updating);
  EXPECT_EQ(engine->RunMode(), RunModeFirmwareUpdate);
  EXPECT_TRUE(driver.Logged("Работа с загрузчиком начата"));

  if (GetParam().eraserFirst) {
    ASSERT_TRUE(
        RunUntil([&] { return State() == FirmwareUpdateState::WaitingForRestart; }, 120000));
    EXPECT_TRUE(tag->Erased());
    EXPECT_TRUE(driver.Logged("Подготовка к прошивке..."));
  }
  ASSERT_TRUE(RunUntil([&] { return State() == FirmwareUpdateState::Idle; }, 400000));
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
    for (size_t i = 1; i < countdown.size(); ++i) EXPECT_EQ(countdown[i - 1] - countdown[i], 10000u) << i;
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
