// Firmware updates end to end on the virtual clock: the window with its firmware page, the
// virtual adapter, and a virtual tag whose running firmware and bootloader are one device.
#include <QApplication>
#include <algorithm>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QTest>
#include <optional>
#include <string>
#include <tuple>

#include "ImageFiles.h"
#include "SimFixture.h"
#include "UpdateTag.h"
#include "dfu/DfuSession.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"

using namespace vxtest;

namespace {

const QString kStartIdle = QStringLiteral("Запустить загрузчик в BLE метке и приступить к прошивке");
const QString kLeave = QStringLiteral("Отключиться от загрузчика");
const QString kRecoveryIdle = QStringLiteral("Зашить стертую метку");
// What the tag is left with when an update ends after the bootloader took the image size.
const QString kLeftErased = QStringLiteral(
    "Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите \"Зашить "
    "стертую метку\" с исправным файлом прошивки, чтобы вернуть ее к работе");

struct UpdateEndToEndTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::optional<vxsim::TagDevice> tag;
  RecordingForm* f = nullptr;

  // A session open in the firmware page's mode with tag DADI21 heard.
  void Start(const std::string& loader, bool erased = false,
             std::function<void(vxsim::BootloaderConfig&)> tune = {},
             vxsim::Backend backend = vxsim::Backend::Vendor) {
    adapter = AddAdapter("1001", {}, backend);
    vxsim::InstallRadio(*adapter);
    PlaceUpdateTag(tag, *adapter, loader, erased, tune);
    f = &StartForm({"-startprog"});
    f->ui->ImageFileBox->setEditText(kUpdateFirmwareFile);
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
  }
  // Connects the listed tag; the read chain ends with its bootloader version.
  void Connect() {
    ASSERT_GE(f->ui->TagList->count(), 1);
    const size_t before = Count(QStringLiteral("Версия загрузчика считана"));
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Версия загрузчика считана")) > before; }));
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t maxMs = 60000) {
    return SimFormTest::RunUntil(done, maxMs, 5);
  }
  std::vector<int> Percents(const char* format) const {
    std::vector<int> out;
    for (const QString& line : LogLines()) {
      int percent = 0;
      const QString text = line.section(QLatin1Char('\t'), 1);
      if (std::sscanf(text.toUtf8().constData(), format, &percent) == 1 &&
          text.endsWith(QLatin1Char('%')))
        out.push_back(percent);
    }
    return out;
  }
  bool Idle() const {
    return f->ui->UpdateBtn->text() == kStartIdle && f->RunMode() == RunModeConfig &&
           !f->Update().WorkTimer().Enabled();
  }
  vxsim::TagFace Face() const { return tag->Face(static_cast<uint32_t>(clock.Now())); }
  // The erased tag flashed with the firmware file through "Зашить стертую метку", in a session
  // opened afresh.
  void Recover() {
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    FlashErasedTag();
  }
  // "Зашить стертую метку" in the open session, until the tag runs the firmware file again.
  void FlashErasedTag() {
    ASSERT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
    f->FirmwareView().PressRecovery();
    ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                         120000));
    ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
    EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
  }
};

// One pass through either back-end: through FTDI every answer comes in 62-byte packets after
// the chip's latency timer.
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
  EXPECT_TRUE(text->text().contains(QStringLiteral("байт/с, осталось "))) << text->text().toStdString();

  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                       120000));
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
  ASSERT_TRUE(RunUntil([&] { return tag->Face(static_cast<uint32_t>(clock.Now())) == vxsim::TagFace::Dadi; }, 10000));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Стирание выполнено успешно!")) == 1; },
                       110000));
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

  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Подготовка к прошивке закончена")) == 1; },
                       130000));
  // The wait counts from the start of the update.
  EXPECT_GE(clock.Now() - started, 121000u);
  for (int left : {10, 20, 60})
    EXPECT_EQ(Count(QStringLiteral("Осталось %1, cекунд").arg(left)), 1u) << left;
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                       120000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 10000));
  EXPECT_FALSE(f->Update().RestartWaitTimer().Enabled());
  ASSERT_TRUE(RunUntil([&] { return tag->Face(static_cast<uint32_t>(clock.Now())) == vxsim::TagFace::Dadi; }, 10000));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                       120000));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Validate Firmware error")) == 1; }, 120000));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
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
  for (const QString& line : LogLines()) said |= line.contains(QStringLiteral("Связь с загрузчиком метки потеряна"));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                       120000));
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
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Передача прошивки началась")) == 1; }, 60000));
  ASSERT_TRUE(RunUntil([&] { return Idle(); }, 30000));
  ASSERT_TRUE(RunUntil([&] { return f->Link().Worker() == nullptr; }, 5000));
  tag->Bootloader()->Update([](vxsim::BootloaderConfig& c) { c.inRange = true; });
  f->LinkView().PressSessionButton(By::User);
  Run(10000);
  f->FirmwareView().PressRecovery();
  ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                       120000));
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
  for (const QString& line : LogLines()) said |= line.contains(QStringLiteral("Связь с загрузчиком метки потеряна"));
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
            recovery ? QStringLiteral("Идет прошивка стертой метки. Прервать ее и отключить адаптер?")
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
    toldWhen |= line.contains(QStringLiteral("\"Зашить стертую метку\" с файлом прошивки, чтобы "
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
