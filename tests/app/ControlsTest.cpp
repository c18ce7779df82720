#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCommandLinkButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTabWidget>

#include "FormWidgets.h"
#include "app/Controls.h"

namespace {

using vx::FeaturesOf;
using vx::OwnEnabled;
using vx::TagFeature;
using vx::TagFeatures;

// A control of class W under parent; with a feature, gated by it.
template <class W>
W* Make(QWidget* parent, vx::FirmwareGates& gates, TagFeature need = nullptr) {
  auto* w = new W(parent);
  if (need) gates.Add(w, need);
  return w;
}

// The window's six pages as the window gates them: "Решения" and "Датчик положения" need the
// position sensor, "Настройка ДУН" the tilt sensor, "Запуск" and "Обновление прошивки" what any
// tag of the line offers; "Общие" needs nothing.
struct ControlsTest : ::testing::Test {
  QTabWidget pages;
  QWidget* page[6];
  vx::FirmwareGates gates;
  ControlsTest() {
    const TagFeature needs[6] = {&TagFeatures::positionSensor, nullptr,
                                 &TagFeatures::tiltSensor,     &TagFeatures::positionSensor,
                                 &TagFeatures::selfChecks,     &TagFeatures::updateOverTheAir};
    for (int i = 0; i < 6; ++i) {
      page[i] = new QWidget;
      if (needs[i]) gates.Add(page[i], needs[i]);
      pages.addTab(page[i], QString::number(i));
    }
  }
  void DisableAll() {
    for (QWidget* p : page) p->setEnabled(false);
  }
};

TEST_F(ControlsTest, AGateAllowsUnknownFirmwareOrOneThatOffersTheFeature) {
  QLabel free;
  QLabel gated;
  gates.Add(&gated, &TagFeatures::motion);  // from firmware 2.05 on
  EXPECT_TRUE(gates.Allows(&free, FeaturesOf(100)));
  EXPECT_TRUE(gates.Allows(&gated, FeaturesOf(0)));
  EXPECT_TRUE(gates.Allows(&gated, FeaturesOf(205)));
  EXPECT_FALSE(gates.Allows(&gated, FeaturesOf(204)));
  EXPECT_FALSE(gates.Allows(&gated, FeaturesOf(1)));  // known, and older than the line
}

TEST_F(ControlsTest, EnableCntrlOnThePagesFollowsTheFirmwareRule) {
  DisableAll();
  page[1]->setEnabled(false);
  vx::EnableCntrl(&pages, gates, FeaturesOf(205), true);
  const bool expected[6] = {false, false, true, false, true, true};  // page 1 (Tag 0) untouched
  for (int i = 0; i < 6; ++i) EXPECT_EQ(OwnEnabled(page[i]), expected[i]) << i;
}

TEST_F(ControlsTest, WithoutAnAdapterOnlyClassesCountAndPagesStayAsTheyWere) {
  DisableAll();
  vx::EnableCntrl(&pages, gates, FeaturesOf(205), false);
  for (QWidget* p : page) EXPECT_FALSE(OwnEnabled(p));
  vx::EnableCntrl(&pages, gates, FeaturesOf(0), true);  // unknown firmware: every gated one on
  for (int i = 0; i < 6; ++i) EXPECT_EQ(OwnEnabled(page[i]), i != 1) << i;  // page 1: no gate
}

TEST_F(ControlsTest, EnableCntrlIgnoreTagTurnsEveryPageOn) {
  DisableAll();
  vx::EnableCntrlIgnoreTag(&pages, gates, FeaturesOf(100), true);
  for (QWidget* p : page) EXPECT_TRUE(OwnEnabled(p));
}

TEST(ControlsWalk, DisableLeavesPanelsCheckBoxesAndTrackBarsAlone) {
  QWidget root;
  vx::FirmwareGates gates;
  auto* group = Make<QGroupBox>(&root, gates);
  auto* inGroup = Make<QLineEdit>(group, gates);
  auto* panel = Make<TPanel>(group, gates);
  auto* inPanel = Make<QPushButton>(panel, gates);
  auto* check = Make<QCheckBox>(&root, gates);
  auto* slider = Make<QSlider>(&root, gates);
  auto* label = Make<QLabel>(&root, gates);
  auto* combo = Make<QComboBox>(&root, gates);
  vx::DisableCntrl(&root);
  EXPECT_FALSE(OwnEnabled(group));
  EXPECT_FALSE(OwnEnabled(inGroup));
  EXPECT_TRUE(OwnEnabled(panel));
  EXPECT_TRUE(OwnEnabled(inPanel));  // panels are not entered
  EXPECT_TRUE(OwnEnabled(check));
  EXPECT_TRUE(OwnEnabled(slider));
  EXPECT_FALSE(OwnEnabled(label));
  EXPECT_FALSE(OwnEnabled(combo));
}

TEST(ControlsWalk, EnableWalksPanelsAndGroupsAndAppliesTheGatesBelowTheTop) {
  QWidget root;
  vx::FirmwareGates gates;
  auto* panel = Make<TPanel>(&root, gates);
  auto* scroll = Make<QScrollArea>(panel, gates, &TagFeatures::presets);
  auto* inScroll = Make<QPushButton>(scroll->viewport(), gates);
  auto* oldButton = Make<QPushButton>(panel, gates, &TagFeatures::radioPower);
  auto* group = Make<QGroupBox>(panel, gates);
  auto* inGroup = Make<QComboBox>(group, gates, &TagFeatures::positionSensor);
  auto* check = Make<QCheckBox>(&root, gates, &TagFeatures::temperature);
  for (QWidget* w : std::initializer_list<QWidget*>{scroll, inScroll, oldButton, group, inGroup, check})
    w->setEnabled(false);

  vx::EnableCntrl(&root, gates, FeaturesOf(206), true);
  EXPECT_TRUE(OwnEnabled(panel));
  EXPECT_FALSE(OwnEnabled(scroll));    // switched only by its gate (presets: 2.08)
  EXPECT_FALSE(OwnEnabled(inScroll));  // a scroll box is not walked
  EXPECT_TRUE(OwnEnabled(oldButton));
  EXPECT_TRUE(OwnEnabled(group));
  EXPECT_FALSE(OwnEnabled(inGroup));
  EXPECT_TRUE(OwnEnabled(check));  // temperature: 2.06

  vx::EnableCntrlIgnoreTag(&root, gates, FeaturesOf(200), true);
  EXPECT_TRUE(OwnEnabled(check));       // first level forced on
  EXPECT_FALSE(OwnEnabled(oldButton));  // below the first level the rule applies
  EXPECT_FALSE(OwnEnabled(inGroup));
}

TEST(ControlsWalk, ExactClassOnlyNotSubclasses) {
  QWidget root;
  vx::FirmwareGates gates;
  auto* sub = Make<QCommandLinkButton>(&root, gates);  // a QPushButton of another class
  auto* plain = Make<QPushButton>(&root, gates);
  vx::DisableCntrl(&root);
  EXPECT_TRUE(OwnEnabled(sub));
  EXPECT_FALSE(OwnEnabled(plain));
}

}  // namespace
