// The window design: every control with its class, Tag, caption and start state, the lists and
// sliders, the pages, the pictures, the containers the group walks rely on, and a tidy layout at
// the design size.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFile>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QXmlStreamReader>
#include <QPlainTextEdit>
#include <optional>
#include <string>
#include <vector>

#include "FormWidgets.h"
#include "ui_MainForm.h"

namespace {

class WindowDesignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vx::InitResources(); }
  void SetUp() override { ui.setupUi(&form); }

  QWidget* Find(const QString& name) const { return form.findChild<QWidget*>(name); }

  QWidget form;
  Ui::MainForm ui;
};

int TagOf(const QWidget* w) {
  const QVariant tag = w->property("Tag");
  return tag.isValid() ? tag.toInt() : 0;  // no Tag in the design means 0
}

// The caption a control shows, whatever its kind.
QString CaptionOf(const QWidget* w) {
  if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
  if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
  if (auto* p = qobject_cast<const TPanel*>(w)) return p->caption();
  return {};
}

QStringList Entries(const QComboBox* combo) {
  QStringList list;
  for (int i = 0; i < combo->count(); ++i) list << combo->itemText(i);
  return list;
}

struct Control {
  const char* name;
  const char* className;
  int tag;
  std::optional<const char*> caption;  // nullopt: the kind has no caption worth checking
  bool enabled = true;
  bool visible = true;
};

constexpr auto kNone = std::nullopt;

