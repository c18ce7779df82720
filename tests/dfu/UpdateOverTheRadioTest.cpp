// Firmware updates end to end on the virtual clock, over a radio that is not kind: a tag that
// leaves, a bootloader without notifications or receipts, an unplug, slow and fast connection
// intervals, images the bootloader refuses, and Esc.
#include <QApplication>
#include <QTest>

#include "UpdateEndToEnd.h"

using namespace vxtest;

namespace {

// Esc is the cancel key: it ends a running recovery as it ends an update, and starts nothing.
TEST_F(UpdateEndToEndTest, EscEndsARunningRecoveryButStartsNone) {
  Start("NRFLDR-2.01", /*erased=*/true);
  f->activateWindow();
  QApplication::processEvents();
  ASSERT_EQ(QApplication::activeWindow(), f);
  ASSERT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
  ASSERT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);
  QTest::keyClick(f, Qt::Key_Escape);
  Run(5000);
  EXPECT_EQ(f->RunMode(), RunModeConfig);
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), 0u);

  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  Run(300);
  QTest::keyClick(f, Qt::Key_Escape);
  // The bootloader's reset is out; a second later the recovery is over. Esc meanwhile ends
  // nothing twice.
  EXPECT_EQ(f->Update().State(), vx::jobs::FirmwareUpdateState::Ending);
  Run(500);
  QTest::keyClick(f, Qt::Key_Escape);
  Run(500);
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);
  EXPECT_EQ(f->RunMode(), RunModeConfig);
  EXPECT_FALSE(f->Update().WorkTimer().Enabled());
  DrawNow();
  EXPECT_TRUE(f->ui->ReadImageBtn->isEnabled());
  const size_t packetsAtEnd = tag->Bootloader()->DataPackets();
  Run(5000);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), packetsAtEnd);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
  // The end reset the bootloader: the next recovery starts at once.
  Recover();
  EXPECT_EQ(Count(QStringLiteral("неверное состояние (код 2)")), 0u);
}

TEST_F(UpdateEndToEndTest, ATagLeavingMidTransferEndsTheUpdateAndIsRecoveredAfterwards) {
  Start("NRFLDR-2.01", false, [](vxsim::BootloaderConfig& c) { c.faults.leaveAfterPackets = 40; });
  Connect();
  f->FirmwareView().PressUpdate();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  // The receipt of the packet the tag missed does not come: a second later the bootloader is
  // asked how much it has. The module holds the link for its supervision timeout (4 s) and
  // then reports it lost: a clear red line, and the update ends by itself.
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 30000));
  const auto endedAt = static_cast<uint32_t>(clock.Now());
  std::optional<uint32_t> lastPacketAt;
  for (const vxsim::ReceivedMessage& m : adapter->Log())
    if (m.Text().starts_with("BLE_NOTIF_SEND_5424,5426:")) lastPacketAt = m.tick;
  ASSERT_TRUE(lastPacketAt);
  EXPECT_GE(endedAt - *lastPacketAt, 4000u);
  EXPECT_LE(endedAt - *lastPacketAt, 15000u);
  bool said = false;
  for (const QString& line : LogLines())
    said |= line.contains(QStringLiteral("Связь с загрузчиком метки потеряна"));
  EXPECT_TRUE(said);
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 1u);
  EXPECT_EQ(Count(QStringLiteral(
                "Квитанция загрузчика не получена: запрошено, сколько байт образа он принял")),
            1u);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
  ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 5000));

  // Back in range, erased by the broken transfer, its bootloader fresh after the DFU time-out.
  tag->Bootloader()->Update([](vxsim::BootloaderConfig& c) {
    c.faults.leaveAfterPackets.reset();
    c.inRange = true;
  });
  tag->PowerCycle();
  EXPECT_TRUE(tag->Erased());
  f->LinkView().PressSessionButton(By::User);
  Run(10000);
  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; }, 120000));
  ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

