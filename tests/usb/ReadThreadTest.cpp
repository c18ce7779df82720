// The I/O worker on real threads against the virtual adapter on the system clock. These tests
// also run under ThreadSanitizer.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <mutex>
#include <thread>

#include "FormFixture.h"
#include "sim/VirtualBus.h"
#include "usb/Drivers.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"

using namespace vxtest;

namespace {

// Records every answer the link gets, with the raw view the worker kept for it.
class AnswerLog : public TMainForm {
 public:
  using TMainForm::TMainForm;
  struct Seen {
    std::string text;
    std::string raw;
  };
  void AdapterAnswerRead(const std::string& text, std::span<const uint8_t> raw) override {
    Seen s{text, {}};
    s.raw.assign(raw.begin(), raw.end());
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(std::move(s));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

class ReadThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    bus = std::make_unique<vxsim::VirtualBus>(vx::SystemClock());
    bus->MakeCurrent();
    vxsim::UsbPort port;
    port.serial = "1001";
    adapter = bus->AddAdapter(port);
    form = std::make_unique<AnswerLog>(
        QStringList{"-startcheck"},
        RealThreadSeams(folder.path(), &users, &dialogs, vxsim::Backend::Vendor));
    form->FindDevTimer.SetEnabled(false);  // adapters are set up by hand here
    ASSERT_TRUE(form->Drivers().LoadVendorDriver());
    entry = new TDevEntry(1001, bus->Ports(vxsim::Backend::Vendor)[0].index.value(), kVendorDriver);
    entry->UsbVersion.Parse("VXDN-4.04");
    form->Adapters().List().push_back(entry);
    form->Adapters().Select(entry);
  }
  void TearDown() override {
    form.reset();
    bus.reset();
  }

  // Processes events until pred holds; false after the deadline.
  static bool WaitFor(const std::function<bool()>& pred, int ms = 5000) {
    return WaitReal(pred, ms);
  }
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    for (const auto& m : adapter->Log()) out.push_back(m.Text());
    return out;
  }
  // Log lines ending with text.
  size_t Logged(const QString& text) { return LoggedCount(*form, text); }
  bool SessionOpen() {
    return form->Link().Worker() && !form->Link().SessionClosing() &&
           form->ui->SessionBtn->text() == QStringLiteral("Отключить Адаптер");
  }
  void Answer(const std::string& key, std::string bytes) {
    vxsim::Command c;
    c.key = key;
    c.handler = [bytes](vxsim::CommandContext& ctx) { ctx.Answer(bytes); };
    adapter->SetCommand(c);
  }

  QTemporaryDir folder;
  ScriptedDialogs dialogs;
  FixedUserNames users;
  std::unique_ptr<vxsim::VirtualBus> bus;
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::unique_ptr<AnswerLog> form;
  TDevEntry* entry = nullptr;
};

const std::string kUuidBlock = std::string("BLE_SET_TARGET_UUID_\x02", 21) + std::string(16, 'U') + ";";

TEST_F(ReadThreadTest, TextCommandsGoFirstAndOnlyTheyAreAnswered) {
  // Three answered text commands: the module here acknowledges "BLE_PWR_ON" (by default it
  // does not, and the worker would hand over nothing for it).
  adapter->Update([](vxsim::AdapterSettings& s) { s.module.powerAck = true; });
  form->LinkView().PressSessionButton(By::User);
  // The worker waits in its start line's hand-over, so all of this is queued before it sends.
  form->Link().QueueCommand("FL_READ_VERSION$");
  form->Link().QueueCommand("READ_BLE_VERSION");
  form->Link().QueueBinary(reinterpret_cast<const uint8_t*>(kUuidBlock.data()),
                           static_cast<uint32_t>(kUuidBlock.size()));
  form->Link().QueueCommand("BLE_PWR_ON");
  ASSERT_TRUE(WaitFor([&] { return Received().size() == 4 && form->Count() == 3; }));
  EXPECT_EQ(Received(), (std::vector<std::string>{"FL_READ_VERSION$", "READ_BLE_VERSION",
                                                  "BLE_PWR_ON", kUuidBlock}));
  EXPECT_EQ(form->seen[0].text, "VXDN-4.04");
  EXPECT_EQ(form->seen[1].text, "BLE_DN-1.02");
  EXPECT_EQ(form->seen[2].text, "BLE_PWR_ON_OK");
}