const std::vector<Control>& AllControls() {
  static const std::vector<Control> controls = {
      // window frame
      {"Splitter1", "QSplitter", 0, kNone},
      {"topPanel", "TPanel", 0, ""},
      {"botPanel", "TPanel", 0, ""},
      {"reLog", "QPlainTextEdit", 0, kNone},
      // header strip
      {"Panel10", "TPanel", 0, ""},
      {"Label1", "QLabel", 0, "Подключена метка:"},
      {"TagNamePanel", "TPanel", 0, ""},
      {"Label2", "QLabel", 0, "Версия прошивки:"},
      {"LabelSoftVer", "TPanel", 0, ""},
      {"Label3", "QLabel", 0, "Версия загрузчика:"},
      {"LoaderVer", "TPanel", 200, ""},
      {"Label4", "QLabel", 0, "Напряжение:"},
      {"Voltage", "TPanel", 0, ""},
      {"Label15", "QLabel", 0, "Запускающий:"},
      {"EXECUTOR", "TPanel", 0, ""},
      // adapters and tags
      {"Label5", "QLabel", 0, "Адаптер USB-RI Darez:"},
      {"lbDevices", "QListWidget", 0, kNone},
      {"btnOpen", "QPushButton", 0, "Начать поиск", false},
      {"Label6", "QLabel", 0, "Обнаруженные метки:"},
      {"lbLabels", "QListWidget", 0, kNone},
      {"AddEdit", "QLineEdit", 0, ""},
      {"AddButton", "QPushButton", 0, "+"},
      {"btnConnect", "QPushButton", 0, "Подключиться", false},
      // under the pages
      {"PageCtrl", "QTabWidget", 0, kNone},
      {"btnRead", "QPushButton", 0, "Считать"},
      {"btnSend", "QPushButton", 0, "Установить"},
      {"ReadConfEnable", "QCheckBox", 0, "Считывать настройки при подключении"},
      // "Общие"
      {"TabSheet1", "QWidget", 0, kNone},
      {"Label7", "QLabel", 0, "Период рассылки, с"},
      {"TransferPeriod", "QLineEdit", 0, ""},
      {"Label8", "QLabel", 0, "Длительность одной рассылки, с"},
      {"TransferLength", "QLineEdit", 0, ""},
      {"useACC", "QCheckBox", 0, "Изменять период рассылки при наличии движения"},
      {"GroupBox1", "QGroupBox", 0, "Период рассылки при наличии движения, с"},
      {"TransferPeriodACC", "QLineEdit", 0, ""},
      {"IsNeedTemperature", "QCheckBox", 206, "Измерять температуру"},
      {"Label27", "QLabel", 204, "Мощность сигнала:"},
      {"RadioPowerPanel", "TPanel", 0, "4 dbm"},
      {"SignalPowerTrackBar", "QSlider", 204, kNone},
      {"Label28", "QLabel", 204, "Чувствительность акселерометра:"},
      {"AccSensitivity_TrackBar", "QSlider", 205, kNone},
      {"Label31", "QLabel", 204, "минимальная"},
      {"Label32", "QLabel", 204, "максимальная"},
      // "Настройка ДУН"
      {"TabSheet3", "QWidget", 201, kNone},
      {"Panel14", "TPanel", 201, ""},
      {"Label14", "QLabel", 0, "Режим работы датчика угла наклона:"},
      {"AccMode", "QComboBox", 201, kNone},
      {"AccMooveMode", "QComboBox", 204, kNone},
      {"GroupBox2", "QGroupBox", 0, "Выход 1"},
      {"Out1Mode", "QComboBox", 0, kNone},
      {"Label16", "QLabel", 0, "Верхний порог, град"},
      {"Out1LevelUp", "QLineEdit", 0, ""},
      {"Label17", "QLabel", 0, "Нижний порог, град"},
      {"Out1LevelDown", "QLineEdit", 0, ""},
      {"GroupBox3", "QGroupBox", 0, "Выход 2"},
      {"Out2Mode", "QComboBox", 0, kNone},
      {"Label18", "QLabel", 0, "Верхний порог, град"},
      {"Out2LevelUp", "QLineEdit", 0, ""},
      {"Label19", "QLabel", 0, "Нижний порог, град"},
      {"Out2LevelDown", "QLineEdit", 0, ""},
      {"GroupBox4", "QGroupBox", 0, "Текущие параметры"},
      {"Label20", "QLabel", 0, "Угол, град"},
      {"Angle", "QLineEdit", 0, ""},
      {"Label21", "QLabel", 0, "Температура, град C"},
      {"Temperature", "QLineEdit", 0, ""},
      {"Label22", "QLabel", 0, "Выход 1"},
      {"Out1", "QLineEdit", 0, ""},
      {"Label23", "QLabel", 0, "Выход 2"},
      {"Out2", "QLineEdit", 0, ""},
      {"MotionShape", "TShape", 0, kNone},
      {"Label33", "QLabel", 0, "Движение"},
      {"GettingParamsBtn", "QPushButton", 0, "Получать параметры"},
      {"SetZeroBtn", "QPushButton", 0, "Установка на ноль", false},
      // "Датчик положения"
      {"TabSheet4", "QWidget", 207, kNone},
      {"Panel19", "TPanel", 207, ""},
      {"Label29", "QLabel", 207, "Положение сработки"},
      {"AxisBox", "QComboBox", 207, kNone},
      {"Label30", "QLabel", 207, "Допустимый угол отклонения, град"},
      {"ToleranceEdit", "QLineEdit", 207, "30"},
      {"Label34", "QLabel", 207, "Время сработки, мс"},
      {"TriggerTimeEdit", "QLineEdit", 207, "160"},
      {"AxisXBtn", "QPushButton", 207, ""},
      {"AxisMinusXBtn", "QPushButton", 207, ""},
      {"AxisYBtn", "QPushButton", 207, ""},
      {"AxisMinusYBtn", "QPushButton", 207, ""},
      {"AxisZBtn", "QPushButton", 207, ""},
      {"AxisMinusZBtn", "QPushButton", 207, ""},
      // "Решения"
      {"TabSheet5", "QWidget", 207, kNone},
      {"Panel20", "TPanel", 207, ""},
      {"ScrollBox1", "QScrollArea", 208, kNone},
      {"Panel21", "TPanel", 208, ""},
      {"Label35", "QLabel", 208, "Кнопки ниже выбирают настройки для различных сценариев "},
      {"Label36", "QLabel", 208, "использования устройства:"},
      {"SetZeroBtn_Link", "QPushButton", 208, "Установить нулевое положение"},
      {"GroupBox5", "QGroupBox", 208, "Контроль выгрузки мусорных баков:"},
      {"Panel22", "TPanel", 208, ""},
      {"Label37", "QLabel", 208, "Используя датчик положения:"},
      {"Label38", "QLabel", 208, "(Более энергоэффективный режим)"},
      {"PositionPresetBtn", "QPushButton", 208, ""},
      {"Panel23", "TPanel", 208, ""},
      {"Label39", "QLabel", 208, "Используя датчик угла:"},
      {"Label40", "QLabel", 208, "(Менее энергоэффективный режим)"},
      {"AnglePresetBtn", "QPushButton", 208, ""},
      {"GroupBox6", "QGroupBox", 208, "Заводские настройки (склад)"},
      {"WarehousePresetBtn", "QPushButton", 208, ""},
      // "Запуск"
      {"TabSheet2", "QWidget", 200, kNone},
      {"Panel13", "TPanel", 200, ""},
      {"PieBLE", "TPie", 200, kNone},
      {"Label9", "QLabel", 200, "Bluetooth"},
      {"PieNFC", "TPie", 200, kNone},
      {"Label10", "QLabel", 200, "NFC"},
      {"PieACC", "TPie", 200, kNone},
      {"Label11", "QLabel", 200, "Акселерометр"},
      {"PieADC", "TPie", 200, kNone},
      {"Label12", "QLabel", 200, "Цепь измерения"},
      {"CheckResultLabel", "QLabel", 200, "Проверка НЕ закончена"},
      // "Обновление прошивки"
      {"Bootloader", "QWidget", 200, kNone},
      {"Panel15", "TPanel", 200, ""},
      {"Label24", "QLabel", 0, "Файл прошивки:"},
      {"ImageFileBox", "QComboBox", 0, kNone},
      {"BrowseImageBtn", "QPushButton", 200, "..."},
      {"ReadImageBtn", "QPushButton", 200, "Прочитать"},
      {"FileSoftwareVersion", "QLabel", 0, ""},
      {"SWTimeStamp", "QLabel", 0, ""},
      {"btnStartBoot", "QPushButton", 202,
       "Запустить загрузчик в BLE метке и приступить к прошивке", false},
      {"RecoverErasedBtn", "QPushButton", 0, "Зашить стертую метку", false},
      // the hidden steps of a firmware update
      {"Button1", "QPushButton", 0, "Start dfu OpCode", true, false},
      {"Button2", "QPushButton", 0, "Connect to DFU", true, false},
      {"Button3", "QPushButton", 0, "Init pckg OpCode Start", true, false},
      {"Button4", "QPushButton", 0, "Send Image Size", true, false},
      {"Button5", "QPushButton", 0, "init pckg", true, false},
      {"Button6", "QPushButton", 0, "Init pckg OpCode End", true, false},
      {"Button7", "QPushButton", 0, "Set notif number of pckg", true, false},
      {"Button8", "QPushButton", 0, "Receive Firmware Image OpCode", true, false},
      {"Button11", "QPushButton", 0, "Restart device", true, false},
      {"Button12", "QPushButton", 0, "Прошить", true, false},
      {"Button13", "QPushButton", 0, "SendNextPkg", true, false},
      {"Button14", "QPushButton", 0, "Validate firmware", true, false},
      {"Button15", "QPushButton", 0, "Image Start", true, false},
      {"Button16", "QPushButton", 0, "Прочитать стиратель", true, false},
  };
  return controls;
}

