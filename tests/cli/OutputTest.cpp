// What the tool prints where: results on standard output, progress on standard error, and on a
// terminal the progress line clipped to its width, so that a redraw never wraps.
#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>
#include <QTextStream>

#include "cli/FlashJob.h"
#include "cli/Output.h"

using vx::cli::Output;

namespace {

struct Streams {
  QString out, err;
  QTextStream outStream{&out}, errStream{&err};
};

// Every piece of a terminal's line between two carriage returns or line ends.
QStringList Drawn(const QString& text) {
  return text.split(QRegularExpression(QStringLiteral("[\r\n]")));
}

TEST(OutputTest, ProgressOnStandardErrorClippedToTheTerminal) {
  for (int columns : {20, 60, 200}) {
    SCOPED_TRACE(columns);
    Streams s;
    Output output(s.outStream, s.errStream, false, false, true, [&] { return columns; });
    const QString longer = QStringLiteral(
        "DADI12 transferring [#####.....] 50% 206/412 bytes "
        "400 B/s 1 s left");
    output.Progress(QStringLiteral("DADI12"), longer);
    output.Progress(QStringLiteral("DADI13"), QStringLiteral("DADI13 to the bootloader"));
    output.Progress(QStringLiteral("DADI12"), longer + QStringLiteral(" and more"));
    output.Line(QStringLiteral("DADI14: flashed ZARO-2.12"));
    output.EndProgress(QStringLiteral("DADI12"));
    output.Message(QStringLiteral("DADI13"), QStringLiteral("a message"));

    EXPECT_EQ(s.out, QStringLiteral("DADI14: flashed ZARO-2.12\n"));
    EXPECT_TRUE(s.err.contains(QStringLiteral("DADI12 transferring")));
    EXPECT_TRUE(s.err.contains(QStringLiteral("vxorial-cli: DADI13: a message\n")));
    // A message is a line of its own, which may wrap as any line does; the redrawn one must not.
    for (const QString& piece : Drawn(s.err)) {
      if (piece.startsWith(QStringLiteral("vxorial-cli: "))) continue;
      EXPECT_LT(piece.size(), columns) << piece.toStdString();
    }
    // A wide terminal shows both tags' progress whole.
    if (columns == 200) {
      EXPECT_TRUE(s.err.contains(longer + QStringLiteral(" | DADI13 to the bootloader")));
    }
  }
}

TEST(OutputTest, ProgressLinesOffATerminalGoToStandardError) {
  Streams s;
  Output output(s.outStream, s.errStream, false, false, false, [] { return 20; });
  output.ProgressLine(QStringLiteral("DADI21 transferring 100% 412/412 bytes"));
  output.Line(QStringLiteral("DADI21: flashed ZARO-2.12"));
  EXPECT_EQ(s.err, QStringLiteral("DADI21 transferring 100% 412/412 bytes\n"));
  EXPECT_EQ(s.out, QStringLiteral("DADI21: flashed ZARO-2.12\n"));
}

// A standard output that takes nothing more (a device that refuses writes, as a pipe whose
// reader went): the run hears of it once, and nothing more is written there.
TEST(OutputTest, AClosedStandardOutputIsToldOnce) {
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  QFile refusing(file.fileName());
  ASSERT_TRUE(refusing.open(QIODevice::ReadOnly));
  QTextStream out(&refusing);
  QString err;
  QTextStream errStream(&err);
  Output output(out, errStream, true, false);
  int told = 0;
  output.OnOutputClosed([&] { ++told; });
  EXPECT_FALSE(output.OutputClosed());
  output.Object({{"tag", "DADI42"}});
  EXPECT_TRUE(output.OutputClosed());
  output.Line(QStringLiteral("DADI42: flashed ZARO-2.12"));
  output.Object({{"tag", "DADI42"}});
  EXPECT_EQ(told, 1);
  // Standard error still takes it, as an object with --json.
  output.Message(QStringLiteral("what the tag is left with"));
  const QJsonObject said = QJsonDocument::fromJson(err.toUtf8()).object();
  EXPECT_EQ(said[QStringLiteral("type")].toString(), QStringLiteral("error"));
  EXPECT_EQ(said[QStringLiteral("message")].toString(), QStringLiteral("what the tag is left with"));
}

// The command that brings an erased tag back is pasted into a shell as it is printed.
TEST(OutputTest, TheRecoverCommandIsQuotedForAShell) {
  const struct {
    const char* image;
    const char* command;
  } cases[] = {
      {"firmware/ZARO-2.12.bin", "vxorial-cli --adapter 2001 recover firmware/ZARO-2.12.bin"},
      {"/tmp/new firmware/Z.bin", "vxorial-cli --adapter 2001 recover '/tmp/new firmware/Z.bin'"},
      {"it's.bin", "vxorial-cli --adapter 2001 recover 'it'\\''s.bin'"},
      {"$(reboot).bin", "vxorial-cli --adapter 2001 recover '$(reboot).bin'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vx::cli::RecoverCommand(2001, QString::fromUtf8(c.image)).toStdString(), c.command);
}

}  // namespace
