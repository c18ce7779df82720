// Firmware updates end to end on the virtual clock: the window with its firmware page, the
// virtual adapter, and a virtual tag whose running firmware and bootloader are one device.
#include "UpdateEndToEnd.h"

using namespace vxtest;

namespace {

struct UpdateThroughBackend : UpdateEndToEndTest, ::testing::WithParamInterface<vxsim::Backend> {};

TEST_P(UpdateThroughBackend, OnePassFromTheRunningTagToItsNewVersion) {
  Start("NRFLDR-2.01", false, {}, GetParam());
  Connect();
  ASSERT_TRUE(f->ui->UpdateBtn->isEnabled());
  f->FirmwareView().PressUpdate();
  EXPECT_EQ(f->ui->UpdateBtn->text(), kLeave);
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("ZARO-2.10"));
  EXPECT_FALSE(f->Update().RestartWaitTimer().Enabled());  // one pass: no wait
  // A second for the tag to take the request, then the session closes for its bootloader.
  EXPECT_EQ(f->Update().PendingStep(), vx::jobs::FirmwareUpdateJob::Step::EnterBootloader);
  Run(999);
  EXPECT_EQ(f->RunMode(), RunModeConfig);
  EXPECT_TRUE(f->Link().SessionOpen() && !f->Link().SessionClosing());
  Run(1);
  EXPECT_EQ(f->RunMode(), RunModeFirmwareUpdate);
  EXPECT_TRUE(f->Link().SessionClosing() || !f->Link().SessionOpen());