TEST_F(WindowDesignTest, EveryControlHasItsClassTagCaptionAndStartState) {
  for (const Control& c : AllControls()) {
    SCOPED_TRACE(c.name);
    QWidget* w = Find(c.name);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->metaObject()->className(), c.className);
    EXPECT_EQ(TagOf(w), c.tag);
    if (c.caption) {
      EXPECT_EQ(CaptionOf(w), QString::fromUtf8(*c.caption));
    }
    EXPECT_EQ(w->isEnabled(), c.enabled);
    // A page's visibility is its tab's; the stack hides every page but the current one.
    const int page = ui.PageCtrl->indexOf(w);
    EXPECT_EQ(page >= 0 ? ui.PageCtrl->isTabVisible(page) : w->isVisibleTo(w->parentWidget()),
              c.visible);
  }
}

TEST_F(WindowDesignTest, ListsHoldTheirEntriesAndSelection) {
  struct ListCase {
    const char* name;
    QStringList entries;
    int index;
    bool editable;
  };
  const std::vector<ListCase> cases = {
      {"AccMode",
       {"Датчик угла наклона не используется", "1 измерение в секунду, без усреднения",
        "2 измерения в секунду, без усреднения", "10 измерений в секунду, без усреднения",
        "10 измерений в секунду, усреднение по 10 измерениям",
        "20 измерений в секунду, усреднение по 10 измерениям",
        "32 измерения в секунду, усреднение по 32 измерениям",
        "64 измерения в секунду, усреднение по 32 измерениям",
        "32 измерения в секунду, усреднение по 10 измерениям",
        "32 измерения в секунду, усреднение по 6 измерениям",
        "32 измерения в секунду, усреднение по 3 измерениям",
        "32 измерения в секунду, без усреднения",
        "64 измерения в секунду, усреднение по 10 измерениям",
        "64 измерения в секунду, усреднение по 6 измерениям",
        "64 измерения в секунду, усреднение по 3 измерениям",
        "64 измерения в секунду, без усреднения", "Датчик положения"},
       0,
       false},
      {"AccMooveMode",
       {"Измерять угол постоянно", "Измерять угол только при наличии движения"},
       0,
       false},
      {"Out1Mode", {"Не используется", "Выход за границы диапазона"}, 0, false},
      {"Out2Mode", {"Не используется", "Выход за границы диапазона"}, 0, false},
      {"AxisBox", {"X", "Y", "Z", "-X", "-Y", "-Z"}, -1, false},
      {"ImageFileBox", {}, -1, true},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* combo = qobject_cast<QComboBox*>(Find(c.name));
    ASSERT_NE(combo, nullptr);
    EXPECT_EQ(Entries(combo), c.entries);
    EXPECT_EQ(combo->currentIndex(), c.index);
    EXPECT_EQ(combo->isEditable(), c.editable);
  }
}

