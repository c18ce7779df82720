#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>

#include "FormFixture.h"
#include "tag/TagFrame.h"
#include "usb/Drivers.h"

using namespace vxtest;

namespace {

bool Shown(const QWidget* w) { return !w->isHidden(); }

// The captions of the tabs the user sees, in their order (a folded caption read on one line).
QStringList ShownPages(const TMainForm& f) {
  QStringList pages;
  for (int i = 0; i < f.ui->PageTabs->count(); ++i)
    if (f.ui->PageTabs->isTabVisible(i)) pages << f.ui->PageTabs->tabText(i).simplified();
  return pages;
}

// A control the user can see: neither it nor a container of it hidden, and its page's tab shown.
bool Seen(const TMainForm& f, const QWidget* w) {
  for (; w && w != &f; w = w->parentWidget()) {
    if (const int page = f.ui->PageTabs->indexOf(const_cast<QWidget*>(w)); page >= 0) {
      if (!f.ui->PageTabs->isTabVisible(page)) return false;
    } else if (w->isHidden()) {
      return false;
    }
  }
  return true;
}

const QStringList kSettingsPages = {"Решения", "Общие", "Настройка ДУН", "Датчик положения"};
const QString kConfigTitle = QStringLiteral("ВХ-Ориал-RU_vave_v2.08");
const QString kCheckTitle = QStringLiteral("ВХ-Ориал-RA_rizaz_v2.08");

struct ModeCase {
  QStringList args;
  int32_t runMode;
  QString title;
  QStringList pages;
  bool executorShown;
};

// The firmware update and the erased tag's recovery are run modes entered by their buttons with
// a tag in reach; what the window shows in them is checked end to end in
// tests/dfu/UpdateEndToEndTest.cpp.
TEST_F(FormTest, TheFirstArgumentAloneChoosesTheRunMode) {
  const ModeCase cases[] = {
      {{}, RunModeConfig, kConfigTitle, kSettingsPages, false},
      {{"-startcheck"}, RunModeCheck, kCheckTitle, {"Запуск"}, true},
      {{"-startprog"},
       RunModeConfig,
       kConfigTitle,
       kSettingsPages + QStringList{"Обновление прошивки"},
       false},
      {{"-STARTCHECK"}, RunModeConfig, kConfigTitle, kSettingsPages, false},
      {{"x", "-startcheck"}, RunModeConfig, kConfigTitle, kSettingsPages, false},
      {{"-startcheck", "-startprog"}, RunModeCheck, kCheckTitle, {"Запуск"}, true},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    TMainForm& f = MakeForm({c.args});
    EXPECT_EQ(f.RunMode(), c.runMode);
    EXPECT_EQ(f.windowTitle(), c.title);
    EXPECT_EQ(ShownPages(f), c.pages);
    EXPECT_EQ(Shown(f.ui->ExecutorPanel), c.executorShown);
    EXPECT_EQ(Shown(f.ui->ExecutorCaption), c.executorShown);
    if (c.runMode == RunModeCheck) {
      EXPECT_EQ(f.ui->PieBLE->endAngle(), 360);
      EXPECT_EQ(f.ui->PieBLE->brushColor(), QColor(Qt::red));
      EXPECT_EQ(f.ui->CheckResultLabel->text(), QStringLiteral("Проверка НЕ закончена"));
    }
  }
}

struct ButtonState {
  const char* name;
  const char* caption;
  bool seen;
  bool enabled;
};

// What the user finds in each run mode once the window is open, before an adapter is chosen:
// the buttons' captions, which of them are there to see, and which can be clicked.
TEST_F(FormTest, EachRunModeOpensWithTheButtonsItOffers) {
  const char* kStartBoot = "Запустить загрузчик в BLE метке и приступить к прошивке";
  const std::vector<ButtonState> session = {
      {"SessionBtn", "Начать поиск", true, false},
      {"ConnectBtn", "Подключиться", true, false},
      {"AddTagsBtn", "+", true, true},
  };
  const std::vector<ButtonState> settings = {
      {"ReadSettingsBtn", "Считать", true, false},  // no tag to read from or write to
      {"WriteSettingsBtn", "Установить", true, false},
      {"ReadOnConnectCheck", "Считывать настройки при подключении", true, true},
      {"LiveValuesBtn", "Получать параметры", true, false},  // no tilt mode chosen yet
      {"ZeroAngleBtn", "Установка на ноль", true, false},
      {"PresetZeroAngleBtn", "Установить нулевое положение", true, false},
  };
  const std::vector<ButtonState> settingsHidden = {
      {"ReadSettingsBtn", "Считать", false, false},
      {"WriteSettingsBtn", "Установить", false, false},
      {"ReadOnConnectCheck", "Считывать настройки при подключении", false, false},
      {"LiveValuesBtn", "Получать параметры", false, false},
      {"ZeroAngleBtn", "Установка на ноль", false, false},
      {"PresetZeroAngleBtn", "Установить нулевое положение", false, false},
  };
  const std::vector<ButtonState> firmware = {
      {"BrowseImageBtn", "...", true, true},
      {"ReadImageBtn", "Прочитать", true, true},
      {"UpdateBtn", kStartBoot, true, false},
      {"RecoverErasedBtn", "Зашить стертую метку", true, false},
  };
  const std::vector<ButtonState> firmwareHidden = {
      {"BrowseImageBtn", "...", false, true},
      {"ReadImageBtn", "Прочитать", false, true},
      {"UpdateBtn", kStartBoot, false, false},
      {"RecoverErasedBtn", "Зашить стертую метку", false, false},
  };
  const struct {
    QStringList args;
    std::vector<std::vector<ButtonState>> groups;
  } modes[] = {
      {{}, {session, settings, firmwareHidden}},
      {{"-startcheck"}, {session, settingsHidden, firmwareHidden}},
      {{"-startprog"}, {session, settings, firmware}},
  };
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.args.join(' ').toStdString());
    TMainForm& f = MakeForm({mode.args});
    f.show();
    QApplication::processEvents();
    for (const std::vector<ButtonState>& group : mode.groups) {
      for (const ButtonState& b : group) {
        SCOPED_TRACE(b.name);
        auto* button = f.findChild<QAbstractButton*>(QString::fromUtf8(b.name));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(b.caption));
        EXPECT_EQ(Seen(f, button), b.seen);
        EXPECT_EQ(button->isEnabled(), b.enabled);
      }
    }
    // The step buttons of a firmware update are the program's own: never on show.
    for (const char* name : {"StartDfuBtn", "ConnectToDfuBtn", "InitStartBtn", "ImageSizeBtn",
                             "InitPacketBtn", "InitEndBtn", "ReceiptRequestBtn", "ReceiveImageBtn",
                             "RestartDeviceBtn", "StartTransferBtn", "NextPacketBtn",
                             "ValidateImageBtn", "ActivateImageBtn", "LoadEraserBtn"}) {
      const auto* step = f.findChild<QAbstractButton*>(QString::fromLatin1(name));
      ASSERT_NE(step, nullptr) << name;
      EXPECT_FALSE(Seen(f, step)) << name;
    }
  }
}

