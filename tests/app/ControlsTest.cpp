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

template <class W>
W* Make(QWidget* parent, int tag = 0) {
  auto* w = new W(parent);
  if (tag) w->setProperty("Tag", tag);
  return w;
}

using vx::OwnEnabled;

struct ControlsTest : ::testing::Test {
  QTabWidget pages;
  QWidget* page[6];
  ControlsTest() {
    const int tags[6] = {207, 0, 201, 207, 200, 200};
    for (int i = 0; i < 6; ++i) {
      page[i] = new QWidget;
      page[i]->setProperty("Tag", tags[i]);
      pages.addTab(page[i], QString::number(i));
    }
  }
  void DisableAll() {
    for (QWidget* p : page) p->setEnabled(false);
  }
};

TEST_F(ControlsTest, TagAllowsUnknownOrNewEnoughFirmware) {
  QLabel untagged;
  QLabel tagged;
  tagged.setProperty("Tag", 205);
  EXPECT_TRUE(vx::TagAllows(&untagged, 100));
  EXPECT_TRUE(vx::TagAllows(&tagged, 0));
  EXPECT_TRUE(vx::TagAllows(&tagged, 205));
  EXPECT_FALSE(vx::TagAllows(&tagged, 204));
}

TEST_F(ControlsTest, EnableCntrlOnThePagesFollowsTheFirmwareRule) {
  DisableAll();
  page[1]->setEnabled(false);
  vx::EnableCntrl(&pages, 205, true);
  const bool expected[6] = {false, false, true, false, true, true};  // page 1 (Tag 0) untouched
  for (int i = 0; i < 6; ++i) EXPECT_EQ(OwnEnabled(page[i]), expected[i]) << i;
}

TEST_F(ControlsTest, WithoutAnAdapterOnlyClassesCountAndPagesStayAsTheyWere) {
  DisableAll();
  vx::EnableCntrl(&pages, 205, false);
  for (QWidget* p : page) EXPECT_FALSE(OwnEnabled(p));
  vx::EnableCntrl(&pages, 0, true);  // unknown firmware: every tagged control on
  for (int i = 0; i < 6; ++i) EXPECT_EQ(OwnEnabled(page[i]), i != 1) << i;  // page 1 has no tag
}

TEST_F(ControlsTest, EnableCntrlIgnoreTagTurnsEveryPageOn) {
  DisableAll();
  vx::EnableCntrlIgnoreTag(&pages, 100, true);
  for (QWidget* p : page) EXPECT_TRUE(OwnEnabled(p));
}

TEST(ControlsWalk, DisableLeavesPanelsCheckBoxesAndTrackBarsAlone) {
  QWidget root;
  auto* group = Make<QGroupBox>(&root);
  auto* inGroup = Make<QLineEdit>(group);
  auto* panel = Make<TPanel>(group);
  auto* inPanel = Make<QPushButton>(panel);
  auto* check = Make<QCheckBox>(&root);
  auto* slider = Make<QSlider>(&root);
  auto* label = Make<QLabel>(&root);
  auto* combo = Make<QComboBox>(&root);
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

TEST(ControlsWalk, EnableWalksPanelsAndGroupsAndAppliesTagsBelowTheTop) {
  QWidget root;
  auto* panel = Make<TPanel>(&root);
  auto* scroll = Make<QScrollArea>(panel, 208);
  auto* inScroll = Make<QPushButton>(scroll->viewport());
  auto* oldButton = Make<QPushButton>(panel, 204);
  auto* group = Make<QGroupBox>(panel);
  auto* inGroup = Make<QComboBox>(group, 207);
  auto* check = Make<QCheckBox>(&root, 206);
  for (QWidget* w : std::initializer_list<QWidget*>{scroll, inScroll, oldButton, group, inGroup, check})
    w->setEnabled(false);

  vx::EnableCntrl(&root, 206, true);
  EXPECT_TRUE(OwnEnabled(panel));
  EXPECT_FALSE(OwnEnabled(scroll));    // switched only by its tag (208 > 206)
  EXPECT_FALSE(OwnEnabled(inScroll));  // a scroll box is not walked
  EXPECT_TRUE(OwnEnabled(oldButton));
  EXPECT_TRUE(OwnEnabled(group));
  EXPECT_FALSE(OwnEnabled(inGroup));
  EXPECT_TRUE(OwnEnabled(check));  // tag 206 reached

  vx::EnableCntrlIgnoreTag(&root, 200, true);
  EXPECT_TRUE(OwnEnabled(check));       // first level forced on
  EXPECT_FALSE(OwnEnabled(oldButton));  // below the first level the rule applies
  EXPECT_FALSE(OwnEnabled(inGroup));
}

TEST(ControlsWalk, ExactClassOnlyNotSubclasses) {
  QWidget root;
  auto* sub = Make<QCommandLinkButton>(&root);  // a QPushButton of another class
  auto* plain = Make<QPushButton>(&root);
  vx::DisableCntrl(&root);
  EXPECT_TRUE(OwnEnabled(sub));
  EXPECT_FALSE(OwnEnabled(plain));
}

}  // namespace