TEST_F(WindowDesignTest, SlidersHaveTheirRangeAndStartPosition) {
  struct SliderCase {
    const char* name;
    int minimum, maximum, value;
  };
  for (const SliderCase& c : {SliderCase{"SignalPowerTrackBar", 1, 9, 9},
                              SliderCase{"AccSensitivity_TrackBar", 0, 8, 6}}) {
    SCOPED_TRACE(c.name);
    auto* slider = qobject_cast<QSlider*>(Find(c.name));
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->minimum(), c.minimum);
    EXPECT_EQ(slider->maximum(), c.maximum);
    EXPECT_EQ(slider->value(), c.value);
    EXPECT_EQ(slider->orientation(), Qt::Horizontal);
  }
}

TEST_F(WindowDesignTest, EditsAndCheckBoxesStartAsDesigned) {
  for (QLineEdit* edit : {ui.Angle, ui.Temperature, ui.Out1, ui.Out2}) {
    EXPECT_TRUE(edit->isReadOnly()) << edit->objectName().toStdString();
  }
  for (QLineEdit* edit :
       {ui.TransferPeriod, ui.TransferLength, ui.TransferPeriodACC, ui.ToleranceEdit,
        ui.TriggerTimeEdit, ui.Out1LevelUp, ui.Out1LevelDown, ui.AddEdit}) {
    EXPECT_FALSE(edit->isReadOnly()) << edit->objectName().toStdString();
  }
  EXPECT_FALSE(ui.useACC->isChecked());
  EXPECT_FALSE(ui.IsNeedTemperature->isChecked());
  EXPECT_TRUE(ui.ReadConfEnable->isChecked());
  EXPECT_EQ(ui.AnglePresetBtn->toolTip(), QString("Не забудьте установить нулевое положение"));
  EXPECT_EQ(ui.RecoverErasedBtn->toolTip(),
            QString("Кнопка используется для прошивки стертых меток. Если при прошивки метки "
                    "стадия стирания была завершена а процесс прошивки не начался, тогда при "
                    "нажатии этой кнопки такая метка будет найдена и прошита."));
}

