// A capture from the window: --capture FILE begins it before the first discovery pass, the log's
// menu stops it and starts another in a file the user picks, and each says so in the log.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "SimFixture.h"
#include "usb/Capture.h"
#include "usb/Drivers.h"

using namespace vxtest;

namespace {

// A file that can't be opened comes back as no lines, the same as an empty one, so the tests check
// the size before they index the result.
std::vector<vx::CaptureLine> CaptureIn(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray content = file.readAll();
  // The length is passed along, so a zero byte among the captured bytes would not end the view
  // early.
  return vx::ReadCapture(std::string_view(content.constData(), size_t(content.size())));
}

struct CaptureMenuTest : SimFormTest {
  QTemporaryDir dir;
  // filePath only joins the name to the temporary folder and creates nothing, so
  // "no/such/folder/x.vxcap" stays a path that can't be opened for writing.
  QString Path(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

TEST_F(CaptureMenuTest, TheArgumentCapturesFromTheFirstListingOn) {
  AddAdapter("1001");
  RecordingForm& f = StartForm({"-startprog", "--capture", Path("site.vxcap")});
  EXPECT_EQ(Count(QStringLiteral("Обмен с адаптером записывается в ") + Path("site.vxcap")), 1u);
  EXPECT_TRUE(f.ui->PageTabs->isTabVisible(f.ui->PageTabs->indexOf(f.ui->FirmwarePage)))
      << "the run mode is still the first argument's";
  const auto lines = CaptureIn(Path("site.vxcap"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].kind, vx::CaptureLine::Kind::Header);
  EXPECT_EQ(lines[0].program, "vxorial");
  ASSERT_EQ(lines[1].kind, vx::CaptureLine::Kind::Record);
  EXPECT_EQ(lines[1].record.call, vx::CaptureCall::List) << "nothing was asked before the capture";
  bool versionAsked = false;
  // The place of the version request among the records isn't fixed, so the whole capture is
  // searched. The kind is tested first, and the bytes must match in full, the closing "$"
  // included.
  for (const auto& line : lines)
    versionAsked |= line.kind == vx::CaptureLine::Kind::Record &&
                    line.record.call == vx::CaptureCall::Write &&
                    std::string(line.record.bytes.begin(), line.record.bytes.end()) ==
                        "FL_READ_VERSION$";
  EXPECT_TRUE(versionAsked);
}

TEST_F(CaptureMenuTest, TheMenuStopsACaptureAndStartsAnotherWhereTheUserSays) {
  AddAdapter("1001");
  RecordingForm& f = StartForm({"--capture", Path("first.vxcap")});
  // ToggleCapture acts on the current state: if the argument had not begun a capture, the call
  // below would start one instead of stopping it.
  ASSERT_TRUE(f.Drivers().Capture().Active());
  f.ToggleCapture();
  EXPECT_FALSE(f.Drivers().Capture().Active());
  EXPECT_EQ(Count(QStringLiteral("Запись обмена с адаптером в ") + Path("first.vxcap") +
                  QStringLiteral(" закончена")),
            1u);
  // Counted after the stop, so anything the stop itself still wrote is included. The session
  // opened next gives the adapter work that a running capture would have added.
  const size_t kept = CaptureIn(Path("first.vxcap")).size();
  f.LinkView().PressSessionButton(vx::app::By::User);
  Run(3000);
  EXPECT_EQ(CaptureIn(Path("first.vxcap")).size(), kept) << "nothing after the stop";

  dialogs.fileToSave = QString();  // the user cancels: nothing starts
  f.ToggleCapture();
  EXPECT_FALSE(f.Drivers().Capture().Active());
  dialogs.fileToSave = Path("second.vxcap");
  f.ToggleCapture();
  EXPECT_TRUE(f.Drivers().Capture().Active());
  // The session opened earlier is still running, so these three seconds bring traffic without
  // another press.
  Run(3000);
  const auto lines = CaptureIn(Path("second.vxcap"));
  // With two lines or more, front and back are different lines: the header and at least one record
  // after it.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().kind, vx::CaptureLine::Kind::Header);
  EXPECT_EQ(lines.back().kind, vx::CaptureLine::Kind::Record) << "the session's radio steps";
}

TEST_F(CaptureMenuTest, AFileThatCannotBeWrittenOrIsMissingIsSaidInRed) {
  const QColor red(255, 0, 0);
  // The end of this line is the system's own wording for a path that doesn't exist, so the
  // expectation depends on the platform's text.
  const QString missingFolder = QStringLiteral("Запись обмена с адаптером в ") +
                                Path("no/such/folder/x.vxcap") +
                                QStringLiteral(" не начата: No such file or directory");
  const QString noFile =
      QStringLiteral("После --capture не указан файл: обмен с адаптером не записывается");
  const std::pair<QStringList, QString> cases[] = {
      {{"--capture", Path("no/such/folder/x.vxcap")}, missingFolder},
      {{"--capture"}, noFile},
  };
  AddAdapter("1001");
  for (const auto& [args, said] : cases) {
    SCOPED_TRACE(args.join(' ').toStdString());
    // The window of the case before goes first; the adapter added above the loop serves both
    // cases.
    form.reset();
    RecordingForm& f = StartForm(args);
    EXPECT_FALSE(f.Drivers().Capture().Active());
    const std::vector<QString> lines = LogLines();
    // Positions are collected rather than a count because LogColor needs the line's index.
    // endsWith lets a line carry something before the message.
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].endsWith(said)) at.push_back(i);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(LogColor(at[0]), red);
  }
}

}  // namespace