// A module that leaves the bootloader's notifications off: the control point refuses every
// write, so Start DFU is never answered. The stage is begun once more, then the update ends by
// itself with a line that says the bootloader did not answer, instead of standing for ever.
TEST_F(UpdateEndToEndTest, ABootloaderWhoseNotificationsAreOffEndsTheUpdateByItself) {
  Start("NRFLDR-2.01");
  adapter->Update([](vxsim::AdapterSettings& s) { s.module.enablesNotifications = false; });
  Connect();
  f->FirmwareView().PressUpdate();
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Нет ответа")) == 2; }, 120000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 30000));
  bool said = false;
  for (const QString& line : LogLines())
    said |= line.contains(QStringLiteral("Загрузчик метки не ответил, прошивка прервана"));
  EXPECT_TRUE(said);
  EXPECT_EQ(Count(QStringLiteral("Start DFU success")), 0u);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), 0u);
}

// A tag back in range soon after a broken transfer still holds that transfer in its bootloader,
// which answers Start DFU with "invalid state" until its own time-out: the recovery resets it,
// connects again and flashes the tag with nobody pressing anything more.
TEST_F(UpdateEndToEndTest, ARecoveryRightAfterABrokenTransferResetsTheBootloaderAndGoesThrough) {
  Start("NRFLDR-2.01", false, [](vxsim::BootloaderConfig& c) { c.faults.leaveAfterPackets = 40; });
  Connect();
  f->FirmwareView().PressUpdate();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 30000));
  ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 5000));
  tag->Bootloader()->Update([](vxsim::BootloaderConfig& c) { c.inRange = true; });
  f->LinkView().PressSessionButton(By::User);
  Run(10000);
  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; }, 120000));
  EXPECT_EQ(Count(QStringLiteral("Загрузчик занят прерванной ранее прошивкой: загрузчик "
                                 "перезапущен, подключение повторяется")),
            1u);
  ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

// The adapter pulled out mid-transfer: a clear line, the update ends by itself with the page
// ready again, the tag keeps no half image as its firmware, and once the adapter is back the
// tag is recovered from the same file.
TEST_F(UpdateEndToEndTest, AnUnplugMidTransferEndsTheUpdateAndTheTagIsRecoveredAfterTheReplug) {
  Start("NRFLDR-2.01");
  Connect();
  f->FirmwareView().PressUpdate();
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("прошито 30%")) == 1; }, 120000));
  bus->Unplug(vxsim::Backend::Vendor, "1001");
  f->DevicesChanged(7);
  ASSERT_TRUE(RunUntil([&] { return Idle() && f->Link().Worker() == nullptr; }, 30000));
  bool said = false;
  for (const QString& line : LogLines())
    said |= line.contains(QStringLiteral("Связь с загрузчиком метки потеряна"));
  EXPECT_TRUE(said);
  EXPECT_EQ(Count(QStringLiteral("Используемый прибор отключен: 1001")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
  EXPECT_EQ(f->ui->SessionBtn->text(), QStringLiteral("Начать поиск"));
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);
  EXPECT_EQ(tag->Firmware(), "ZARO-2.09");
  Run(10000);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);  // nothing restarts alone

  // The tag's bootloader, its link gone with the adapter, is fresh after the DFU time-out.
  tag->PowerCycle();
  EXPECT_TRUE(tag->Erased());
  ASSERT_NO_FATAL_FAILURE(ReplugAndOpen(vxsim::Backend::Vendor, "1001"));
  FlashErasedTag();
}

