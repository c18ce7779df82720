#include "SimFixture.h"

using namespace vxtest;

namespace {

struct SessionTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  RecordingForm* f = nullptr;

  void Start(QStringList args = {}) {
    adapter = AddAdapter("1001");
    f = &StartForm(std::move(args));
    adapter->ClearLog();
  }
  void Open() {
    f->LinkView().PressSessionButton(By::User);
    Settle();
  }
};

TEST_F(SessionTest, OpeningStartsTheWorkerAndTheScanPreparation) {
  Start();
  const size_t before = LogLines().size();
  Open();
  ASSERT_NE(f->Link().Worker(), nullptr);
  EXPECT_EQ(f->Adapters().Selected()->Reader, f->Link().Worker());
  EXPECT_EQ(LogFrom(before),
            std::vector<QString>{QStringLiteral("Прибор -------\tАдаптер RI Darez - USB подключен")});
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
  EXPECT_TRUE(f->ui->SessionBtn->isEnabled());
  EXPECT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
  EXPECT_TRUE(f->Link().RestartBLETimer.Enabled());
  EXPECT_EQ(f->Link().NextRadioStep(), vx::adapter::RadioPrepStep::PowerOff);
  EXPECT_NE(f->Adapters().Selected()->VxHandle, 0u);
}

struct CloseCase {
  QStringList args;
  // What the adapter received, and when (ms after the press).
  std::vector<std::pair<std::string, uint64_t>> sent;
};

TEST_F(SessionTest, ClosingSendsTheModesCommandsAndWaitsForTheWorker) {
  const CloseCase cases[] = {
      {{}, {{"DISCONNECT", 0}, {"BLE_PWR_OFF", 500}}},
      {{"-startcheck"}, {{"BLE_PWR_OFF", 0}}},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    TearDown();
    SetUp();
    Start(c.args);
    Open();
    adapter->ClearLog();
    f->Link().NameTag("DADI7");
    const uint64_t slept = clock.SleptMs();
    const uint64_t handlersSlept = clock.HandlersSleptMs();
    const uint64_t pressed = clock.Now();
    f->LinkView().PressSessionButton(By::User);
    // The half second for the tag's disconnect is a timer: the window goes on meanwhile.
    EXPECT_EQ(clock.SleptMs() - slept, 0u);
    EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Закрываем..."));
    DrawNow();
    EXPECT_FALSE(f->ui->SessionBtn->isEnabled());
    EXPECT_TRUE(f->Link().TagName().empty());
    EXPECT_EQ(f->Link().TagNumber(), 0);
    EXPECT_TRUE(f->Link().SessionClosing());
    ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 5000, 1));
    EXPECT_EQ(clock.HandlersSleptMs() - handlersSlept, 0u);
    std::vector<std::pair<std::string, uint64_t>> sent;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      sent.push_back({m.Text(), m.tick - pressed});
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(f->Link().Worker(), nullptr);
    EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
    EXPECT_TRUE(f->ui->SessionBtn->isEnabled());
    EXPECT_EQ(f->Adapters().Selected()->Reader, nullptr);
    EXPECT_EQ(f->Adapters().Selected()->VxHandle, 0u);
    EXPECT_FALSE(f->Engine().ReopenTimer().Enabled());  // a user's close is not undone
  }
}