TEST_F(WindowDesignTest, PagesComeInTheirOrderWithCaptionsTagsAndPanels) {
  struct PageCase {
    const char* page;
    const char* caption;
    int tag;
    const char* panel;  // the panel that fills the page, or nullptr
  };
  const std::vector<PageCase> pages = {
      {"TabSheet5", "Решения", 207, "Panel20"},
      {"TabSheet1", "Общие", 0, nullptr},
      {"TabSheet3", "Настройка ДУН", 201, "Panel14"},
      {"TabSheet4", "Датчик положения", 207, "Panel19"},
      {"TabSheet2", "Запуск", 200, "Panel13"},
      {"Bootloader", "Обновление прошивки", 200, "Panel15"},
  };
  ASSERT_EQ(ui.PageCtrl->count(), static_cast<int>(pages.size()));
  for (int i = 0; i < ui.PageCtrl->count(); ++i) {
    const PageCase& c = pages[i];
    SCOPED_TRACE(c.page);
    QWidget* page = ui.PageCtrl->widget(i);
    EXPECT_EQ(page->objectName(), QString(c.page));
    EXPECT_STREQ(page->metaObject()->className(), "QWidget");
    EXPECT_EQ(ui.PageCtrl->tabText(i), QString::fromUtf8(c.caption));
    EXPECT_EQ(TagOf(page), c.tag);
    if (c.panel) {
      EXPECT_EQ(Find(c.panel)->parentWidget(), page);
    }
  }
}

TEST_F(WindowDesignTest, GroupWalksFindTheirControlsAsDirectChildren) {
  struct ContainerCase {
    const char* container;
    std::vector<const char*> children;
  };
  const std::vector<ContainerCase> cases = {
      {"topPanel",
       {"Panel10", "lbDevices", "btnOpen", "lbLabels", "AddEdit", "AddButton", "btnConnect",
        "PageCtrl", "btnRead", "btnSend", "ReadConfEnable"}},
      {"Panel10", {"TagNamePanel", "LabelSoftVer", "LoaderVer", "Voltage", "EXECUTOR", "Label15"}},
      {"botPanel", {"reLog"}},
      {"TabSheet1",
       {"TransferPeriod", "TransferLength", "useACC", "GroupBox1", "IsNeedTemperature",
        "SignalPowerTrackBar", "RadioPowerPanel", "AccSensitivity_TrackBar", "Label27", "Label28",
        "Label31", "Label32"}},
      {"GroupBox1", {"TransferPeriodACC"}},
      {"Panel14", {"AccMode", "AccMooveMode", "GroupBox2", "GroupBox3", "GroupBox4"}},
      {"GroupBox2", {"Out1Mode", "Out1LevelUp", "Out1LevelDown"}},
      {"GroupBox3", {"Out2Mode", "Out2LevelUp", "Out2LevelDown"}},
      {"GroupBox4",
       {"Angle", "Temperature", "Out1", "Out2", "MotionShape", "Label33", "GettingParamsBtn",
        "SetZeroBtn"}},
      {"Panel19",
       {"Label29", "Label30", "Label34", "AxisBox", "ToleranceEdit", "TriggerTimeEdit", "AxisXBtn",
        "AxisMinusXBtn", "AxisYBtn", "AxisMinusYBtn", "AxisZBtn", "AxisMinusZBtn"}},
      {"Panel20", {"ScrollBox1"}},
      {"ScrollBox1", {"Panel21", "GroupBox5", "GroupBox6"}},
      {"Panel21", {"Label35", "Label36", "SetZeroBtn_Link"}},
      {"GroupBox5", {"Panel22", "Panel23"}},
      {"Panel22", {"Label37", "Label38", "PositionPresetBtn"}},
      {"Panel23", {"Label39", "Label40", "AnglePresetBtn"}},
      {"GroupBox6", {"WarehousePresetBtn"}},
      {"Panel13",
       {"PieBLE", "PieNFC", "PieACC", "PieADC", "Label9", "Label10", "Label11", "Label12",
        "CheckResultLabel"}},
      {"Panel15", {"ImageFileBox", "ReadImageBtn", "BrowseImageBtn",   "FileSoftwareVersion",
                   "SWTimeStamp",  "btnStartBoot", "RecoverErasedBtn", "Button1",
                   "Button2",      "Button3",      "Button4",          "Button5",
                   "Button6",      "Button7",      "Button8",          "Button11",
                   "Button12",     "Button13",     "Button14",         "Button15",
                   "Button16"}},
  };
  for (const ContainerCase& c : cases) {
    QWidget* container = Find(c.container);
    ASSERT_NE(container, nullptr) << c.container;
    // A scroll box keeps its controls in the widget it scrolls.
    if (auto* scroll = qobject_cast<QScrollArea*>(container)) container = scroll->widget();
    for (const char* child : c.children) {
      QWidget* w = Find(child);
      ASSERT_NE(w, nullptr) << child;
      EXPECT_EQ(w->parentWidget(), container) << child << " in " << c.container;
    }
  }
}