  // While the image streams, the page shows how far it is, how fast and how long is left.
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("прошито 50%")) == 1; }, 120000));
  auto* bar = f->findChild<QProgressBar*>(QStringLiteral("DfuProgressBar"));
  auto* text = f->findChild<QLabel*>(QStringLiteral("DfuProgressText"));
  ASSERT_TRUE(bar && text);
  EXPECT_FALSE(bar->isHidden());
  EXPECT_GE(bar->value(), 50);
  EXPECT_LT(bar->value(), 100);
  EXPECT_EQ(text->text().section(QLatin1Char('\n'), 0, 0),
            QStringLiteral("Образ: файл прошивки ZARO-2.10"));
  EXPECT_TRUE(
      text->text().section(QLatin1Char('\n'), 1).startsWith(QStringLiteral("Передача образа: ")))
      << text->text().toStdString();
  EXPECT_TRUE(text->text().contains(QStringLiteral("байт/с, осталось ")))
      << text->text().toStdString();

  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; }, 120000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 10000));
  EXPECT_EQ(Count(QStringLiteral("Передача прошивки началась")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Передача образа прошивки завершена")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Image Validate OK")), 1u);
  // Every percentage of the packets sent before the current one, each once.
  const std::vector<int> percents = Percents("прошито %d%%");
  ASSERT_FALSE(percents.empty());
  for (size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_LT(percents.back(), 100);
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 0u);

  // A saved log says which tag got the new version: every line of the update carries its
  // number, the bootloader's lines too.
  const std::vector<QString> lines = LogLines();
  const auto at = [&](const QString& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const QString& l) { return l.endsWith(text); }) -
           lines.begin();
  };
  const ptrdiff_t begun = at(QStringLiteral("Работа с загрузчиком начата"));
  const ptrdiff_t flashed = at(QStringLiteral("Прошивка выполнена успешно!"));
  ASSERT_LT(flashed, static_cast<ptrdiff_t>(lines.size()));
  for (ptrdiff_t i = begun; i <= flashed; ++i)
    EXPECT_TRUE(
        lines[i].startsWith(QStringLiteral("Прибор      21\t")) ||
        lines[i].endsWith(QStringLiteral("Адаптер RI Darez - USB подключен")))  // the adapter's
        << lines[i].toStdString();
  // A failure after it (the rebooted tag has no link to end) is not told as a success.
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].endsWith(QStringLiteral("BLE_DISCONNECT_ERROR"))) {
      EXPECT_NE(LogColor(i), QColor(0, 128, 0));
    }

  // The tag runs the new version, and says so to a fresh connection.
  ASSERT_TRUE(RunUntil(
      [&] { return tag->Face(static_cast<uint32_t>(clock.Now())) == vxsim::TagFace::Dadi; },
      10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
  // The update's session closes after the tag's disconnect had its half second.
  ASSERT_TRUE(RunUntil([&] { return f->ui->SessionBtn->isEnabled(); }, 5000));
  f->LinkView().PressSessionButton(By::User);
  Run(10000);
  Connect();
  EXPECT_EQ(f->ui->FirmwareVersionPanel->caption(), QStringLiteral("ZARO-2.10"));
}

INSTANTIATE_TEST_SUITE_P(Backends, UpdateThroughBackend,
                         ::testing::Values(vxsim::Backend::Ftdi, vxsim::Backend::Vendor),
                         [](const auto& info) {
                           return info.param == vxsim::Backend::Ftdi ? "Ftdi" : "Vendor";
                         });

// The bootloader's erase before its response to Start DFU is waited for with one "NO_NOTIF n" a
// second, counted from 1, however often the schedule polls. (A second in which no poll found
// nothing has no line: the erase here is long enough for both schedules to poll in each.)
TEST_F(UpdateEndToEndTest, ALongEraseIsToldOnceASecond) {
  for (const auto schedule : {vx::adapter::PollSchedule::Fixed, vx::adapter::PollSchedule::Ready}) {
    SCOPED_TRACE(static_cast<int>(schedule));
    TearDown();
    SetUp();
    Start("NRFLDR-2.01", false, [](vxsim::BootloaderConfig& c) { c.eraseMs = 4900; });
    f->Link().Poller().SetSchedule(schedule);
    Connect();
    f->FirmwareView().PressUpdate();
    ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Start DFU success")) == 1; }, 60000));
    std::vector<QString> noNotif;
    for (const QString& line : LogLines())
      if (line.contains(QStringLiteral("NO_NOTIF"))) noNotif.push_back(line.section('\t', 1));
    const std::vector<QString> expected = {"NO_NOTIF 1", "NO_NOTIF 2", "NO_NOTIF 3", "NO_NOTIF 4"};
    EXPECT_EQ(noNotif, expected);
  }
}

TEST_F(UpdateEndToEndTest, TwoPassesWithTheEraserAndTheWait) {
  Start("NRFLDR-2.00");
  Connect();
  f->FirmwareView().PressUpdate();
  EXPECT_TRUE(f->Update().RestartWaitTimer().Enabled());
  const uint64_t started = clock.Now();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Стирание выполнено успешно!")) == 1; }, 110000));
  EXPECT_EQ(Count(QStringLiteral("Стирание началось")), 1u);
  EXPECT_FALSE(Percents("стерто %d%%").empty());
  // The job hears of the erase pass a second after its activation.
  const vx::dfu::DfuWait activated = f->Dfu().Wait();
  ASSERT_EQ(activated.next, vx::dfu::DfuStep::Activated);
  Run(activated.leftMs - 1);
  EXPECT_EQ(Count(QStringLiteral("Подготовка к прошивке...")), 0u);
  Run(1);
  EXPECT_EQ(Count(QStringLiteral("Подготовка к прошивке...")), 1u);
  EXPECT_TRUE(tag->Erased());

  ASSERT_TRUE(RunUntil(
      [&] { return Count(QStringLiteral("Подготовка к прошивке закончена")) == 1; }, 130000));
  // The wait counts from the start of the update.
  EXPECT_GE(clock.Now() - started, 121000u);
  for (int left : {10, 20, 60})
    EXPECT_EQ(Count(QStringLiteral("Осталось %1, cекунд").arg(left)), 1u) << left;
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; }, 120000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 10000));
  EXPECT_FALSE(f->Update().RestartWaitTimer().Enabled());
  ASSERT_TRUE(RunUntil(
      [&] { return tag->Face(static_cast<uint32_t>(clock.Now())) == vxsim::TagFace::Dadi; },
      10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

// What the page shows through a two-pass update: while no image goes, what the update waits
// for (the bar with the restart's seconds left); while one goes, which image it is, the eraser
// first, with the file's labels telling it apart.
TEST_F(UpdateEndToEndTest, APageShowsWhatATwoPassUpdateWaitsForAndWhichImageGoes) {
  Start("NRFLDR-2.00");
  Connect();
  auto* bar = f->findChild<QProgressBar*>(QStringLiteral("DfuProgressBar"));
  auto* text = f->findChild<QLabel*>(QStringLiteral("DfuProgressText"));
  ASSERT_TRUE(bar && text);
  f->FirmwareView().PressUpdate();
  Run(5);  // the page follows the job's work tick
  EXPECT_TRUE(text->text().startsWith(
      QStringLiteral("Образ: файл прошивки ZARO-2.10 (пойдет вторым, после стирателя)\n")))
      << text->text().toStdString();
  // Until the eraser goes, each wait is said in turn, the three seconds before the exchange
  // with their count in the bar: the page is drawn while the update waits.
  const QString dfuStart = QStringLiteral("Ожидание: загрузчик подключен, обновление начинается");
  std::vector<QString> waits, startBars;
  ASSERT_TRUE(RunUntil([&] {
    const QString shown = text->text().section(QLatin1Char('\n'), -1);
    if (waits.empty() || waits.back() != shown) waits.push_back(shown);
    if (shown == dfuStart && (startBars.empty() || startBars.back() != bar->text()))
      startBars.push_back(bar->text());
    return Count(QStringLiteral("Стирание началось")) == 1;
  }));
  EXPECT_EQ(startBars,
            (std::vector<QString>{QStringLiteral("осталось 3 с"), QStringLiteral("осталось 2 с"),
                                  QStringLiteral("осталось 1 с")}));
  const std::vector<QString> expected = {
      QStringLiteral("Ожидание: метка переходит в загрузчик, адаптер переподключается"),
      QStringLiteral("Ожидание: подготовка радиомодуля адаптера к поиску загрузчика (шаг 1 из 4)"),
      QStringLiteral("Ожидание: подготовка радиомодуля адаптера к поиску загрузчика (шаг 2 из 4)"),
      QStringLiteral("Ожидание: подготовка радиомодуля адаптера к поиску загрузчика (шаг 3 из 4)"),
      QStringLiteral("Ожидание: подготовка радиомодуля адаптера к поиску загрузчика (шаг 4 из 4)"),
      QStringLiteral("Ожидание: подключение к загрузчику метки"),
      dfuStart,
  };
  // (The scan is over as soon as it hears the bootloader: its wait is too short to be seen.)
  for (const QString& wait : expected)
    EXPECT_NE(std::find(waits.begin(), waits.end(), wait), waits.end()) << wait.toStdString();
  // Before the first stage nothing but waits was shown.
  const auto firstStage = std::find_if(waits.begin(), waits.end(), [](const QString& s) {
    return !s.startsWith(QStringLiteral("Ожидание: "));
  });
  EXPECT_EQ(std::distance(waits.begin(), firstStage), static_cast<long>(expected.size()));

  // The eraser goes: the page says so beside the user's file.
  ASSERT_TRUE(RunUntil([&] { return !Percents("стерто %d%%").empty(); }));
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("Стиратель: ZARO-2.0;"));
  EXPECT_TRUE(text->text().startsWith(QStringLiteral("Образ: стиратель ZARO-2.0; (первый проход")))
      << text->text().toStdString();

  // The erased tag's restart: the bar counts its seconds down, as the log does.
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Осталось 60, cекунд")) == 1; }, 130000));
  EXPECT_EQ(text->text().section(QLatin1Char('\n'), -1),
            QStringLiteral("Перезапуск стертой метки: осталось 60 с"));
  EXPECT_EQ(bar->text(), QStringLiteral("осталось 60 с"));
  EXPECT_EQ(bar->value(), 50);

  // The firmware file goes second, and the page says that too.
  ASSERT_TRUE(RunUntil([&] { return Percents("прошито %d%%").size() == 1; }, 130000));
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("ZARO-2.10"));
  EXPECT_TRUE(text->text().startsWith(QStringLiteral("Образ: файл прошивки ZARO-2.10")))
      << text->text().toStdString();
  EXPECT_TRUE(bar->text().endsWith(QStringLiteral(" %"))) << bar->text().toStdString();
}