// What comes during the close's half second after "DISCONNECT" is handled soundly: a second
// close sends nothing twice, a new open waits for the old worker, the window's close still
// switches the radio off on time, an adapter pulled out gets nothing more, and the session the
// user opens at once on another adapter is not the one whose pause then ends.
TEST_F(SessionTest, WhatComesDuringTheClosesPauseSendsNothingTwiceOrIntoAnotherSession) {
  enum class During { SecondClose, Open, WindowClosed, Unplugged };
  struct Case {
    During what;
    std::vector<std::pair<std::string, uint64_t>> sent;
  };
  const Case cases[] = {
      {During::SecondClose, {{"DISCONNECT", 0}, {"BLE_PWR_OFF", 500}}},
      {During::Open, {{"DISCONNECT", 0}, {"BLE_PWR_OFF", 500}}},
      {During::WindowClosed, {{"DISCONNECT", 0}, {"BLE_PWR_OFF", 500}}},
      {During::Unplugged, {{"DISCONNECT", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    TearDown();
    SetUp();
    const auto other = AddAdapter("1002");
    Start();
    for (TDevEntry* e : f->Adapters().List())
      if (e->Serial == 1001) f->Adapters().Select(e);
    Open();
    adapter->ClearLog();
    const uint64_t pressed = clock.Now();
    f->LinkView().PressSessionButton(By::User);
    Settle();  // the worker sends at once
    Run(200);
    ASSERT_EQ(f->Link().State(), vx::adapter::LinkState::ClosingDisconnectSent);
    TReadThread* worker = f->Link().Worker();
    switch (c.what) {
      case During::SecondClose:
        f->Engine().CloseSession(true);
        f->LinkView().PressSessionButton(By::User);
        break;
      case During::Open:
        EXPECT_FALSE(f->Engine().OpenSession());
        EXPECT_EQ(f->Link().Worker(), worker);
        break;
      case During::WindowClosed:
        f->close();
        form.reset();  // the window goes: its tear-down awaits the worker
        break;
      case During::Unplugged:
        bus->Unplug(vxsim::Backend::Vendor, "1001");
        f->DevicesChanged(7);
        ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 250, 1));
        for (TDevEntry* e : f->Adapters().List())
          if (e->Serial == 1002) f->Adapters().Select(e);
        other->ClearLog();
        f->LinkView().PressSessionButton(By::User);
        Run(1000);
        EXPECT_EQ(f->Link().State(), vx::adapter::LinkState::PreparingRadio);
        EXPECT_TRUE(other->Log().empty());  // its radio's first step comes 2 s after the open
        break;
    }
    if (form && c.what != During::Unplugged) {
      ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 5000, 1));
      Run(5000);
    }
    std::vector<std::pair<std::string, uint64_t>> sent;
    for (const vxsim::ReceivedMessage& m : adapter->Log())
      sent.push_back({m.Text(), m.tick - pressed});
    EXPECT_EQ(sent, c.sent);
  }
}

// A module that acknowledges "BLE_PWR_OFF" at once: the old worker has ended before the tick,
// which reopens the session itself.
TEST_F(SessionTest, AProgramCloseInCheckModeReopensTheSession) {
  Start({"-startcheck"});
  adapter->Update([](vxsim::AdapterSettings& s) { s.module.powerAck = true; });
  Open();
  f->LinkView().PressSessionButton(By::Program);
  EXPECT_TRUE(f->Engine().ReopenTimer().Enabled());
  Settle();
  EXPECT_EQ(f->Link().Worker(), nullptr);
  clock.Advance(1000);
  Settle();
  ASSERT_NE(f->Link().Worker(), nullptr);
  EXPECT_EQ(f->RunMode(), RunModeCheck);
  EXPECT_FALSE(f->Engine().ReopenTimer().Enabled());
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
}

// The module carries out "BLE_PWR_OFF" without a word: the old worker waits out its read and
// is still there at the tick; the session opens again once it has ended.
TEST_F(SessionTest, TheReopenWaitsForTheOldWorkerToEnd) {
  Start({"-startcheck"});
  Open();
  f->LinkView().PressSessionButton(By::Program);
  clock.SetIdleHook({});  // the old worker is slow to end: it is not stepped until the tick
  clock.Advance(1000);
  EXPECT_FALSE(f->Engine().ReopenTimer().Enabled());
  ASSERT_NE(f->Link().Worker(), nullptr);
  EXPECT_TRUE(f->Link().SessionClosing());
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Закрываем..."));
  clock.SetIdleHook([this] { form->Link().Pump(); });
  ASSERT_TRUE(clock.AdvanceUntil([&] { return f->Link().Worker() && !f->Link().SessionClosing(); },
                                 3000, 10));
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
  EXPECT_EQ(f->RunMode(), RunModeCheck);
}