TEST_F(WindowDesignTest, PanelsPaintTheirCaptionWithoutChildControls) {
  // Value panels are sunken boxes; a caption never adds a child the group walks would meet.
  for (const char* name :
       {"TagNamePanel", "LabelSoftVer", "LoaderVer", "Voltage", "EXECUTOR", "RadioPowerPanel"}) {
    SCOPED_TRACE(name);
    auto* panel = qobject_cast<TPanel*>(Find(name));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->frameShape(), QFrame::Panel);
    EXPECT_EQ(panel->frameShadow(), QFrame::Sunken);
    panel->setCaption("DADI123");
    EXPECT_EQ(panel->caption(), QString("DADI123"));
    EXPECT_TRUE(panel->findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(panel->alignment(), Qt::AlignCenter);
  }
  for (const char* name : {"topPanel", "Panel10", "Panel14", "Panel19", "Panel20"}) {
    EXPECT_EQ(qobject_cast<TPanel*>(Find(name))->frameShape(), QFrame::NoFrame) << name;
  }
}

TEST_F(WindowDesignTest, CheckIndicatorsStartAsRedHalfDiscs) {
  for (TPie* pie : {ui.PieBLE, ui.PieNFC, ui.PieACC, ui.PieADC}) {
    SCOPED_TRACE(pie->objectName().toStdString());
    EXPECT_EQ(pie->startAngle(), 180);
    EXPECT_EQ(pie->endAngle(), 360);
    EXPECT_EQ(pie->brushColor(), QColor(Qt::red));
    // The properties are what code that sets them by name would meet.
    EXPECT_EQ(pie->property("endAngle").toInt(), 360);
  }
  EXPECT_EQ(ui.MotionShape->brushColor(), QColor(Qt::white));
  EXPECT_EQ(ui.CheckResultLabel->palette().color(QPalette::Active, QPalette::WindowText),
            QColor(Qt::red));
  EXPECT_TRUE(ui.CheckResultLabel->font().bold());
}

TEST(TPieTest, SectorRunsCounterClockwiseFromStartToEnd) {
  struct SpanCase {
    int start, end, span;
  };
  for (const SpanCase& c :
       {SpanCase{180, 360, 180}, SpanCase{0, 360, 360}, SpanCase{0, 90, 90}, SpanCase{270, 90, 180},
        SpanCase{90, 90, 0}, SpanCase{90, 450, 360}, SpanCase{0, 0, 0}}) {
    TPie pie;
    pie.setAngles(c.start, c.end);
    EXPECT_EQ(pie.spanAngle(), c.span) << c.start << ".." << c.end;
  }
  TPie pie;
  pie.setStartAngle(0);
  pie.setEndAngle(90);
  pie.setBrushColor(Qt::green);
  EXPECT_EQ(pie.startAngle(), 0);
  EXPECT_EQ(pie.endAngle(), 90);
  EXPECT_EQ(pie.brushColor(), QColor(Qt::green));
  EXPECT_TRUE(pie.setProperty("brushColor", QColor(Qt::white)));
  EXPECT_EQ(pie.brushColor(), QColor(Qt::white));
}