TEST_F(ReadThreadTest, OnlyTheNewerOfTwoWaitingBlocksIsSentAndOversizeIsRefused) {
  form->LinkView().PressSessionButton(By::User);
  const std::vector<uint8_t> first(30, 'A'), second(1000, 'B'), tooLong(1025, 'C');
  form->Link().QueueBinary(first.data(), 30);
  form->Link().QueueBinary(second.data(), 1000);
  form->Link().QueueBinary(tooLong.data(), 1025);  // refused: the waiting block stays
  ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
  EXPECT_EQ(Received(), std::vector<std::string>{std::string(1000, 'B')});
  EXPECT_EQ(form->Count(), 0u);  // a block is never followed by a read
}

TEST_F(ReadThreadTest, TheRawViewKeepsTheWholeBlock) {
  std::string answer120(120, 'x');
  answer120.replace(0, 8, "BLE_STR:");
  std::string answer300(300, 'y');
  std::string withZero = std::string("NO_STR\0tail", 11);
  Answer("Q120", answer120);
  Answer("Q300", answer300);
  Answer("QZERO", withZero);
  Answer("QBLANK", " \r\n \r\n");
  form->LinkView().PressSessionButton(By::User);
  for (const char* q : {"Q120", "Q300", "QZERO", "QBLANK"}) form->Link().QueueCommand(q);
  ASSERT_TRUE(WaitFor([&] { return form->Count() == 4; }));
  EXPECT_EQ(form->seen[0].raw, answer120);
  EXPECT_EQ(form->seen[1].raw, answer300);
  EXPECT_EQ(form->seen[2].text, "NO_STR");  // the text ends at the zero byte
  EXPECT_EQ(form->seen[2].raw, withZero);   // the block does not
  EXPECT_EQ(form->seen[3].text, "");  // blanks only: still handed over
  EXPECT_EQ(form->seen[3].raw, " \r\n \r\n");
}

TEST_F(ReadThreadTest, ClosingTheWindowWhileAHandOverWaitsDoesNotHang) {
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return !form->Log().Box()->document()->isEmpty(); }));
  form->Link().QueueCommand("FL_READ_VERSION$");
  // No events now: once the command went out, the worker reads its answer and then waits for
  // the main thread to take it, while the window goes away.
  QElapsedTimer t;
  t.start();
  while (Received().empty() && t.elapsed() < 5000) std::this_thread::yield();
  ASSERT_EQ(Received(), std::vector<std::string>{"FL_READ_VERSION$"})
      << "the command never went out: the window would go away with nothing handed over";
  form.reset();
  EXPECT_EQ(Received(), (std::vector<std::string>{"FL_READ_VERSION$", "BLE_PWR_OFF"}));
  EXPECT_EQ(bus->OpenHandles(), 0u);
}

// Closed with the window while the tag's disconnect has its half second: the worker waits out
// the rest on its own thread, then switches the radio off, and the window's end awaits it.
TEST_F(ReadThreadTest, TheWindowClosedDuringTheClosesPauseStillSwitchesTheRadioOffOnTime) {
  form->SetRunMode(RunModeConfig);
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return form->Link().Worker() && !form->Link().SessionClosing(); }));
  const uint32_t pressed = vx::SystemClock().TickCount();
  form->LinkView().PressSessionButton(By::User);
  ASSERT_EQ(form->Link().State(), vx::adapter::LinkState::ClosingDisconnectSent);
  ASSERT_TRUE(WaitFor([&] { return !Received().empty() && Received().back() == "DISCONNECT"; }));
  form.reset();
  const std::vector<vxsim::ReceivedMessage> sent = adapter->Log();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].Text(), "DISCONNECT");
  EXPECT_EQ(sent.back().Text(), "BLE_PWR_OFF");
  EXPECT_GE(sent.back().tick - pressed, 500u);
  EXPECT_EQ(bus->OpenHandles(), 0u);
}

TEST_F(ReadThreadTest, UnpluggingDuringAReadEndsNothingBadly) {
  vxsim::AdapterSettings slow;
  slow.answerDelayMs = 300;
  adapter->SetSettings(slow);
  form->LinkView().PressSessionButton(By::User);
  form->Link().QueueCommand("FL_READ_VERSION$");
  ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
  bus->Unplug(vxsim::Backend::Vendor, "1001");  // while the worker waits for the answer
  form->Link().QueueCommand("READ_BLE_VERSION");  // goes nowhere
  entry->Gone = 1;
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return form->Link().Worker() == nullptr; }));
  EXPECT_TRUE(form->Adapters().List().empty());  // dropped once its worker had ended
  EXPECT_EQ(form->Adapters().Selected(), nullptr);
  EXPECT_EQ(form->Count(), 0u);
}

