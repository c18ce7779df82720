// The window design where code relies on it: the firmware each switched control needs, the list
// positions and slider ranges the settings record is made of, the containers the group walks
// expect, the pictures, the check indicators' start, and a tidy layout at the design size. What
// the user sees in each run mode is checked through the window itself (tests/app/MainFormTest).
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QXmlStreamReader>
#include <string>
#include <vector>

#include "FormWidgets.h"
#include "app/Controls.h"
#include "app/FirmwareGates.h"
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

// The firmware a control needs, as the window's gates say, is what the enabling code reads: the
// pages (EnableCntrl on PageTabs), the sliders and check box switched one by one, the
// sensitivity slider's captions, the angle list and the position-sensor panel it walks. A
// control below its minimum goes grey once the tag's firmware is known; one without a gate
// stays usable.
TEST_F(WindowDesignTest, WhatTheEnablingCodeReadsNeedsItsFirmware) {
  struct MinimumCase {
    const char* name;
    int minimum;  // 0: usable with any firmware
  };
  const std::vector<MinimumCase> controls = {
      {"SolutionsPage", 207},       // "Решения"
      {"GeneralPage", 0},           // "Общие"
      {"TiltPage", 201},            // "Настройка ДУН"
      {"PositionSensorPage", 207},  // "Датчик положения"
      {"CheckPage", 200},           // "Запуск"
      {"FirmwarePage", 200},          // "Обновление прошивки"
      {"RadioPowerSlider", 204},
      {"SensitivitySlider", 205},
      {"SensitivityCaption", 204},
      {"SensitivityMinCaption", 204},
      {"SensitivityMaxCaption", 204},
      {"TemperatureCheck", 206},
      {"AngleModeBox", 204},
      {"UpdateBtn", 202},
      {"LoaderVersionPanel", 200},
      {"PresetsScrollArea", 208},
      {"WarehousePresetBtn", 208},
  };
  const vx::FirmwareGates gates = vx::WindowFirmwareGates(ui);
  auto check = [&gates](const QWidget* w, int minimum) {
    SCOPED_TRACE(w->objectName().toStdString());
    EXPECT_EQ(gates.Gated(w), minimum != 0);
    if (minimum == 0) return;
    EXPECT_FALSE(gates.Allows(w, vx::FeaturesOf(static_cast<uint16_t>(minimum - 1))));
    EXPECT_TRUE(gates.Allows(w, vx::FeaturesOf(static_cast<uint16_t>(minimum))));
  };
  for (const MinimumCase& c : controls) {
    QWidget* w = Find(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    check(w, c.minimum);
  }
  // Every control of the position-sensor panel comes with the position sensor (2.07); the
  // groups of the tilt sensor's page and the motion period are walked too and need nothing more
  // than their page.
  for (QWidget* w : vx::ChildControls(ui.PositionSensorPanel)) check(w, 207);
  for (QWidget* group :
       {static_cast<QWidget*>(ui.MotionPeriodGroup), static_cast<QWidget*>(ui.Out1Group),
        static_cast<QWidget*>(ui.Out2Group), static_cast<QWidget*>(ui.LiveValuesGroup)})
    for (QWidget* w : vx::ChildControls(group)) check(w, 0);
}

// The position in these lists is the value the settings record carries (the tilt-mode list is
// built by the program: tests/tag/SettingsFormTest.cpp, TheTiltModeListIsTheRecordsEncoding).
TEST_F(WindowDesignTest, ListPositionsAreTheRecordsValues) {
  struct ListCase {
    const char* name;
    QStringList entries;
  };
  const std::vector<ListCase> cases = {
      {"Out1Mode", {"Не используется", "Выход за границы диапазона"}},
      {"Out2Mode", {"Не используется", "Выход за границы диапазона"}},
      {"AngleModeBox", {"Измерять угол постоянно", "Измерять угол только при наличии движения"}},
      {"AxisBox", {"X", "Y", "Z", "-X", "-Y", "-Z"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto* combo = qobject_cast<QComboBox*>(Find(c.name));
    ASSERT_NE(combo, nullptr);
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i) entries << combo->itemText(i);
    EXPECT_EQ(entries, c.entries);
  }
}

// The record's radio power is the slider's step (1..9, one read-out text each) and its
// sensitivity the other slider's position (0..8): a wider or narrower range writes values the
// tag does not know or cannot reach them.
TEST_F(WindowDesignTest, SlidersSpanTheRecordsValues) {
  EXPECT_EQ(ui.RadioPowerSlider->minimum(), 1);
  EXPECT_EQ(ui.RadioPowerSlider->maximum(), 9);
  EXPECT_EQ(ui.SensitivitySlider->minimum(), 0);
  EXPECT_EQ(ui.SensitivitySlider->maximum(), 8);
}

TEST_F(WindowDesignTest, GroupWalksFindTheirControlsAsDirectChildren) {
  struct ContainerCase {
    const char* container;
    std::vector<const char*> children;
  };
  const std::vector<ContainerCase> cases = {
      {"WorkPanel",
       {"SessionPanel", "AdapterList", "SessionBtn", "TagList", "TypedTagsEdit", "AddTagsBtn", "ConnectBtn",
        "PageTabs", "ReadSettingsBtn", "WriteSettingsBtn", "ReadOnConnectCheck"}},
      {"SessionPanel",
       {"TagNamePanel", "FirmwareVersionPanel", "LoaderVersionPanel", "VoltagePanel", "ExecutorPanel", "ExecutorCaption"}},
      {"LogPanel", {"EventLogBox"}},
      {"GeneralPage",
       {"PeriodEdit", "DurationEdit", "MotionPeriodCheck", "MotionPeriodGroup", "TemperatureCheck",
        "RadioPowerSlider", "RadioPowerPanel", "SensitivitySlider", "RadioPowerCaption",
        "SensitivityCaption", "SensitivityMinCaption", "SensitivityMaxCaption"}},
      {"MotionPeriodGroup", {"MotionPeriodEdit"}},
      {"TiltModePanel", {"TiltModeBox", "AngleModeBox", "Out1Group", "Out2Group", "LiveValuesGroup"}},
      {"Out1Group", {"Out1Mode", "Out1LevelUp", "Out1LevelDown"}},
      {"Out2Group", {"Out2Mode", "Out2LevelUp", "Out2LevelDown"}},
      {"LiveValuesGroup",
       {"AngleValue", "TemperatureValue", "Out1Value", "Out2Value", "MotionShape", "MotionCaption", "LiveValuesBtn",
        "ZeroAngleBtn", "LiveChartBtn"}},
      {"PositionSensorPanel",
       {"AxisCaption", "ToleranceCaption", "TriggerTimeCaption", "AxisBox", "ToleranceEdit",
        "TriggerTimeEdit", "AxisXBtn", "AxisMinusXBtn", "AxisYBtn", "AxisMinusYBtn", "AxisZBtn",
        "AxisMinusZBtn"}},
      {"PresetsPanel", {"PresetsScrollArea"}},
      {"PresetsScrollArea", {"PresetsIntroPanel", "WasteBinPresetsGroup", "WarehousePresetGroup"}},
      {"PresetsIntroPanel", {"PresetsIntroLine1", "PresetsIntroLine2", "PresetZeroAngleBtn"}},
      {"WasteBinPresetsGroup", {"PositionPresetPanel", "AnglePresetPanel"}},
      {"PositionPresetPanel", {"PositionPresetCaption", "PositionPresetNote", "PositionPresetBtn"}},
      {"AnglePresetPanel", {"AnglePresetCaption", "AnglePresetNote", "AnglePresetBtn"}},
      {"WarehousePresetGroup", {"WarehousePresetBtn"}},
      {"CheckIndicatorsPanel",
       {"PieBLE", "PieNFC", "PieACC", "PieADC", "BluetoothCaption", "NfcCaption",
        "AccelerometerCaption", "MeasuringCircuitCaption", "CheckResultLabel"}},
      {"FirmwareFilePanel",
       {"ImageFileBox",     "ReadImageBtn",      "BrowseImageBtn",   "FileVersion",
        "FileBuildDate",      "UpdateBtn",      "RecoverErasedBtn", "StartDfuBtn",
        "ConnectToDfuBtn",  "InitStartBtn",      "ImageSizeBtn",     "InitPacketBtn",
        "InitEndBtn",       "ReceiptRequestBtn", "ReceiveImageBtn",  "RestartDeviceBtn",
        "StartTransferBtn", "NextPacketBtn",     "ValidateImageBtn", "ActivateImageBtn",
        "LoadEraserBtn"}},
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

// The group walks enable what they find among a panel's children: a caption must not be one.
TEST(TPanelTest, ACaptionAddsNoChildControl) {
  TPanel panel;
  panel.setCaption("DADI123");
  EXPECT_EQ(panel.caption(), QString("DADI123"));
  EXPECT_TRUE(panel.findChildren<QWidget*>().isEmpty());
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

// The stored window layout is the height of the upper part of a vertical splitter over the
// log; at the design size both parts get at least their minimum. The log only grows: appends
// stay cheap without an undo stack, and the user cannot edit what was logged.
TEST_F(WindowDesignTest, TheDesignSizeHoldsTheSplitterParts) {
  EXPECT_EQ(ui.MainSplitter->orientation(), Qt::Vertical);
  EXPECT_EQ(ui.MainSplitter->widget(0), ui.WorkPanel);
  EXPECT_EQ(ui.MainSplitter->widget(1), ui.LogPanel);
  EXPECT_TRUE(ui.EventLogBox->isReadOnly());
  EXPECT_FALSE(ui.EventLogBox->isUndoRedoEnabled());

  const QSize design = form.size();
  form.show();
  QApplication::processEvents();
  EXPECT_EQ(form.size(), design);
  EXPECT_GE(ui.WorkPanel->height(), ui.WorkPanel->minimumHeight());
  EXPECT_GE(ui.WorkPanel->width(), ui.WorkPanel->minimumWidth());
  EXPECT_GE(ui.LogPanel->height(), ui.LogPanel->minimumHeight());
  EXPECT_EQ(ui.MainSplitter->sizes().value(0), ui.WorkPanel->height());
}

// uic sets a property declared twice twice, and the later one wins: a second declaration only
// hides which value the window shows.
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
}

// What a control needs at least: its explicit minimum where the design sets one, else its hint.
QSize NeededSize(const QWidget* w) {
  const QSize hint = w->minimumSizeHint();
  return {w->minimumWidth() > 0 ? w->minimumWidth() : hint.width(),
          w->minimumHeight() > 0 ? w->minimumHeight() : hint.height()};
}

TEST_F(WindowDesignTest, EveryPageIsTidyAtTheDesignSize) {
  std::vector<QWidget*> containers = {&form, ui.PresetsScrollArea->widget()};
  for (QWidget* w : form.findChildren<QWidget*>()) {
    if (qobject_cast<TPanel*>(w) || qobject_cast<QGroupBox*>(w)) containers.push_back(w);
  }
  for (int i = 0; i < ui.PageTabs->count(); ++i) containers.push_back(ui.PageTabs->widget(i));

  form.show();  // at the design size
  for (int page = 0; page < ui.PageTabs->count(); ++page) {
    ui.PageTabs->setCurrentIndex(page);
    QApplication::processEvents();
    SCOPED_TRACE(ui.PageTabs->tabText(page).toStdString());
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