TEST_F(UpdateEndToEndTest, AnErasedTagIsRecoveredWithTheFirmwareFile) {
  Start("NRFLDR-2.01", /*erased=*/true);
  ASSERT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
  f->FirmwareView().PressRecovery();
  EXPECT_EQ(f->RunMode(), RunModeRecovery);
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kLeave);
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; }, 120000));
  ASSERT_TRUE(RunUntil([&] { return f->RunMode() == RunModeConfig; }, 10000));
  EXPECT_EQ(f->ui->RecoverErasedBtn->text(), kRecoveryIdle);  // the recovery is over
  EXPECT_FALSE(f->Update().WorkTimer().Enabled());
  ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
  EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
}

// The user ends an update: the closing line says what the tag is left with. Once the image size
// went out the single-bank bootloader has erased the application, so the tag sits erased in its
// bootloader and the line says how to bring it back; an end before that claims nothing of the
// kind, and the tag goes on with its firmware.
struct UserEndsAnUpdate : UpdateEndToEndTest, ::testing::WithParamInterface<bool> {};

TEST_P(UserEndsAnUpdate, AndTheClosingLineSaysWhatTheTagIsLeftWith) {
  const bool halfWay = GetParam();
  Start("NRFLDR-2.01");
  Connect();
  f->FirmwareView().PressUpdate();
  if (halfWay) {
    ASSERT_TRUE(
        RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
    Run(300);
  } else {
    // The tag is on its way into its bootloader, the session not yet closed for it: nothing
    // has been sent to it there.
    Run(300);
    ASSERT_EQ(f->Update().PendingStep(), vx::jobs::FirmwareUpdateJob::Step::EnterBootloader);
    ASSERT_EQ(Count(QStringLiteral("Start DFU success")), 0u);
  }
  adapter->ClearLog();
  f->FirmwareView().PressUpdate();  // "Отключиться от загрузчика"
  // The bootloader's reset goes out; the session closes a second later, and a press meanwhile
  // is no second end.
  EXPECT_EQ(f->Update().State(), vx::jobs::FirmwareUpdateState::Ending);
  EXPECT_EQ(f->Update().PendingStep(), vx::jobs::FirmwareUpdateJob::Step::None);
  Run(500);
  f->FirmwareView().PressUpdate();
  EXPECT_TRUE(f->Link().SessionOpen() && !f->Link().SessionClosing());
  Run(500);
  EXPECT_TRUE(Idle());
  EXPECT_TRUE(f->Link().SessionClosing() || !f->Link().SessionOpen());
  DrawNow();
  EXPECT_FALSE(f->ui->UpdateBtn->isEnabled());
  EXPECT_TRUE(f->ui->ReadImageBtn->isEnabled());
  const size_t packetsAtEnd = tag->Bootloader()->DataPackets();
  Run(5000);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), packetsAtEnd);  // nothing more was sent
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
  // Nothing the update waited to do came after its end: the session stays closed.
  EXPECT_TRUE(Idle());
  EXPECT_FALSE(f->Link().SessionOpen());
  size_t resets = 0;
  for (const vxsim::ReceivedMessage& m : adapter->Log())
    resets += m.Text() == "BLE_NOTIF_SEND_5424,5425:\x06";
  EXPECT_EQ(resets, 1u);

  const QString erased = QStringLiteral(
      "Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки, метка осталась в загрузчике: "
      "нажмите \"Зашить стертую метку\" с файлом прошивки, чтобы вернуть ее к работе — сразу, "
      "как только адаптер снова открыт (загрузчик перезапущен)");
  const QString untouched =
      QStringLiteral("Прошивка прервана до стирания метки: ее прошивка не изменена");
  EXPECT_EQ(Count(erased), halfWay ? 1u : 0u);
  EXPECT_EQ(Count(untouched), halfWay ? 0u : 1u);
  EXPECT_EQ(tag->Erased(), halfWay);
  if (halfWay) {
    ASSERT_TRUE(RunUntil([&] { return Face() == vxsim::TagFace::Bootloader; }, 10000));
    Recover();
  } else {
    // The bootloader, asked for nothing, gives up waiting and starts the firmware it holds.
    ASSERT_TRUE(RunUntil([&] { return Face() == vxsim::TagFace::Dadi; }, 150000));
    EXPECT_FALSE(tag->Erased());
    EXPECT_EQ(tag->Firmware(), "ZARO-2.09");
  }
}

