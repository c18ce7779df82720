// Settings archive files: what a confirmed write leaves under CONF/<tag>/, and settings files
// dropped on the window. The tag's answers are handed to the decoder as the dispatcher would.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocale>
#include <csignal>

#include "FormFixture.h"
#include "jobs/SettingsArchive.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"
#include "tag/TagSettings.h"

using namespace vxtest;
using namespace vx::tag;

namespace {

const QColor kRed(255, 0, 0);

std::vector<uint8_t> Frame(uint8_t code, const TagSettings& s) {
  const auto record = EncodeSettings(s);
  return AnswerFrameBytes(code, std::vector<uint8_t>(record.begin(), record.end()));
}

// A measuring tilt mode with both outputs, motion period, temperature and angle-while-moving.
TagSettings MeasuringRecord() {
  TagSettings s;
  s.period = 600;
  s.motionPeriod = 60;
  s.duration = 1;
  s.voltage = 305;
  s.tiltMode = 5;
  s.out1 = {1, 30, 10};
  s.out2 = {1, -5, -20};
  s.radioPower = 7;
  s.flags = FlagAngleOnlyWhileMoving | FlagMeasureTemperature;
  s.sensitivity = 4;
  return s;
}

// The position sensor on axis -Y, tolerance 45, trigger time 500 ms.
TagSettings PositionRecord() {
  TagSettings s;
  s.period = 3600;
  s.motionPeriod = 3600;
  s.duration = 2;
  s.voltage = 298;
  s.tiltMode = kPositionSensorMode;
  s.out1 = {4, 45, 500};
  s.radioPower = 9;
  s.flags = FlagMeasureTemperature;
  s.sensitivity = 6;
  return s;
}

// A settings frame without its last byte whose checksum happens to be 0: checked against a zero
// after the end it would pass.
std::vector<uint8_t> CutOffFrameThatWouldPass() {
  auto record = EncodeSettings(MeasuringRecord());
  for (int value = 0; value < 256; ++value) {
    record[30] = static_cast<uint8_t>(value);  // a reserved byte
    std::vector<uint8_t> frame =
        AnswerFrameBytes(CmdReadSettings, std::vector<uint8_t>(record.begin(), record.end()));
    if (frame.back() != 0) continue;
    frame.pop_back();
    return frame;
  }
  return {};
}

// Everything the form would write, as one comparable text.
std::string Describe(const SettingsForm& f) {
  std::ostringstream out;
  out << f.duration << '|' << f.period << '|' << f.motionPeriod << '|' << f.useMotionPeriod << '|'
      << f.tiltMode << '|' << f.out1Mode << '|' << f.out1Upper << '|' << f.out1Lower << '|'
      << f.out2Mode << '|' << f.out2Upper << '|' << f.out2Lower << '|' << f.axis << '|'
      << f.tolerance << '|' << f.triggerTime << '|' << f.radioPower << '|' << f.sensitivity << '|'
      << f.angleMode << '|' << f.measureTemperature;
  return out.str();
}

struct ArchiveTest : FormTest {
  RecordingForm* f = nullptr;
  QDateTime now{QDate(2026, 12, 14), QTime(8, 5, 9)};

  void SetUp() override {
    FormTest::SetUp();
    // Archive names carry the date in the locale's short format: dd.MM.yyyy here.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    localTime = [this] { return now; };
    f = &MakeForm();
    f->Link().NameTag("DADI42");
    f->Versions().firmware = 208;
    f->SettingsView().ShowTiltModes();
  }
  void TearDown() override { QLocale::setDefault(QLocale::system()); }
  void Hand(const std::vector<uint8_t>& bytes, bool fromFile = false) {
    f->HandleTagAnswer(bytes.data(), static_cast<uint8_t>(bytes.size()), fromFile);
  }
  // The tag's record read into the form, then the tag's echo to a write of the same form.
  void ReadThenWrite(const TagSettings& s, const std::vector<uint8_t>& trailing = {}) {
    Hand(Frame(CmdReadSettings, s));
    std::vector<uint8_t> echo = Frame(CmdWriteSettings, s);
    echo.insert(echo.end(), trailing.begin(), trailing.end());
    Hand(echo);
  }
  QString Conf() const { return QDir(folder.path()).filePath(QStringLiteral("CONF")); }
  // Everything in a folder, sub-folders and hidden files included.
  static QStringList Entries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                QDir::NoDotAndDotDot);
  }
  static QByteArray Contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  static std::vector<uint8_t> Bytes(const QByteArray& a) { return {a.begin(), a.end()}; }
  QString LastLine() const { return LogLines().empty() ? QString() : LogLines().back(); }
};