TEST_F(ReadThreadTest, DiscoveryOnItsOwnThreadIdentifiesAndMergesTheAdapter) {
  form->Adapters().List().clear();
  form->Adapters().Select(nullptr);
  delete entry;
  form->StartDiscovery();
  ASSERT_NE(form->Adapters().ActivePass(), nullptr);
  form->StartDiscovery();  // one pass at a time
  ASSERT_TRUE(WaitFor([&] { return form->Adapters().ActivePass() == nullptr; }));
  ASSERT_EQ(form->Adapters().List().size(), 1u);
  EXPECT_EQ(form->Adapters().Selected(), form->Adapters().List()[0]);
  EXPECT_EQ(form->Adapters().Numbers().module, 102);
  EXPECT_EQ(form->Adapters().PassesStarted(), 1);
  EXPECT_EQ(form->Log().Box()->document()->firstBlock().text(),
            QStringLiteral("Прибор 0: поиск VXDN"));
}

TEST_F(ReadThreadTest, ADiscoveryPassEndsTheWorkerOfAnUnpluggedAdapter) {
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return !form->Log().Box()->document()->isEmpty(); }));
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  form->StartDiscovery();  // on its own thread, while the worker runs on another
  ASSERT_TRUE(WaitFor([&] {
    return form->Adapters().ActivePass() == nullptr && form->Link().Worker() == nullptr &&
           form->Adapters().List().empty();
  }));
  EXPECT_EQ(form->Adapters().Selected(), nullptr);
  EXPECT_EQ(form->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
}

// Check mode closes the session after every tag and reopens it 1000 ms later. A module that
// never acknowledges the close's "BLE_PWR_OFF" keeps the worker in its 1000 ms read past that
// tick; the session must open again once the worker has ended.
TEST_F(ReadThreadTest, AProgramCloseWithASilentModuleReopensOnceTheWorkerHasEnded) {
  vxsim::Command mute;
  mute.key = "BLE_PWR_OFF";
  mute.handler = [](vxsim::CommandContext& c) { c.Ble().SwitchOff(); };
  adapter->SetCommand(mute);
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return !form->Log().Box()->document()->isEmpty(); }));
  form->LinkView().PressSessionButton(By::Program);  // as after a tag's "BLE_DISCONNECTED"
  EXPECT_EQ(form->ui->SessionBtn->text(), QStringLiteral("Закрываем..."));
  ASSERT_TRUE(WaitFor(
      [&] {
        return form->Link().Worker() && !form->Link().SessionClosing() &&
               form->ui->SessionBtn->text() == QStringLiteral("Отключить Адаптер");
      },
      8000));
  EXPECT_EQ(form->RunMode(), RunModeCheck);
}

const QString kOpened = QStringLiteral("Адаптер RI Darez - USB подключен");

// The production line on real threads with the module's honest timing ("BLE_PWR_OFF" never
// answered, its delays on): three tags leave in a row and the session is open again after each.
TEST_F(ReadThreadTest, CheckModeReopensAfterEachOfThreeTagsInARow) {
  Answer("BLE_GET_CONN_STATUS", "BLE_DISCONNECTED\r\n");
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return Logged(kOpened) == 1 && SessionOpen(); }));
  for (size_t tag = 1; tag <= 3; ++tag) {
    SCOPED_TRACE(tag);
    form->Link().QueueCommand("BLE_GET_CONN_STATUS");  // the tag has gone: the session closes
    ASSERT_TRUE(WaitFor([&] { return Logged(kOpened) == tag + 1 && SessionOpen(); }, 15000));
  }
  EXPECT_EQ(form->RunMode(), RunModeCheck);
  EXPECT_EQ(bus->OpenHandles(), 1u);
}

// The user closes while answers are still coming: they are handled or dropped, but none of
// them opens the session again or offers a connect.
TEST_F(ReadThreadTest, AnswersWhileTheUserClosesReopenNothing) {
  adapter->Update([](vxsim::AdapterSettings& s) { s.answerDelayMs = 100; });
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return SessionOpen(); }));
  for (const char* q : {"FL_READ_VERSION$", "READ_BLE_VERSION", "BLE_GET_CONN_STATUS"})
    form->Link().QueueCommand(q);
  form->LinkView().PressSessionButton(By::User);
  EXPECT_EQ(form->ui->SessionBtn->text(), QStringLiteral("Закрываем..."));
  ASSERT_TRUE(WaitFor([&] { return form->Link().Worker() == nullptr; }, 8000));
  // Long enough for a reopen tick (1000 ms) to have come.
  EXPECT_FALSE(WaitFor([&] { return form->Link().Worker() != nullptr; }, 2000));
  EXPECT_EQ(form->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_FALSE(form->ui->ConnectBtn->isEnabled());
  EXPECT_EQ(form->ui->TagList->count(), 0);
  EXPECT_EQ(Logged(kOpened), 1u);
  EXPECT_EQ(bus->OpenHandles(), 0u);
}