TEST_F(FormTest, StartsWithTheDesignDefaults) {
  TMainForm& f = MakeForm();
  EXPECT_FALSE(f.ui->SessionBtn->isEnabled());
  EXPECT_FALSE(f.ui->ConnectBtn->isEnabled());
  EXPECT_EQ(f.ui->RadioPowerPanel->caption(), QStringLiteral("4 dbm"));  // slider at 9
  EXPECT_FALSE(f.ui->MotionPeriodEdit->isEnabled());           // MotionPeriodCheck unchecked
  EXPECT_TRUE(f.FindDevTimer.Enabled());
  EXPECT_EQ(f.FindDevTimer.Interval(), 200u);
  const std::pair<vx::FormTimer*, uint32_t> timers[] = {
      {&f.Link().ScanReadTimer, 1000},        {&f.Link().AnswerWaitTmr, 1000},
      {&f.Engine().ScanWatchdog(), 60000},    {&f.Engine().Live().PollTimer(), 100},
      {&f.Engine().ReopenTimer(), 1000},      {&f.Update().WorkTimer(), 1},
      {&f.Update().RestartWaitTimer(), 1000}, {&f.Link().RestartBLETimer, 2000}};
  for (auto [timer, interval] : timers) {
    EXPECT_FALSE(timer->Enabled()) << timer->Name();
    EXPECT_EQ(timer->Interval(), interval) << timer->Name();
  }
}

