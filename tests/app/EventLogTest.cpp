#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <string>

#include "app/EventLog.h"

namespace {

struct EventLogTest : ::testing::Test {
  QPlainTextEdit box;
  QTime now{14, 3, 27, 512};
  vx::EventLog log{&box, [this] { return now; }};

  QString Line(int i) const { return box.document()->findBlockByNumber(i).text(); }
  QColor Color(int i) const {
    QTextCursor c(box.document()->findBlockByNumber(i));
    c.movePosition(QTextCursor::EndOfBlock);  // the format of the last character
    return c.charFormat().foreground().color();
  }
};

TEST_F(EventLogTest, PrefixCarriesTheTagNumberOrDashes) {
  EXPECT_EQ(vx::LogPrefix(0), "Прибор -------\t");
  EXPECT_EQ(vx::LogPrefix(123), "Прибор     123\t");
  EXPECT_EQ(vx::LogPrefix(-5), "Прибор      -5\t");
  EXPECT_EQ(vx::LogPrefix(123456789), "Прибор 123456789\t");  // widens, never cut
}

TEST_F(EventLogTest, LinesAreAppendedInTheColourOfTheirLevel) {
  log.LogMessage(1, 0, "Нет ответа");
  log.LogMessage(2, 123, "NO_STR %d", 4);
  log.AppendLogLine(QStringLiteral("Устройств не найдено"), 0);
  log.AppendLogLine(QStringLiteral("five"), 5);
  log.LogLine(0, 0, QStringLiteral("Адаптер RI Darez - USB подключен"));
  ASSERT_EQ(box.document()->blockCount(), 5);
  EXPECT_EQ(Line(0), QStringLiteral("Прибор -------\tНет ответа"));
  EXPECT_EQ(Line(1), QStringLiteral("Прибор     123\tNO_STR 4"));
  EXPECT_EQ(Line(2), QStringLiteral("Устройств не найдено"));
  EXPECT_EQ(Line(4), QStringLiteral("Прибор -------\tАдаптер RI Darez - USB подключен"));
  EXPECT_EQ(Color(0), QColor(255, 0, 0));
  EXPECT_EQ(Color(1), QColor(0, 128, 0));
  EXPECT_EQ(Color(2), QColor(0, 0, 0));
  EXPECT_EQ(Color(3), QColor(0, 0, 0));
}

TEST_F(EventLogTest, AMessageIsCutAtItsFormatLengthPlus2048) {
  const std::string longText(5000, 'x');
  log.LogMessage(0, 0, "%s", longText.c_str());
  EXPECT_EQ(Line(0).size(), QString::fromUtf8(vx::LogPrefix(0)).size() + 2 + 2048);
}

TEST_F(EventLogTest, TheUsersSelectionStaysWhereItWas) {
  log.AppendLogLine(QStringLiteral("first line"), 0);
  QTextCursor sel(box.document());
  sel.setPosition(2);
  sel.setPosition(7, QTextCursor::KeepAnchor);
  box.setTextCursor(sel);
  log.AppendLogLine(QStringLiteral("second line"), 1);
  EXPECT_EQ(box.textCursor().selectionStart(), 2);
  EXPECT_EQ(box.textCursor().selectionEnd(), 7);
  EXPECT_EQ(box.textCursor().selectedText(), QStringLiteral("rst l"));
  EXPECT_EQ(Color(0), QColor(0, 0, 0));
  EXPECT_EQ(Color(1), QColor(255, 0, 0));
}

// A box that showed its end shows the new last line whole, however many lines it wraps into,
// once it has been drawn; one the user scrolled up in (by hand or by a find) stays where it is,
// and follows again once scrolled back to the end.
TEST_F(EventLogTest, TheBoxFollowsNewLinesOnlyFromItsEnd) {
  box.resize(300, 80);
  box.show();
  QScrollBar* bar = box.verticalScrollBar();
  const QString wrapped = QStringLiteral(
      "Прибор -------\tПрочитан файл прошивки с неполным "
      "образом: его длина не кратна четырем байтам, "
      "выберите другой файл");
  const auto lastLineShown = [&] {
    QCoreApplication::processEvents();  // drawn, so the wrapped line is laid out
    QTextCursor end(box.document());
    end.movePosition(QTextCursor::End);
    return bar->value() == bar->maximum() &&
           box.cursorRect(end).bottom() <= box.viewport()->height();
  };
  for (int i = 0; i < 6; ++i) {
    log.AppendLogLine(QStringLiteral("line %1").arg(i), 0);
    log.AppendLogLine(wrapped, 1);
    ASSERT_TRUE(lastLineShown()) << i;
  }
  ASSERT_GT(box.document()->lastBlock().layout()->lineCount(), 2);

  bar->setValue(2);
  log.AppendLogLine(wrapped, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), 2) << "left where the user reads";
  ASSERT_TRUE(log.Find(QStringLiteral("line 0"), false));
  const int found = bar->value();
  ASSERT_LT(found, bar->maximum());
  log.AppendLogLine(QStringLiteral("after the find"), 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->value(), found);

  bar->setValue(bar->maximum());
  log.AppendLogLine(wrapped, 1);
  EXPECT_TRUE(lastLineShown());
  // A find that lands at the end keeps the box following.
  ASSERT_TRUE(log.Find(QStringLiteral("выберите другой файл"), true));
  log.AppendLogLine(wrapped, 0);
  EXPECT_TRUE(lastLineShown());
}

