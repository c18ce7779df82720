// The event log's context menu: its entries, the levels shown, saving, and the capture's entry.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTest>

#include "app/EventLog.h"
#include "app/EventLogMenu.h"

namespace {

// Searches depth first and returns the first entry whose text matches exactly, trailing dots
// included, or null when there is none. An entry that opens a submenu is compared by its own title
// before its submenu is entered.
QAction* Entry(QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
    if (a->menu())
      if (QAction* inner = Entry(a->menu(), text)) return inner;
  }
  return nullptr;
}

struct EventLogMenuTest : ::testing::Test {
  EventLogMenuTest() {
    // The lambdas read the fixture's fields when they are called, not when the menu is built, so a
    // test can change target between two triggers of the same menu.
    seams.saveAs = [this](const QString&, const QString&) { return target; };
    seams.captureFile = [this] { return capture; };
    seams.toggleCapture = [this] { ++toggles; };
    seams.report = [this](const QString& line) { reported = line; };
    box->setReadOnly(true);  // as the window's log
    // Comes after the seams are filled in, since the menu receives them here.
    menu = std::make_unique<vx::EventLogMenu>(log, seams, &window);
    log.AppendLogLine(QStringLiteral("NO_STR"), vx::LogInfo);
    log.AppendLogLine(QStringLiteral("Нет ответа"), vx::LogError);
  }
  // The order of these members matters. The log works on the box and the menu on the log, so they
  // are built in that order and destroyed in reverse; the window goes after both and deletes the
  // box, its child.
  QWidget window;
  QPlainTextEdit* box = new QPlainTextEdit(&window);
  vx::EventLog log{box, [] { return QTime(23, 59, 59, 999); }};
  vx::EventLogMenu::Seams seams;
  std::unique_ptr<vx::EventLogMenu> menu;
  QTemporaryDir dir;
  QString target, capture, reported;
  int toggles = 0;
};

TEST_F(EventLogMenuTest, TheLevelsEntriesFilterTheBox) {
  std::unique_ptr<QMenu> m(menu->BuildMenu({}));
  QAction* info = Entry(m.get(), QStringLiteral("Сообщения"));
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isChecked());
  // setChecked emits toggled but not triggered, so the filter has to react to toggled for this to
  // work.
  info->setChecked(false);
  EXPECT_EQ(box->toPlainText(), QStringLiteral("Нет ответа"));
  // A second menu is built from scratch, so its ticks can only come from the levels kept outside
  // the first one.
  std::unique_ptr<QMenu> again(menu->BuildMenu({}));
  EXPECT_FALSE(Entry(again.get(), QStringLiteral("Сообщения"))->isChecked());
  EXPECT_TRUE(Entry(again.get(), QStringLiteral("Ошибки"))->isChecked());
}

TEST_F(EventLogMenuTest, SavingWritesTheShownLinesOrSaysWhyNot) {
  target = dir.filePath("log.txt");
  std::unique_ptr<QMenu> m(menu->BuildMenu({}));
  Entry(m.get(), QStringLiteral("Сохранить журнал..."))->trigger();
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  // The fixture's fixed clock gives both lines the same time. It stands before a tab in the file,
  // though the box doesn't show it.
  EXPECT_EQ(QString::fromUtf8(file.readAll()),
            QStringLiteral("23:59:59.999\tNO_STR\n23:59:59.999\tНет ответа\n"));
  // The folder "none" doesn't exist, so the save fails. Only the start of the report is compared,
  // as the path and the reason follow it.
  target = dir.filePath("none/log.txt");
  Entry(m.get(), QStringLiteral("Сохранить журнал..."))->trigger();
  EXPECT_TRUE(reported.startsWith(QStringLiteral("Журнал не сохранен в "))) << reported.toStdString();
}

TEST_F(EventLogMenuTest, TheCaptureEntrySaysWhatItWillDo) {
  std::unique_ptr<QMenu> m(menu->BuildMenu({}));
  QAction* start = Entry(m.get(), QStringLiteral("Записывать обмен с адаптером в файл..."));
  ASSERT_NE(start, nullptr);
  start->trigger();
  EXPECT_EQ(toggles, 1);
  // The toggle seam only counts calls and starts nothing, so the running capture is set by hand.
  // The next menu then offers to stop it and names the file.
  capture = QStringLiteral("/tmp/site.vxcap");
  std::unique_ptr<QMenu> running(menu->BuildMenu({}));
  QAction* stop = Entry(running.get(), QStringLiteral("Остановить запись обмена (/tmp/site.vxcap)"));
  ASSERT_NE(stop, nullptr);
  stop->trigger();
  EXPECT_EQ(toggles, 2);
  // The read-only box's own entries are there for a selection.
  QStringList names;
  // The standard entries are looked up by object name because their visible text can change with
  // Qt's translation.
  for (QAction* a : running->actions()) names << a->objectName();
  EXPECT_TRUE(names.contains(QStringLiteral("edit-copy"))) << names.join(' ').toStdString();
  EXPECT_TRUE(names.contains(QStringLiteral("select-all")));
}

// Esc in the find bar closes it and gives the focus back to the log, even where the window has
// an Esc of its own (the firmware page's cancel key), which only hears the key once the bar is
// closed.
TEST_F(EventLogMenuTest, EscClosesTheFindBarBeforeTheWindowsOwnEsc) {
  int windowEsc = 0;
  // A shortcut with the default context works anywhere in its window, so it competes with the find
  // bar for the same key.
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
  QObject::connect(cancel, &QShortcut::activated, [&] { ++windowEsc; });
  window.show();
  window.activateWindow();
  QApplication::processEvents();
  // Focus and shortcuts depend on the window being active; without that the key checks below would
  // mean nothing.
  ASSERT_EQ(QApplication::activeWindow(), &window);
  menu->ShowFind();
  ASSERT_FALSE(menu->FindBar()->isHidden());
  ASSERT_EQ(QApplication::focusWidget(), menu->FindText());
  QTest::keyClick(menu->FindText(), Qt::Key_Escape);
  EXPECT_TRUE(menu->FindBar()->isHidden());
  EXPECT_EQ(windowEsc, 0);
  EXPECT_EQ(QApplication::focusWidget(), box);
  // The same key pressed in the box now reaches the window's shortcut, taking the count from 0 to
  // 1.
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_EQ(windowEsc, 1);
}

}  // namespace