TEST_F(ArchiveTest, AConfirmedWriteIsKeptAsASettingsAnswerWithItsTrailingBytes) {
  const TagSettings s = MeasuringRecord();
  const std::vector<uint8_t> trailing = {0xAA, 0x00, 0x55};
  ReadThenWrite(s, trailing);
  EXPECT_EQ(LastLine(), QStringLiteral("Прибор      42\tНастройки записаны в устройство"));

  const QString name = QStringLiteral("DADI42-14.12.2026-080509.atc");
  EXPECT_EQ(Entries(Conf()), QStringList{"DADI42"});
  // Nothing else in the tag's folder: no temporary file left over.
  ASSERT_EQ(Entries(Conf() + "/DADI42"), QStringList{name});
  const std::vector<uint8_t> file = Bytes(Contents(Conf() + "/DADI42/" + name));

  std::vector<uint8_t> expected = Frame(CmdWriteSettings, s);
  const size_t length = expected.size() - 1;  // 67
  expected[7] = CmdReadSettings;
  expected[length] = FrameChecksum(expected.data(), length);
  expected.insert(expected.end(), trailing.begin(), trailing.end());
  EXPECT_EQ(file, expected);
  const TagAnswer back = DecodeAnswer(file.data(), static_cast<uint8_t>(file.size()));
  EXPECT_EQ(back.kind, AnswerKind::Settings);
  EXPECT_EQ(back.settings, s);
}

TEST_F(ArchiveTest, WritesWithinOneSecondShareOneFileTheLastOneWins) {
  now.setTime(QTime(8, 5, 9, 100));
  ReadThenWrite(MeasuringRecord());
  TagSettings second = MeasuringRecord();
  second.period = 900;
  now.setTime(QTime(8, 5, 9, 900));
  ReadThenWrite(second);
  const QString first = QStringLiteral("DADI42-14.12.2026-080509.atc");
  ASSERT_EQ(Entries(Conf() + "/DADI42"), QStringList{first});
  const std::vector<uint8_t> file = Bytes(Contents(Conf() + "/DADI42/" + first));
  EXPECT_EQ(DecodeAnswer(file.data(), static_cast<uint8_t>(file.size())).settings.period, 900);

  now.setTime(QTime(8, 5, 10));
  ReadThenWrite(MeasuringRecord());
  EXPECT_EQ(Entries(Conf() + "/DADI42"), (QStringList{first, "DADI42-14.12.2026-080510.atc"}));
}

// A write cut short (a full disk; here the process may write at most 64 bytes into a file, and
// the archive holds 68) leaves the archive of the same second as it was and no part of the new
// one beside it.
TEST_F(ArchiveTest, AWriteCutShortLeavesTheEarlierArchiveWhole) {
  now.setTime(QTime(8, 5, 9, 100));
  ReadThenWrite(MeasuringRecord());
  const QString name = QStringLiteral("DADI42-14.12.2026-080509.atc");
  const QByteArray before = Contents(Conf() + "/DADI42/" + name);
  ASSERT_GT(before.size(), 64);

  TagSettings second = MeasuringRecord();
  second.period = 900;
  now.setTime(QTime(8, 5, 9, 900));
  Hand(Frame(CmdReadSettings, second));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 64;
  const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);  // a failed write, not a killed process
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Hand(Frame(CmdWriteSettings, second));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);

  EXPECT_EQ(Entries(Conf() + "/DADI42"), QStringList{name});
  EXPECT_EQ(Contents(Conf() + "/DADI42/" + name), before);
}