TEST(TShapeTest, StartsWhiteAndTakesABrush) {
  TShape shape;
  EXPECT_EQ(shape.brushColor(), QColor(Qt::white));
  shape.setBrushColor(Qt::green);
  EXPECT_EQ(shape.property("brushColor").value<QColor>(), QColor(Qt::green));
}

TEST_F(WindowDesignTest, EveryPictureLoadsAtItsSize) {
  struct PictureCase {
    QString path;
    QSize size;
  };
  std::vector<PictureCase> pictures;
  for (int i = 0; i < 12; ++i)
    pictures.push_back({QString(":/images/pos_%1.svg").arg(i, 2, 10, QChar('0')), {110, 90}});
  for (int i = 0; i < 3; ++i)
    pictures.push_back({QString(":/images/script_%1.svg").arg(i), {180, 130}});
  pictures.push_back({":/images/hint_0.svg", {256, 256}});
  for (const PictureCase& c : pictures) {
    SCOPED_TRACE(c.path.toStdString());
    QSvgRenderer renderer(c.path);
    ASSERT_TRUE(renderer.isValid());
    EXPECT_EQ(renderer.defaultSize(), c.size);
    // The icon engine is what the buttons use.
    EXPECT_FALSE(QIcon(c.path).pixmap(c.size).isNull());
  }
}

TEST_F(WindowDesignTest, PictureButtonsShowTheirNormalPictures) {
  struct ButtonCase {
    const char* name;
    QString picture;
    QSize buttonSize, iconSize;
  };
  const QSize axisButton(130, 100), axisIcon(110, 90);
  const QSize presetButton(190, 140), presetIcon(180, 130);
  const std::vector<ButtonCase> cases = {
      {"AxisXBtn", ":/images/pos_00.svg", axisButton, axisIcon},
      {"AxisMinusXBtn", ":/images/pos_01.svg", axisButton, axisIcon},
      {"AxisYBtn", ":/images/pos_04.svg", axisButton, axisIcon},
      {"AxisMinusYBtn", ":/images/pos_05.svg", axisButton, axisIcon},
      {"AxisZBtn", ":/images/pos_08.svg", axisButton, axisIcon},
      {"AxisMinusZBtn", ":/images/pos_09.svg", axisButton, axisIcon},
      {"PositionPresetBtn", ":/images/script_0.svg", presetButton, presetIcon},
      {"AnglePresetBtn", ":/images/script_1.svg", presetButton, presetIcon},
      {"WarehousePresetBtn", ":/images/script_2.svg", presetButton, presetIcon},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* button = qobject_cast<QPushButton*>(Find(c.name));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->iconSize(), c.iconSize);
    EXPECT_EQ(button->minimumSize(), c.buttonSize);
    EXPECT_EQ(button->maximumSize(), c.buttonSize);
    const QImage shown = button->icon().pixmap(c.iconSize).toImage();
    const QImage expected = QIcon(c.picture).pixmap(c.iconSize).toImage();
    EXPECT_FALSE(shown.isNull());
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(WindowDesignTest, WindowKeepsItsDesignGeometry) {
  EXPECT_EQ(form.size(), QSize(600, 637));
  EXPECT_EQ(form.font().family(), QString("Tahoma"));
  EXPECT_EQ(ui.Splitter1->orientation(), Qt::Vertical);
  EXPECT_EQ(ui.Splitter1->widget(0), ui.topPanel);
  EXPECT_EQ(ui.Splitter1->widget(1), ui.botPanel);
  EXPECT_EQ(ui.topPanel->minimumSize(), QSize(560, 270));
  EXPECT_EQ(ui.botPanel->minimumHeight(), 100);
  EXPECT_TRUE(ui.reLog->isReadOnly());
  EXPECT_EQ(ui.reLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_FALSE(ui.reLog->isUndoRedoEnabled());  // appends stay cheap however long the log
  ui.reLog->ensurePolished();
  EXPECT_EQ(ui.reLog->font().family(), QString("Tahoma"));
  EXPECT_EQ(ui.reLog->font().pixelSize(), 11);

  form.show();
  QApplication::processEvents();
  EXPECT_EQ(ui.topPanel->height(), 513);
  EXPECT_EQ(ui.Splitter1->sizes().value(1), ui.botPanel->height());
  EXPECT_GE(ui.botPanel->height(), 100);
}

// uic sets a property declared twice twice, and the later one wins: a second declaration only
// hides which value the window shows. The radio power read-out keeps the values it shows.
TEST_F(WindowDesignTest, TheDesignDeclaresEachPropertyOnce) {
  QFile file(QStringLiteral(VX_MAIN_FORM_UI));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&file);
  std::vector<std::pair<QString, QStringList>> open;  // element's name attribute, its properties
  QStringList twice;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const QString name = xml.attributes().value(QStringLiteral("name")).toString();
      if (xml.name() == QStringLiteral("property") && !open.empty()) {
        if (open.back().second.contains(name)) twice << open.back().first + "." + name;
        open.back().second << name;
      }
      open.emplace_back(name, QStringList{});
    } else if (xml.isEndElement() && !open.empty()) {
      open.pop_back();
    }
  }
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(twice, QStringList{});

  EXPECT_EQ(ui.RadioPowerPanel->caption(), QStringLiteral("4 dbm"));
  EXPECT_EQ(ui.RadioPowerPanel->minimumSize(), QSize(90, 22));
  EXPECT_EQ(ui.RadioPowerPanel->maximumWidth(), 90);
}