INSTANTIATE_TEST_SUITE_P(When, UserEndsAnUpdate, ::testing::Bool(), [](const auto& info) {
  return info.param ? "HalfWayThroughTheTransfer" : "BeforeTheImageSizeWentOut";
});

// A failure response ends the update (or the recovery) by itself, as a lost link does: the lines
// of old, the status in words with what the tag is left with, the page ready again, the work
// tick stopped. The bootloader erased the application when it took the image size, so the tag
// sits erased in its bootloader, and "Зашить стертую метку" with the file brings it back.
struct AFailureResponse : UpdateEndToEndTest, ::testing::WithParamInterface<bool> {};

TEST_P(AFailureResponse, EndsTheWorkAndLeavesTheTagErasedInItsBootloaderUntilRecovered) {
  const bool recovery = GetParam();
  Start("NRFLDR-2.01", /*erased=*/recovery,
        [](vxsim::BootloaderConfig& c) { c.faults.corruptPacket = 17; });
  if (recovery) {
    ASSERT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
    f->FirmwareView().PressRecovery();
    ASSERT_EQ(f->RunMode(), RunModeRecovery);
  } else {
    Connect();
    f->FirmwareView().PressUpdate();
  }
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Validate Firmware error")) == 1; }, 120000));
  EXPECT_EQ(Count(QStringLiteral("код ответа 5")), 1u);
  EXPECT_EQ(Count(QStringLiteral("Загрузчик метки отказал — ошибка CRC (код 5): образ дошел до "
                                 "метки искаженным. ") +
                  kLeftErased),
            1u);
  ASSERT_TRUE(
      RunUntil([&] { return Idle() && f->ui->RecoverErasedBtn->text() == kRecoveryIdle; }, 10000));
  EXPECT_TRUE(f->ui->ReadImageBtn->isEnabled());
  EXPECT_FALSE(f->Link().AnswerWaitTmr.Enabled());
  // The refusal said it all: no closing line of a user's end after it.
  for (const QString& line : LogLines())
    EXPECT_FALSE(line.contains(QStringLiteral("Прошивка прервана")));
  Run(15000);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
  EXPECT_TRUE(tag->Erased());
  EXPECT_EQ(Face(), vxsim::TagFace::Bootloader);

  tag->Bootloader()->Update([](vxsim::BootloaderConfig& c) { c.faults.corruptPacket.reset(); });
  Recover();
}