// Pulled out while the session closes: the discovery pass on its thread and the ending worker
// on its own, and the record goes once the worker has ended.
TEST_F(ReadThreadTest, UnpluggingWhileTheSessionClosesDropsTheAdapterOnce) {
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return SessionOpen(); }));
  form->LinkView().PressSessionButton(By::User);  // the close waits for "BLE_PWR_OFF", never answered
  ASSERT_TRUE(form->Link().SessionClosing());
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  form->StartDiscovery();
  ASSERT_TRUE(WaitFor(
      [&] {
        return form->Adapters().ActivePass() == nullptr && form->Link().Worker() == nullptr &&
               form->Adapters().List().empty();
      },
      8000));
  EXPECT_EQ(Logged(QStringLiteral("Используемый прибор отключен: 1001")), 1u);
  EXPECT_EQ(form->Adapters().Selected(), nullptr);
  EXPECT_EQ(form->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_EQ(bus->OpenHandles(), 0u);
}

// Pulled out and plugged in again while the old worker still ends (its read waits for a slow
// answer): the new record is listed and selected once the old one has gone, and opens.
TEST_F(ReadThreadTest, AnAdapterReplugggedWhileItsWorkerEndsComesBack) {
  adapter->Update([](vxsim::AdapterSettings& s) { s.answerDelayMs = 600; });
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return SessionOpen(); }));
  form->Link().QueueCommand("FL_READ_VERSION$");
  ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }));
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  form->StartDiscovery();
  ASSERT_TRUE(WaitFor([&] { return form->Adapters().ActivePass() == nullptr; }, 8000));
  bus->Replug(vxsim::Backend::Vendor, "1001");
  adapter->Update([](vxsim::AdapterSettings& s) { s.answerDelayMs = 0; });
  form->StartDiscovery();
  ASSERT_TRUE(WaitFor(
      [&] {
        return form->Adapters().ActivePass() == nullptr && form->Link().Worker() == nullptr &&
               form->Adapters().List().size() == 1 &&
               form->Adapters().Selected() == form->Adapters().List()[0];
      },
      15000));
  EXPECT_FALSE(form->Adapters().List()[0]->Gone);
  EXPECT_EQ(form->ui->AdapterList->count(), 1);
  // The window draws the engine's state on the next turn of its event loop.
  EXPECT_TRUE(WaitFor([&] { return form->ui->SessionBtn->isEnabled(); }, 2000));
  form->LinkView().PressSessionButton(By::User);
  ASSERT_TRUE(WaitFor([&] { return SessionOpen() && Logged(kOpened) == 2; }));
}

TEST(ReadThreadQueue, BlockLimitEmptyTextsAndCallsAfterTheEnd) {
  // A worker that has ended keeps its queue object until it is freed; queuing is harmless.
  vx::VirtualClock clock;
  ScriptedDialogs dialogs;
  FixedUserNames users;
  QTemporaryDir folder;
  FormSeams seams;
  seams.clock = &clock;
  seams.dialogs = &dialogs;
  seams.userNames = &users;
  seams.programFolder = folder.path().toStdString() + "/";
  seams.inlineWorkers = true;
  seams.watchDevices = false;
  TMainForm form({}, seams);
  TDevEntry closed(1, 0, kVendorDriver);  // never opened: writes fail quietly
  TReadThread reader(form.Link(), &closed);
  std::vector<uint8_t> block(1025, 7);
  reader.QueueBinary(block.data(), 1025);
  EXPECT_FALSE(reader.Cycle());  // refused: nothing to send
  reader.QueueBinary(block.data(), 1024);
  EXPECT_TRUE(reader.Cycle());  // the largest block is taken
  EXPECT_FALSE(reader.Cycle());
  reader.QueueCommand("");
  EXPECT_FALSE(reader.TakeNextOutgoing());  // an empty text is dropped unsent
  EXPECT_FALSE(reader.Begin());
  reader.End();
  reader.QueueCommand("BLE_SCAN_READ");
  reader.QueueBinary(block.data(), 4);
  EXPECT_FALSE(reader.TakeNextOutgoing());
  EXPECT_TRUE(reader.Ended());
}

}  // namespace