// Every list of the window shows its entries whole, closed and open ("Выход за границы
// диапазона" in the narrow output groups was cut), on whichever page it stands.
TEST_F(FormTest, EveryListShowsItsEntriesWhole) {
  TMainForm& f = MakeForm(FormOptions({"-startprog"}));
  f.show();
  for (QComboBox* combo : f.findChildren<QComboBox*>()) {
    if (combo->count() == 0) continue;
    SCOPED_TRACE(combo->objectName().toStdString());
    for (QWidget* w = combo; w->parentWidget(); w = w->parentWidget())
      if (auto* tabs = qobject_cast<QTabWidget*>(w->parentWidget()->parentWidget()))
        tabs->setCurrentWidget(w);
    QApplication::processEvents();
    // Its size hint is what it needs for its longest entry beside the arrow.
    EXPECT_GE(combo->width(), combo->sizeHint().width());
    combo->showPopup();
    for (int i = 0; i < combo->count(); ++i)
      EXPECT_GE(combo->view()->viewport()->width(),
                combo->view()->fontMetrics().horizontalAdvance(combo->itemText(i)))
          << combo->itemText(i).toStdString();
    combo->hidePopup();
  }
}

TEST_F(FormTest, FirstShowLoadsBothDriversAndReportsTheMissingOne) {
  TMainForm& f = MakeForm({{}, /*ftdi=*/true, /*vendor=*/false});
  f.show();
  EXPECT_TRUE(f.Drivers().FtdiLoaded());
  EXPECT_FALSE(f.Drivers().VendorLoaded());
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(LogLines()[0], QStringLiteral("Ошибка загрузки драйвера Вексон."));
  EXPECT_EQ(LogColor(0), QColor(255, 0, 0));
  EXPECT_TRUE(dialogs.calls.empty());
  f.hide();
  f.show();  // a second show tries only the missing library again
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[1], QStringLiteral("Ошибка загрузки драйвера Вексон."));
  EXPECT_TRUE(f.isVisible());
}

TEST_F(FormTest, WithNoDriverTheBoxAppearsAndTheWindowCloses) {
  TMainForm& f = MakeForm({{}, false, false});
  f.show();
  const std::vector<QString> lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], QStringLiteral("Ошибка загрузки драйвера FTDI."));
  EXPECT_EQ(lines[1], QStringLiteral("Ошибка загрузки драйвера Вексон."));
  ASSERT_EQ(dialogs.calls.size(), 1u);
  EXPECT_EQ(dialogs.calls[0].caption, QStringLiteral("Polarbeam Mobile Conf"));
  EXPECT_EQ(dialogs.calls[0].text,
            QStringLiteral("Перед первым запуском программы подключите         \r\n"
                           "устройство к USB и установите драйвер."));
  EXPECT_EQ(dialogs.calls[0].icon, vx::DialogIcon::Error);
  EXPECT_EQ(dialogs.calls[0].buttons, vx::DialogButtons::Ok);
  EXPECT_EQ(f.ui->ExecutorPanel->caption(), QStringLiteral("Оператор 1"));  // later steps still ran
  EXPECT_TRUE(f.isVisible());
  QApplication::processEvents();
  EXPECT_FALSE(f.isVisible());
}