// The production line: each tag that leaves closes the session and the next scan needs it open
// again, whether the Bluetooth module acknowledges the close's "BLE_PWR_OFF" at once or never
// (the worker then waits out its 1000 ms read, and the reopen tick comes first).
TEST_F(SessionTest, CheckModeReopensAfterEveryTagHoweverSlowTheModule) {
  for (const bool powerOffAnswered : {true, false}) {
    SCOPED_TRACE(powerOffAnswered ? "answered" : "never answered");
    TearDown();
    SetUp();
    Start({"-startcheck"});
    Open();
    adapter->SetCommand({"BLE_GET_CONN_STATUS", false, vxsim::MessageKind::Text,
                         [](vxsim::CommandContext& c) { c.Answer("BLE_DISCONNECTED\r\n"); }});
    if (!powerOffAnswered)
      adapter->SetCommand({"BLE_PWR_OFF", false, vxsim::MessageKind::Text,
                           [](vxsim::CommandContext& c) { c.Ble().SwitchOff(); }});
    const auto opens = [this] {
      const std::vector<QString> lines = LogLines();
      return std::count(lines.begin(), lines.end(),
                        QStringLiteral("Прибор -------\tАдаптер RI Darez - USB подключен"));
    };
    for (int tag = 1; tag <= 20; ++tag) {
      SCOPED_TRACE(tag);
      const auto before = opens();
      f->Link().QueueCommand("BLE_GET_CONN_STATUS");  // the tag has gone: the session closes
      Settle();
      ASSERT_TRUE(clock.AdvanceUntil(
          [&] {
            return opens() == before + 1 && f->Link().Worker() && !f->Link().SessionClosing();
          },
          10000, 100));
    }
    EXPECT_EQ(f->RunMode(), RunModeCheck);
    EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
  }
}

// Unplugged and plugged in again while the old worker still ends: the replugged adapter is a
// new one, identified, listed and used once the old record has gone.
TEST_F(SessionTest, AnAdapterReplugggedWhileItsWorkerEndsComesBack) {
  Start();
  Open();
  clock.SetIdleHook({});  // the old worker is slow to end: it is not stepped meanwhile
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  clock.Advance(200);
  bus->Replug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  clock.Advance(200);
  ASSERT_NE(f->Link().Worker(), nullptr);
  clock.SetIdleHook([this] { form->Link().Pump(); });
  Settle();
  EXPECT_EQ(f->Link().Worker(), nullptr);
  ASSERT_EQ(f->Adapters().List().size(), 1u);
  EXPECT_FALSE(f->Adapters().List()[0]->Gone);
  EXPECT_EQ(f->Adapters().Selected(), f->Adapters().List()[0]);
  EXPECT_EQ(f->ui->AdapterList->count(), 1);
  EXPECT_EQ(f->ui->AdapterList->currentRow(), 0);
  EXPECT_TRUE(f->ui->SessionBtn->isEnabled());
  EXPECT_EQ(LogLines().back(), QStringLiteral("Версия прошивки VXDN-4.4"));
  Open();  // and it works
  ASSERT_NE(f->Link().Worker(), nullptr);
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tАдаптер RI Darez - USB подключен"));
}