// The bootloader takes only whole 4-byte words and would refuse any other size at Start DFU,
// after an old bootloader's eraser pass had wiped the tag. Such an image is refused when the
// start reads the file again (here it was good when read, and replaced since): one red line that
// says why and what to do, no "Не выбран файл прошивки" after it, and the tag left alone: no
// bootloader request, no eraser pass, no connection to a bootloader.
struct AnImageThatIsNotWholeWords : UpdateEndToEndTest,
                                    ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(AnImageThatIsNotWholeWords, IsRefusedAtTheStartAndTheTagIsLeftAlone) {
  const auto [loader, recovery] = GetParam();
  Start(loader, recovery);
  if (!recovery) Connect();
  const QString path = QString::fromStdString(ProgramFile("firmware.bin"));
  QFile::remove(path);
  ASSERT_TRUE(QFile::copy(kUpdateFirmwareFile, path));
  f->ui->ImageFileBox->setEditText(path);
  f->FirmwareView().PressReadFile();
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  {
    const auto odd = dfutest::ImageFile("ZARO-2.10", "01.02.2024 10:00:00", dfutest::Pattern(5441));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(reinterpret_cast<const char*>(odd.data()), static_cast<qint64>(odd.size()));
  }
  const size_t lines = LogLines().size();
  if (recovery)
    f->FirmwareView().PressRecovery();
  else
    f->FirmwareView().PressUpdate();
  ASSERT_EQ(LogLines().size(), lines + 1);
  EXPECT_TRUE(LogLines().back().endsWith(QStringLiteral(
      "\tОбраз прошивки 5441 байт: загрузчик метки принимает только образы из целых 4-байтных "
      "слов (размер, кратный 4). Файл не загружен, метка не тронута. Выберите другой файл "
      "прошивки")))
      << LogLines().back().toStdString();
  EXPECT_FALSE(f->Dfu().ImageLoaded());
  EXPECT_EQ(f->RunMode(), RunModeConfig);
  EXPECT_EQ(f->ui->UpdateBtn->text(), kStartIdle);
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);
  EXPECT_FALSE(f->Update().WorkTimer().Enabled());
  EXPECT_FALSE(f->Update().RestartWaitTimer().Enabled());

  Run(10000);
  EXPECT_EQ(Count(QStringLiteral("Не выбран файл прошивки")), 0u);
  EXPECT_EQ(Face(), recovery ? vxsim::TagFace::Bootloader : vxsim::TagFace::Dadi);
  EXPECT_EQ(tag->Erased(), recovery);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), 0u);
  EXPECT_EQ(tag->Bootloader()->Boots(), 0u);
  // No connection to a bootloader was asked for, and the running tag was never sent into one.
  for (const std::string& m : Received(*adapter))
    EXPECT_EQ(m.find("DfuTarg"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(Starts, AnImageThatIsNotWholeWords,
                         ::testing::Values(std::pair{"NRFLDR-2.01", false},
                                           std::pair{"NRFLDR-2.00", false},
                                           std::pair{"NRFLDR-2.01", true}),
                         [](const auto& info) {
                           if (info.param.second) return std::string("Recovery");
                           return std::string(info.param.first) == "NRFLDR-2.00"
                                      ? std::string("TwoPassUpdate")
                                      : std::string("OnePassUpdate");
                         });

TEST_F(UpdateEndToEndTest, StartingWithoutAFileStartsNothing) {
  Start("NRFLDR-2.01");
  Connect();
  f->ui->ImageFileBox->setEditText(QString());
  f->FirmwareView().PressUpdate();
  EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор      21\tНе выбран файл прошивки"));
  EXPECT_FALSE(f->Update().WorkTimer().Enabled());
  EXPECT_FALSE(f->Update().RestartWaitTimer().Enabled());
  EXPECT_EQ(f->ui->UpdateBtn->text(), kStartIdle);
  EXPECT_EQ(f->RunMode(), RunModeConfig);
}

// A slow radio: every receipt comes hundreds of milliseconds after its packet, through either
// back-end. The transfer goes on however long a receipt takes within a second of its packet.
struct SlowRadio : UpdateEndToEndTest,
                   ::testing::WithParamInterface<std::tuple<vxsim::Backend, uint32_t>> {};

TEST_P(SlowRadio, LateReceiptsStillFinishTheTransfer) {
  const auto [backend, lateMs] = GetParam();
  Start(
      "NRFLDR-2.01", /*erased=*/true,
      [late = lateMs](vxsim::BootloaderConfig& c) { c.faults.lateMs = late; }, backend);
  f->FirmwareView().PressRecovery();  // "Зашить стертую метку"
  ASSERT_TRUE(RunUntil(
      [&] {
        return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1 ||
               Count(QStringLiteral("Нет ответа")) > 0;
      },
      600000));
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 0u);
  EXPECT_EQ(Count(QStringLiteral("Image Validate OK")), 1u);
  ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

INSTANTIATE_TEST_SUITE_P(
    BackendsAndDelays, SlowRadio,
    ::testing::Combine(::testing::Values(vxsim::Backend::Ftdi, vxsim::Backend::Vendor),
                       ::testing::Values(300u, 600u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == vxsim::Backend::Ftdi ? "Ftdi" : "Vendor") +
             "Late" + std::to_string(std::get<1>(info.param));
    });

// The module may be granted any connection interval from 7.5 to 30 ms, and receipts come at its
// connection events. Through either back-end, the first poll after each data packet goes when
// the earliest receipt of this transfer could first have been fetched (from its packet to the
// poll that fetched it, or to a millisecond after the poll before it, which found nothing, as
// the adapter saw them), at first as early as any receipt can come; that earliest receipt is
// fetched within two connection events, the module's hand-over and a short poll of its packet,
// and the polls that find nothing stay few even at the longest interval.
struct AnyInterval : UpdateEndToEndTest,
                     ::testing::WithParamInterface<std::tuple<vxsim::Backend, uint16_t>> {};

TEST_P(AnyInterval, TheFirstReceiptPollFollowsTheEarliestReceiptSeen) {
  const auto [backend, units] = GetParam();
  const double intervalMs = units * 1.25;
  Start(
      "NRFLDR-2.01", /*erased=*/true,
      [units = units](vxsim::BootloaderConfig& c) { c.connIntervalUnits = units; }, backend);
  adapter->ClearLog();
  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(RunUntil(
      [&] {
        return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1 ||
               Count(QStringLiteral("Нет ответа")) > 0;
      },
      120000));
  ASSERT_EQ(Count(QStringLiteral("Нет ответа")), 0u);
  // Each data packet, and the receipt polls after it up to the next one.
  struct Packet {
    uint32_t at = 0;
    std::vector<uint32_t> polls;
  };
  std::vector<Packet> packets;
  bool streaming = false;
  for (const vxsim::ReceivedMessage& m : adapter->Log()) {
    const std::string text = m.Text();
    if (text.starts_with("BLE_NOTIF_SEND_5424,5425:")) {
      streaming = m.bytes[25] == 0x03;  // receive: a new transfer's packets follow
      if (streaming) packets.clear();
    } else if (text.starts_with("BLE_NOTIF_SEND_5424,5426:") && streaming) {
      streaming = m.bytes.size() == 45;  // the last packet, if short, is answered otherwise
      if (streaming) packets.push_back({m.tick, {}});
    } else if (text == "BLE_NOTIF_GET" && streaming && !packets.empty()) {
      packets.back().polls.push_back(m.tick);
    }
  }
  ASSERT_GT(packets.size(), 100u);
  packets.pop_back();  // the last full packet may be answered by the response to receive
  std::optional<uint32_t> earliest;
  size_t polls = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    const Packet& p = packets[i];
    ASSERT_FALSE(p.polls.empty());
    polls += p.polls.size();
    const uint32_t first = p.polls.front() - p.at;
    // The program counts from the packet it queued; the adapter from the packet's arrival.
    if (earliest) {
      // Through FTDI too: the read ends as soon as the receipt is whole, so a poll's answer
      // takes the round trip and the chip's 2 ms latency timer, a quick answer like the maker's
      // driver's, and a first poll that finds nothing costs little.
      EXPECT_LE(first, *earliest + 1);
      EXPECT_GE(first + 1, *earliest);
    } else {
      EXPECT_LE(first, vx::adapter::kEarliestReceiptMs + 1);
    }
    const uint32_t fetchable =
        (p.polls.size() > 1 ? p.polls[p.polls.size() - 2] + 1 : p.polls.back()) - p.at;
    earliest = std::min(earliest.value_or(fetchable), fetchable);
  }
  const uint32_t handOver = adapter->Settings().module.relayMs + adapter->TurnaroundMs() +
                            (backend == vxsim::Backend::Ftdi ? adapter->LatencyMs() : 0);
  EXPECT_LE(*earliest, 2 * intervalMs + handOver + vx::adapter::kFixedStreamPollMs);
  // A few polls a packet, not one every few milliseconds from the earliest a receipt can come.
  EXPECT_LE(polls, packets.size() * 6) << polls << " polls for " << packets.size();
}

INSTANTIATE_TEST_SUITE_P(
    BackendsAndIntervals, AnyInterval,
    ::testing::Combine(::testing::Values(vxsim::Backend::Ftdi, vxsim::Backend::Vendor),
                       ::testing::Values(uint16_t{6}, uint16_t{12}, uint16_t{18}, uint16_t{24})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == vxsim::Backend::Ftdi ? "Ftdi" : "Vendor") +
             "Units" + std::to_string(std::get<1>(info.param));
    });

}  // namespace