INSTANTIATE_TEST_SUITE_P(During, AFailureResponse, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ARecovery" : "AnUpdate"; });

// A receipt that does not come is given up on a second after its packet, with the line of any
// answer that never came; the bootloader, asked how much it has, has the packet, and the
// transfer goes on. When the next receipt does not come either, this bootloader sends none: the
// update ends, and nothing more is sent.
TEST_P(UpdateThroughBackend, ReceiptsThatNeverComeAreAskedForOnceThenEndTheTransfer) {
  Start(
      "NRFLDR-2.01", /*erased=*/true,
      [](vxsim::BootloaderConfig& c) { c.faults.silentOpcode = 0x11; }, GetParam());
  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Нет ответа")) == 1; }, 60000));
  const auto gaveUp = static_cast<uint32_t>(clock.Now());
  std::optional<uint32_t> packetAt;
  int packets = 0;
  for (const vxsim::ReceivedMessage& m : adapter->Log()) {
    if (m.Text().starts_with("BLE_NOTIF_SEND_5424,5426:") && m.bytes.size() == 45) {
      packetAt = m.tick;
      ++packets;
    }
  }
  ASSERT_TRUE(packetAt);
  EXPECT_EQ(packets, 1);
  EXPECT_EQ(Count(QStringLiteral("Передача прошивки началась")), 1u);
  // A second from the packet, and at most a poll (an FTDI read ends some 40 ms after its
  // command) and a step of the test later.
  EXPECT_GE(gaveUp - *packetAt, 1000u);
  EXPECT_LE(gaveUp - *packetAt, 1060u);
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 30000));
  Run(10000);
  EXPECT_EQ(Count(QStringLiteral("Нет ответа")), 2u);
  EXPECT_EQ(Count(QStringLiteral(
                "Квитанция загрузчика не получена: запрошено, сколько байт образа он принял")),
            1u);
  EXPECT_EQ(Count(QStringLiteral("Загрузчик принял 20 байт образа: передача продолжается")), 1u);
  bool said = false;
  for (const QString& line : LogLines())
    said |= line.contains(
        QStringLiteral("Загрузчик метки не присылает квитанций на пакеты, прошивка прервана"));
  EXPECT_TRUE(said);
  EXPECT_EQ(tag->Bootloader()->DataPackets(), 2u);
  EXPECT_EQ(Count(QStringLiteral("Прошивка выполнена успешно!")), 0u);
}

// "Отключить Адаптер" while an update or a recovery runs: the user is asked first; once they
// agree, the bootloader's reset goes out before the disconnect and the radio off, so that the
// "Зашить стертую метку" the closing line recommends works at once, not after the bootloader's
// own two-minute time-out.
struct ClosingTheAdapter : UpdateEndToEndTest, ::testing::WithParamInterface<bool> {};