// A user's close ("Начать поиск" pressed again) ends a firmware update or a recovery, and the
// program's own close keeps the mode and reopens; production check is a mode of its own that a
// user's close never ends.
TEST_F(SessionTest, AUsersCloseEndsAFirmwareUpdateModeButNotCheckMode) {
  struct Case {
    TRunMode mode;
    bool usersClose;
    TRunMode after;
    bool reopens;
  };
  const Case cases[] = {
      {RunModeFirmwareUpdate, true, RunModeConfig, false},
      {RunModeRecovery, true, RunModeConfig, false},
      {RunModeCheck, true, RunModeCheck, false},
      {RunModeFirmwareUpdate, false, RunModeFirmwareUpdate, true},
      {RunModeRecovery, false, RunModeRecovery, true},
      {RunModeCheck, false, RunModeCheck, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.usersClose ? " user's close" : " program's close"));
    TearDown();
    SetUp();
    Start();
    f->SetRunMode(c.mode);
    Open();
    if (c.mode != RunModeCheck) {
      EXPECT_FALSE(f->ui->ConnectBtn->isEnabled());  // no connecting by hand to a bootloader
    }
    f->LinkView().PressSessionButton(c.usersClose ? By::User : By::Program);
    EXPECT_EQ(f->RunMode(), c.after);
    EXPECT_EQ(f->Engine().ReopenTimer().Enabled(), c.reopens);
    EXPECT_FALSE(f->ui->ConnectBtn->isEnabled());
  }
}

TEST_F(SessionTest, AnAdapterNotIdentifiedAsVxdnIsNotOpened) {
  Start();
  f->Adapters().Selected()->UsbVersion.Name = "ABCD";
  const size_t before = LogLines().size();
  f->LinkView().PressSessionButton(By::User);
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_EQ(LogFrom(before),
            std::vector<QString>{QStringLiteral("Прибор -------\tНельзя открыть выбранный прибор")});
  EXPECT_EQ(LogColor(before), QColor(255, 0, 0));
}

TEST_F(SessionTest, WithoutAnAdapterOnlyTheResetHappens) {
  RecordingForm& form = StartForm();
  form.Versions().firmware = 208;
  form.Link().NameTag("DADI5");
  form.ui->VoltagePanel->setCaption("3.05 В");
  form.LinkView().PressSessionButton(By::User);
  EXPECT_EQ(form.Link().Worker(), nullptr);
  EXPECT_EQ(form.Versions().firmware, 0);
  EXPECT_EQ(form.Link().TagNumber(), 0);
  EXPECT_EQ(form.ui->VoltagePanel->caption(), QString());
  EXPECT_EQ(LogLines(), std::vector<QString>{QStringLiteral("Устройств не найдено")});
}

TEST_F(SessionTest, AnAdapterThatCannotBeOpenedEndsTheWorkerSilently) {
  Start();
  bus->Unplug(vxsim::Backend::Vendor, "1001");  // gone before anyone noticed
  const size_t before = LogLines().size();
  f->LinkView().PressSessionButton(By::User);
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Отключить Адаптер"));
  Settle();
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_EQ(LogLines().size(), before);
}

TEST_F(SessionTest, UnpluggingTheAdapterInUseEndsTheWorkerAndClearsTheLists) {
  Start();
  Open();
  f->ui->TagList->addItem("DADI12");
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  clock.Advance(200);
  Settle();
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_TRUE(f->Adapters().List().empty());
  EXPECT_EQ(f->Adapters().Selected(), nullptr);
  EXPECT_EQ(f->ui->TagList->count(), 0);
  EXPECT_EQ(f->ui->AdapterList->count(), 0);
  EXPECT_FALSE(f->ui->SessionBtn->isEnabled());
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  const std::vector<QString> lines = LogLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), QStringLiteral("Используемый прибор отключен: 1001")),
      lines.end());

  bus->Replug(vxsim::Backend::Vendor, "1001");  // and back: found, identified, selected again
  f->DevicesChanged(7);
  clock.Advance(200);
  Settle();
  ASSERT_EQ(f->Adapters().List().size(), 1u);
  EXPECT_TRUE(f->ui->SessionBtn->isEnabled());
}

TEST_F(SessionTest, ClosingTheWindowClosesTheSessionFirst) {
  Start();
  Open();
  adapter->ClearLog();
  form.reset();
  EXPECT_EQ(Received(*adapter), (std::vector<std::string>{"DISCONNECT", "BLE_PWR_OFF"}));
  EXPECT_EQ(bus->OpenHandles(), 0u);
}

}  // namespace