TEST_F(ArchiveTest, NothingIsKeptWithoutAConfirmedWriteOrAPlaceForIt) {
  {
    SCOPED_TRACE("the tag holds other settings than the form");
    Hand(Frame(CmdReadSettings, MeasuringRecord()));
    TagSettings other = MeasuringRecord();
    other.out1.upper = 31;
    Hand(Frame(CmdWriteSettings, other));
    EXPECT_EQ(LastLine(), QStringLiteral("Прибор      42\tНастройки НЕ записаны в устройство"));
    EXPECT_FALSE(QFileInfo::exists(Conf()));
  }
  {
    SCOPED_TRACE("the checksum byte was not received");
    std::vector<uint8_t> echo = Frame(CmdWriteSettings, MeasuringRecord());
    const std::span<const uint8_t> frame(echo);
    EXPECT_FALSE(
        vx::jobs::KeepSettingsAnswer(Conf(), "DADI42", now, frame.first(frame.size() - 1)));
    EXPECT_FALSE(QFileInfo::exists(Conf()));
    EXPECT_TRUE(vx::jobs::KeepSettingsAnswer(Conf(), "DADI42", now, frame));  // the edge
    EXPECT_EQ(Entries(Conf() + "/DADI42").size(), 1);
    ASSERT_TRUE(QDir(Conf()).removeRecursively());
  }
  {
    SCOPED_TRACE("CONF cannot be a folder");
    QFile blocker(Conf());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const size_t lines = LogLines().size();
    ReadThenWrite(MeasuringRecord());
    EXPECT_EQ(LogLines().size(), lines + 2);  // read and written, not a word about the archive
    EXPECT_EQ(LastLine(), QStringLiteral("Прибор      42\tНастройки записаны в устройство"));
    EXPECT_TRUE(QFileInfo(Conf()).isFile());
  }
}

TEST_F(ArchiveTest, ArchiveNamesNeverPointIntoSubFolders) {
  struct NameCase {
    const char* tag;
    const char* date;
    int h, m, s;
    const char* file;
  } names[] = {
      {"DADI123", "14.12.2026", 8, 5, 9, "DADI123-14.12.2026-080509.atc"},
      {"DADI123", "12/14/26", 23, 59, 0, "DADI123-12.14.26-235900.atc"},
      {"DA/DI\\7", "2026\\12\\14", 0, 0, 0, "DA.DI.7-2026.12.14-000000.atc"},
      {"a/../b", "1\\2", 0, 0, 0, "a....b-1.2-000000.atc"},
  };
  for (const NameCase& c : names)
    EXPECT_EQ(ArchiveFileName(c.tag, c.date, c.h, c.m, c.s), c.file) << c.date;
  const std::pair<const char*, const char*> folders[] = {
      {"DADI7", "DADI7"}, {"DA/DI7", "DA.DI7"}, {"../x", "...x"},
      {"..", "_"},        {"/", "_"},           {"", "_"}};
  for (const auto& [tag, folder] : folders) EXPECT_EQ(ArchiveFolderName(tag), folder) << tag;

  // The window puts the two together under CONF/, with a date format of month/day/year.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  f->Link().NameTag("DA/DI7");
  ReadThenWrite(MeasuringRecord());
  EXPECT_EQ(Entries(Conf()), QStringList{"DA.DI7"});
  EXPECT_EQ(Entries(Conf() + "/DA.DI7"), QStringList{"DA.DI7-12.14.26-080509.atc"});
}

TEST_F(ArchiveTest, AnArchiveDroppedOnAFreshWindowRefillsTheForm) {
  for (const TagSettings& s : {MeasuringRecord(), PositionRecord()}) {
    SCOPED_TRACE(static_cast<int>(s.tiltMode));
    ASSERT_TRUE(QDir(Conf()).removeRecursively());
    TearDown();
    SetUp();
    ReadThenWrite(s);
    const std::string written = Describe(f->SettingsView().ReadForm());
    const QStringList files = Entries(Conf() + "/DADI42");
    ASSERT_EQ(files.size(), 1);
    const QString path = Conf() + "/DADI42/" + files[0];

    form.reset();
    f = &MakeForm();  // no tag, no firmware number
    f->ui->VoltagePanel->setCaption(QStringLiteral("3.05 В"));
    const size_t lines = LogLines().size();
    f->OpenDroppedFiles({path});
    EXPECT_EQ(Describe(f->SettingsView().ReadForm()), written);
    EXPECT_EQ(f->ui->VoltagePanel->caption(), QString());
    ASSERT_EQ(LogLines().size(), lines + 1);
    EXPECT_EQ(LastLine(), "Прибор -------\tСчитан файл настроек " + files[0]);
    ASSERT_EQ(f->answers.size(), 1u);
    EXPECT_TRUE(f->answers[0].fromFile);
    EXPECT_EQ(QByteArray::fromStdString(f->answers[0].bytes), Contents(path));
  }
}