TEST_P(ClosingTheAdapter, AsksFirstAndResetsTheBootloaderBeforeTheRadioGoes) {
  const bool recovery = GetParam();
  Start("NRFLDR-2.01", /*erased=*/recovery);
  if (recovery) {
    f->FirmwareView().PressRecovery();
  } else {
    Connect();
    f->FirmwareView().PressUpdate();
  }
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  Run(300);

  // Asked, and told no, for the adapter and for the window: the work goes on.
  dialogs.answers = {vx::DialogResult::No, vx::DialogResult::No};
  f->ui->SessionBtn->click();
  EXPECT_FALSE(f->close());
  EXPECT_TRUE(f->isVisible());
  ASSERT_EQ(dialogs.calls.size(), 2u);
  EXPECT_EQ(dialogs.calls[0].buttons, vx::DialogButtons::YesNo);
  EXPECT_EQ(dialogs.calls[0].text,
            recovery
                ? QStringLiteral("Идет прошивка стертой метки. Прервать ее и отключить адаптер?")
                : QStringLiteral("Идет прошивка метки. Прервать ее и отключить адаптер?"));
  EXPECT_EQ(dialogs.calls[1].buttons, vx::DialogButtons::YesNo);
  EXPECT_EQ(f->RunMode(), recovery ? RunModeRecovery : RunModeFirmwareUpdate);
  const size_t packets = tag->Bootloader()->DataPackets();
  Run(500);
  EXPECT_GT(tag->Bootloader()->DataPackets(), packets);

  // Told yes: the reset first, then the disconnect and the radio off.
  adapter->ClearLog();
  dialogs.answers = {vx::DialogResult::Yes};
  f->ui->SessionBtn->click();
  ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 10000));
  EXPECT_EQ(f->RunMode(), RunModeConfig);
  std::vector<std::string> sent;
  for (const vxsim::ReceivedMessage& m : adapter->Log()) {
    const std::string text = m.Text();
    if (text == "BLE_NOTIF_SEND_5424,5425:\x06")
      sent.push_back("reset");
    else if (text.starts_with("DISCONNECT") || text.starts_with("BLE_PWR_OFF"))
      sent.push_back(text.substr(0, text.find(';')));
  }
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), "reset");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "reset"), 1);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "BLE_PWR_OFF"), sent.end());
  bool toldWhen = false;
  for (const QString& line : LogLines())
    toldWhen |=
        line.contains(QStringLiteral("\"Зашить стертую метку\" с файлом прошивки, чтобы "
                                     "вернуть ее к работе — сразу, как только адаптер "
                                     "снова открыт"));
  EXPECT_TRUE(toldWhen);

  // The recovery it recommends works straight away.
  ASSERT_TRUE(tag->Erased());
  Recover();
  EXPECT_EQ(Count(QStringLiteral("неверное состояние (код 2)")), 0u);
}

// The window closed while an update runs (the user agreed): the update's end would close the
// session a second after the bootloader's reset, but the window goes now, and with it the
// session: the reset still goes out first, then the tag's disconnect and the radio off.
TEST_F(UpdateEndToEndTest, ClosingTheWindowMidUpdateResetsTheBootloaderBeforeTheRadioGoes) {
  Start("NRFLDR-2.01");
  Connect();
  f->FirmwareView().PressUpdate();
  ASSERT_TRUE(
      RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  Run(300);
  adapter->ClearLog();
  dialogs.answers = {vx::DialogResult::Yes};
  int closed = 0;
  QObject::connect(f, &TMainForm::Closed, [&closed] { ++closed; });
  // The window hides at once; the session closes on its timers, and the window closes for good
  // once the session's worker has ended, the main thread never waiting for it.
  const uint64_t slept = clock.HandlersSleptMs();
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->isVisible());
  EXPECT_EQ(closed, 0);
  ASSERT_TRUE(RunUntil([&] { return f->ClosedForGood(); }, 5000));
  EXPECT_EQ(f->Link().Worker(), nullptr);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(clock.HandlersSleptMs() - slept, 0u);
  form.reset();
  f = nullptr;
  std::vector<std::string> sent;
  for (const vxsim::ReceivedMessage& m : adapter->Log()) {
    const std::string text = m.Text();
    if (text == "BLE_NOTIF_SEND_5424,5425:\x06")
      sent.push_back("reset");
    else if (text.starts_with("DISCONNECT") || text.starts_with("BLE_PWR_OFF"))
      sent.push_back(text.substr(0, text.find(';')));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"reset", "DISCONNECT", "BLE_PWR_OFF"}));
}

INSTANTIATE_TEST_SUITE_P(During, ClosingTheAdapter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ARecovery" : "AnUpdate"; });

}  // namespace