// VX_EVENT_LOG: each line as the window shows it, appended to the file at once (a script that
// waits for a line reads it while the program runs), after what the file held before.
TEST_F(EventLogTest, AMirrorFileGetsEveryLineAtOnce) {
  QTemporaryDir dir;
  const std::string path = (dir.path() + "/events.log").toStdString();
  const auto read = [&path] {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string("<missing>");
  };
  {
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("earlier\n");
  }
  log.AppendLogLine(QStringLiteral("before the mirror"), 0);
  ASSERT_TRUE(log.MirrorTo(path));
  log.LogMessage(1, 42, "Нет ответа");
  EXPECT_EQ(read(), "earlier\nПрибор      42\tНет ответа\n");
  log.AppendLogLine(QStringLiteral("Используем прибор  1001"), 2);
  EXPECT_EQ(read(), "earlier\nПрибор      42\tНет ответа\nИспользуем прибор  1001\n");
  EXPECT_EQ(box.document()->blockCount(), 3);
  EXPECT_FALSE(log.MirrorTo(dir.path().toStdString() + "/no/such/folder/events.log"));
  log.AppendLogLine(QStringLiteral("still shown"), 0);
  EXPECT_EQ(Line(3), QStringLiteral("still shown"));
}

}  // namespace

// Every line is kept: the box shows the levels chosen, in their colours and their order.
TEST_F(EventLogTest, ChosenLevelsAreShownAndEveryLineIsKept) {
  log.AppendLogLine(QStringLiteral("info 1"), vx::LogInfo);
  log.AppendLogLine(QStringLiteral("error 1"), vx::LogError);
  log.AppendLogLine(QStringLiteral("ok 1"), vx::LogSuccess);
  log.ShowLevels(vx::EventLog::LevelBit(vx::LogError));
  log.AppendLogLine(QStringLiteral("info 2"), vx::LogInfo);
  log.AppendLogLine(QStringLiteral("error 2"), vx::LogError);
  ASSERT_EQ(box.document()->blockCount(), 2);
  EXPECT_EQ(Line(0), "error 1");
  EXPECT_EQ(Line(1), "error 2");
  EXPECT_EQ(Color(1), QColor(255, 0, 0));
  log.ShowLevels(vx::EventLog::kAllLevels);
  ASSERT_EQ(box.document()->blockCount(), 5);
  const char* order[] = {"info 1", "error 1", "ok 1", "info 2", "error 2"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Line(i), order[i]) << i;
  EXPECT_EQ(Color(2), QColor(0, 128, 0));
  EXPECT_EQ(log.Lines().size(), 5u);
}

// A saved line begins with the time of day it came; the box shows none.
TEST_F(EventLogTest, WhatIsShownSavesAsTextOrAsAPageWithItsColours) {
  QTemporaryDir dir;
  log.AppendLogLine(QStringLiteral("Прибор -------\tНет <ответа>"), vx::LogError);
  now = QTime(9, 0, 1, 5);
  log.AppendLogLine(QStringLiteral("Метка подключена"), vx::LogSuccess);
  EXPECT_EQ(box.toPlainText(), QStringLiteral("Прибор -------\tНет <ответа>\nМетка подключена"));
  log.AppendLogLine(QStringLiteral("NO_STR"), vx::LogInfo);
  log.ShowLevels(vx::EventLog::LevelBit(vx::LogError) | vx::EventLog::LevelBit(vx::LogSuccess));
  QString why;
  ASSERT_TRUE(log.SaveShown(dir.filePath("log.txt"), false, &why)) << why.toStdString();
  QFile text(dir.filePath("log.txt"));
  ASSERT_TRUE(text.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(text.readAll()),
            QStringLiteral("14:03:27.512\tПрибор -------\tНет <ответа>\n"
                           "09:00:01.005\tМетка подключена\n"));
  ASSERT_TRUE(log.SaveShown(dir.filePath("log.html"), true, &why));
  QFile page(dir.filePath("log.html"));
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  const QString html = QString::fromUtf8(page.readAll());
  EXPECT_TRUE(
      html.contains(QStringLiteral("14:03:27.512\t<span style=\"color:#ff0000\">Прибор "
                                   "-------\tНет &lt;ответа&gt;</span>")))
      << html.toStdString();
  EXPECT_TRUE(html.contains(
      QStringLiteral("09:00:01.005\t<span style=\"color:#008000\">Метка подключена")));
  EXPECT_FALSE(html.contains(QStringLiteral("NO_STR")));
  EXPECT_FALSE(log.SaveShown(dir.filePath("no/such/folder/log.txt"), false, &why));
  EXPECT_FALSE(why.isEmpty());
}

TEST_F(EventLogTest, FindSelectsTheNextPlaceAndWrapsRound) {
  for (const char* line : {"BLE_STR_GET", "Нет ответа", "BLE_STR_GET", "Метка подключена"})
    log.AppendLogLine(QString::fromUtf8(line), 0);
  ASSERT_TRUE(log.Find(QStringLiteral("BLE_STR"), false));
  EXPECT_EQ(box.textCursor().blockNumber(), 0);
  ASSERT_TRUE(log.Find(QStringLiteral("BLE_STR"), false));
  EXPECT_EQ(box.textCursor().blockNumber(), 2);
  ASSERT_TRUE(log.Find(QStringLiteral("BLE_STR"), false)) << "round the end";
  EXPECT_EQ(box.textCursor().blockNumber(), 0);
  ASSERT_TRUE(log.Find(QStringLiteral("BLE_STR"), true)) << "backwards round the start";
  EXPECT_EQ(box.textCursor().blockNumber(), 2);
  EXPECT_EQ(box.textCursor().selectedText(), QStringLiteral("BLE_STR"));
  EXPECT_FALSE(log.Find(QStringLiteral("DFU"), false));
  EXPECT_EQ(box.textCursor().blockNumber(), 2) << "nothing found: the cursor stays";
}