TEST_F(ArchiveTest, ABadDropIsRefusedWithOneRedLineAndTheFormUntouched) {
  const std::vector<uint8_t> good = Frame(CmdReadSettings, MeasuringRecord());
  auto padded = [&](size_t size) {
    std::vector<uint8_t> bytes = good;
    bytes.resize(size, 0);
    return bytes;
  };
  std::vector<uint8_t> badChecksum = good;
  badChecksum.back() ^= 0x01;
  const std::vector<uint8_t> version =
      AnswerFrameBytes(CmdReadVersion, {'Z', 'A', 'R', 'O', '-', '2', '.', '0', '8', 0});
  const std::vector<uint8_t> shortRecord =
      AnswerFrameBytes(CmdReadSettings, std::vector<uint8_t>(10, 0));
  struct Case {
    const char* file;
    std::vector<uint8_t> bytes;
    const char* line;
  } cases[] = {
      {"empty.atc", {}, "Файл настроек empty.atc пуст"},
      {"long.atc", padded(256), "Файл long.atc слишком велик для файла настроек"},
      {"huge.atc", padded(1 << 20), "Файл huge.atc слишком велик для файла настроек"},
      {"crc.atc", badChecksum, "Файл настроек crc.atc повреждён: неверная контрольная сумма"},
      {"version.atc", version, "Файл version.atc не является файлом настроек"},
      {"echo.atc", Frame(CmdWriteSettings, MeasuringRecord()),
       "Файл echo.atc не является файлом настроек"},
      {"short.atc", shortRecord, "Файл short.atc не является файлом настроек"},
      {"cut.atc", CutOffFrameThatWouldPass(), "Файл настроек cut.atc обрезан"},
  };
  ASSERT_EQ(cases[7].bytes.size(), 67u);
  Hand(Frame(CmdReadSettings, PositionRecord()));  // the form shows a tag's settings
  const std::string shown = Describe(f->SettingsView().ReadForm());
  const QString voltage = f->ui->VoltagePanel->caption();
  ASSERT_FALSE(voltage.isEmpty());
  const size_t handed = f->answers.size();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const QString path = QDir(folder.path()).filePath(QString::fromUtf8(c.file));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<qint64>(c.bytes.size()));
    file.close();
    const size_t lines = LogLines().size();
    f->OpenDroppedFiles({path});
    ASSERT_EQ(LogLines().size(), lines + 1);
    EXPECT_EQ(LastLine(), "Прибор      42\t" + QString::fromUtf8(c.line));
    EXPECT_EQ(LogColor(lines), kRed);
    EXPECT_EQ(Describe(f->SettingsView().ReadForm()), shown);
    EXPECT_EQ(f->ui->VoltagePanel->caption(), voltage);
    EXPECT_EQ(f->answers.size(), handed);  // the decoder never saw the file
  }

  // What is not a readable regular file is passed over without a word: a missing file, a
  // folder, a named pipe (whose reader would wait for a writer and then for more bytes; this
  // one has enough waiting that a read could not block). The good file after them and a bad
  // one still counts, trailing zeros up to 255 bytes included.
  const QString pipePath = QDir(folder.path()).filePath(QStringLiteral("pipe.atc"));
  ASSERT_EQ(mkfifo(QFile::encodeName(pipePath).constData(), 0600), 0);
  const int pipe = open(QFile::encodeName(pipePath).constData(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  const std::vector<uint8_t> waiting(32768, 0);
  ASSERT_EQ(write(pipe, waiting.data(), waiting.size()), 32768);
  const QString goodPath = QDir(folder.path()).filePath(QStringLiteral("good.atc"));
  QFile file(goodPath);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  const std::vector<uint8_t> full = padded(255);
  file.write(reinterpret_cast<const char*>(full.data()), static_cast<qint64>(full.size()));
  file.close();
  const size_t lines = LogLines().size();
  f->OpenDroppedFiles({QDir(folder.path()).filePath(QStringLiteral("missing.atc")), folder.path(),
                  pipePath, QDir(folder.path()).filePath(QStringLiteral("crc.atc")), goodPath});
  close(pipe);
  ASSERT_EQ(LogLines().size(), lines + 2);
  EXPECT_EQ(LogLines()[lines],
            QStringLiteral(
                "Прибор      42\tФайл настроек crc.atc повреждён: неверная контрольная сумма"));
  EXPECT_EQ(LastLine(), QStringLiteral("Прибор      42\tСчитан файл настроек good.atc"));
  EXPECT_EQ(f->ui->PeriodEdit->text(), QStringLiteral("600"));
  EXPECT_EQ(f->ui->TiltModeBox->currentIndex(), 5);
  ASSERT_EQ(f->answers.size(), handed + 1);
  EXPECT_TRUE(f->answers.back().fromFile);
}

}  // namespace