TEST_F(FormTest, TheUserNameGoesToExecutorOrARedLine) {
  users.displayName.clear();
  {  // a registration server is set, so the only red line is the user name's
    QFile ini(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[SERVER]\nHost=reg.example\n");
  }
  TMainForm& f = MakeForm({{"-startcheck"}});
  f.show();
  ASSERT_EQ(LogLines().size(), 2u);
  EXPECT_EQ(LogLines()[1], QStringLiteral("Прибор -------\tError get user name"));
  EXPECT_EQ(LogColor(1), QColor(255, 0, 0));
  EXPECT_EQ(f.ui->ExecutorPanel->caption(), QString());
}

struct GeometryCase {
  const char* value;
  int top, left, width, height, panel;
};

TEST_F(FormTest, StoredGeometryIsRestoredByHowManyNumbersItHolds) {
  MakeForm();
  form->show();
  QApplication::processEvents();
  const QRect design = form->geometry();
  const int designPanel = form->ui->WorkPanel->height();
  form.reset();

  const GeometryCase cases[] = {
      {"10,20,700", -1, -1, design.width(), design.height(), designPanel},
      {"10,20,700,500", 10, 20, 700, 500, -1},
      {"10,20,700,500,300", 10, 20, 700, 500, 300},
      {"10,20,700,500,300,99", 10, 20, 700, 500, 300},
      {"garbage", -1, -1, design.width(), design.height(), designPanel},
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(c.value);
    QFile::remove(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    QFile file(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("[COMMON]\r\nMainForm=") + c.value + "\r\n");
    file.close();
    TMainForm& f = MakeForm();
    f.show();
    QApplication::processEvents();
    EXPECT_EQ(f.WindowPlacement, QString::fromUtf8(c.value));
    if (c.top >= 0) {  // otherwise the window stays where the desktop put it
      EXPECT_EQ(f.y(), c.top);
      EXPECT_EQ(f.x(), c.left);
    }
    EXPECT_EQ(f.width(), c.width);
    EXPECT_EQ(f.height(), c.height);
    if (c.panel >= 0) {
      EXPECT_EQ(f.ui->WorkPanel->height(), c.panel);
    }
    form.reset();
  }
}

TEST_F(FormTest, TheSettingsFileRoundTripsByteForByte) {
  const QByteArray content = "[COMMON]\r\nMainForm=40,30,640,560,320\r\n";
  {
    QFile file(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  MakeForm().show();
  QApplication::processEvents();
  form.reset();  // tear-down writes the file
  QFile file(QString::fromStdString(ProgramFile("VXOrialConf.ini")));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), content);
}

TEST_F(FormTest, ADeviceChangeBurstStartsOneDiscoveryAfterItsLastMessage) {
  TMainForm& f = MakeForm();
  f.Link().HandleAnswer("BLE_CONNECT_START");
  clock.Advance(150);
  f.DevicesChanged(7);
  EXPECT_FALSE(f.Link().ConnectionStarted());
  clock.Advance(150);
  f.DevicesChanged(7);
  f.DevicesChanged(0x8000);  // other codes are ignored
  clock.Advance(199);
  EXPECT_EQ(f.Adapters().PassesStarted(), 0);
  clock.Advance(1);
  EXPECT_EQ(f.Adapters().PassesStarted(), 1);
  EXPECT_FALSE(f.FindDevTimer.Enabled());
  clock.Advance(5000);
  EXPECT_EQ(f.Adapters().PassesStarted(), 1);
  f.Link().HandleAnswer("BLE_CONNECT_START");
  f.DevicesChanged(0x8004);
  EXPECT_TRUE(f.Link().ConnectionStarted());
  EXPECT_FALSE(f.FindDevTimer.Enabled());
}

TEST_F(FormTest, DroppedFilesAreHandedOnAndUnreadableOnesSkipped) {
  RecordingForm& f = MakeForm();
  const std::string good = ProgramFile("DADI7-14.12.2026-080509.atc");
  const std::vector<uint8_t> frame =
      vx::tag::AnswerFrameBytes(vx::tag::CmdReadSettings, std::vector<uint8_t>(59, 0));
  {
    QFile file(QString::fromStdString(good));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(frame.data()), static_cast<qint64>(frame.size()));
  }
  f.OpenDroppedFiles({QString::fromStdString(ProgramFile("missing.atc")), QString::fromStdString(good)});
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0].bytes, std::string(frame.begin(), frame.end()));
  EXPECT_TRUE(f.answers[0].fromFile);
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_EQ(LogLines()[0],
            QStringLiteral("Прибор -------\tСчитан файл настроек DADI7-14.12.2026-080509.atc"));
}

}  // namespace

namespace {

// In the design's 600-pixel window every visible page's tab shows without scroll arrows; a
// wider window shows the captions on one line again.
TEST_F(FormTest, EveryPageTabShowsAtTheDesignWidth) {
  TMainForm& f = MakeForm({{"-startprog"}});
  f.show();
  QApplication::processEvents();
  QTabBar* bar = f.ui->PageTabs->tabBar();
  auto fits = [&] {
    for (int i = 0; i < bar->count(); ++i)
      if (bar->isTabVisible(i) && bar->tabRect(i).right() >= f.ui->PageTabs->width()) return false;
    return bar->sizeHint().width() <= f.ui->PageTabs->width();
  };
  ASSERT_TRUE(bar->isTabVisible(5));
  EXPECT_TRUE(fits());
  EXPECT_EQ(bar->tabData(5).toString(), QStringLiteral("Обновление прошивки"));
  EXPECT_EQ(bar->tabText(5).simplified(), QStringLiteral("Обновление прошивки"));

  f.resize(1200, f.height());
  QApplication::processEvents();
  EXPECT_TRUE(fits());
  for (int i = 0; i < bar->count(); ++i)
    EXPECT_EQ(bar->tabText(i), bar->tabData(i).toString()) << i;  // nothing folded
}

}  // namespace