// What a control needs at least: its explicit minimum where the design sets one, else its hint.
QSize NeededSize(const QWidget* w) {
  const QSize hint = w->minimumSizeHint();
  return {w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
          w->minimumHeight() > 0 ? w->minimumHeight() : hint.height()};
}

TEST_F(WindowDesignTest, EveryPageIsTidyAtTheDesignSize) {
  std::vector<QWidget*> containers = {&form, ui.ScrollBox1->widget()};
  for (QWidget* w : form.findChildren<QWidget*>()) {
    if (qobject_cast<TPanel*>(w) || qobject_cast<QGroupBox*>(w)) containers.push_back(w);
  }
  for (int i = 0; i < ui.PageCtrl->count(); ++i) containers.push_back(ui.PageCtrl->widget(i));

  form.resize(600, 637);
  form.show();
  for (int page = 0; page < ui.PageCtrl->count(); ++page) {
    ui.PageCtrl->setCurrentIndex(page);
    QApplication::processEvents();
    SCOPED_TRACE(ui.PageCtrl->tabText(page).toStdString());
    for (QWidget* container : containers) {
      if (!container->isVisible()) continue;
      std::vector<QWidget*> shown;
      for (QObject* o : container->children()) {
        auto* w = qobject_cast<QWidget*>(o);
        if (w && !w->isWindow() && w->isVisible() && !w->objectName().isEmpty()) shown.push_back(w);
      }
      for (size_t a = 0; a < shown.size(); ++a) {
        const QWidget* w = shown[a];
        const std::string name = w->objectName().toStdString();
        EXPECT_TRUE(container->rect().contains(w->geometry())) << name << " sticks out";
        const QSize needed = NeededSize(w);
        EXPECT_GE(w->width(), needed.width()) << name << " is cut";
        EXPECT_GE(w->height(), needed.height()) << name << " is cut";
        if (auto* button = qobject_cast<const QPushButton*>(w);
            button && !button->text().isEmpty()) {
          EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 8, button->width())
              << name << " caption is cut";
        }
        for (size_t b = a + 1; b < shown.size(); ++b) {
          EXPECT_FALSE(w->geometry().intersects(shown[b]->geometry()))
              << name << " overlaps " << shown[b]->objectName().toStdString();
        }
      }
    }
  }
}

}  // namespace
