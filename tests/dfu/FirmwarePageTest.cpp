// The firmware page without a tag: choosing and loading image files and the built-in eraser.
#include <QFile>

#include "FormFixture.h"
#include "ImageFiles.h"
#include "dfu/DfuSession.h"

using namespace vxtest;

namespace {

struct FirmwarePageTest : FormTest {
  TMainForm* f = nullptr;
  void SetUp() override {
    FormTest::SetUp();
    f = &MakeForm({{"-startprog"}});
  }
  QString Write(const char* name, const QByteArray& bytes) {
    const QString path = QString::fromStdString(ProgramFile(name));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
};

const QString kDemoImage = QStringLiteral(VX_SOURCE_DIR "/firmware/ZARO-2.11-demo.bin");

TEST_F(FirmwarePageTest, TheFileDialogChoosesAndACancelChangesNothing) {
  dialogs.fileToOpen = kDemoImage;
  f->FirmwareView().PressBrowse();
  EXPECT_EQ(f->ui->ImageFileBox->currentText(), kDemoImage);
  EXPECT_EQ(f->ui->ImageFileBox->count(), 1);
  dialogs.fileToOpen.clear();  // cancelled
  f->FirmwareView().PressBrowse();
  EXPECT_EQ(f->ui->ImageFileBox->currentText(), kDemoImage);
  EXPECT_EQ(f->ui->ImageFileBox->count(), 1);
}

TEST_F(FirmwarePageTest, OneImageIsHeldAndABadFileLeavesNone) {
  f->ui->ImageFileBox->setEditText(kDemoImage);
  f->FirmwareView().PressReadFile();
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("ZARO-2.11"));
  EXPECT_EQ(f->Dfu().Image().size, 6144u);

  f->FirmwareView().PressLoadEraser();  // the eraser replaces it, and says it is the eraser
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("Стиратель: ZARO-2.0;"));
  EXPECT_EQ(f->ui->FileBuildDate->text(), QStringLiteral("21.03.2018 13:29:09"));
  EXPECT_EQ(f->Dfu().Image().packetCount, 272u);

  struct Case {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"empty.bin", QByteArray()},
      {"header-only.bin", QByteArray("\0\0\0\0\0\0\x01\0Z\x01\0D", 12)},
      {"past-the-end.bin", QByteArray("\0\0\0\0\0\0\xff\0ZARO", 12)},
      {"long-text.bin", QByteArray("\0\0\0\0\0\0\x32\0", 8) + QByteArray(50, 'Z') +
                            QByteArray("\x01\0D", 3) + QByteArray(64, '\x11')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f->FirmwareView().PressLoadEraser();
    f->ui->ImageFileBox->setEditText(Write(c.name, c.bytes));
    const size_t lines = LogLines().size();
    f->FirmwareView().PressReadFile();
    EXPECT_FALSE(f->Dfu().ImageLoaded());
    ASSERT_EQ(LogLines().size(), lines + 1);
    EXPECT_EQ(LogLines().back(), QStringLiteral("Прибор -------\tПрочитать файл не удалось"));
    // Nothing is loaded: nothing of the image before stays beside the path.
    EXPECT_EQ(f->ui->FileVersion->text(), QString());
    EXPECT_EQ(f->ui->FileBuildDate->text(), QString());
  }
}

// A file that cannot be read: one red line says which and why, and the page shows nothing of
// the image loaded before; an empty box says that no file is chosen.
TEST_F(FirmwarePageTest, AFileThatCannotBeReadIsNamedWithItsReason) {
  const QString locked = Write("locked.bin", QByteArray(64, '\x11'));
  QFile::setPermissions(locked, QFileDevice::WriteOwner);
  const bool asRoot = QFile(locked).open(QIODevice::ReadOnly);  // root reads it anyway
  struct Case {
    const char* what;
    QString path;
    QString line;
  };
  const QString dir = folder.path();
  std::vector<Case> cases = {
      {"missing", QStringLiteral("/nonexistent/image.bin"),
       QStringLiteral(
           "Не удалось прочитать файл прошивки \"/nonexistent/image.bin\": файл не найден")},
      {"a folder", dir,
       QStringLiteral("Не удалось прочитать файл прошивки \"%1\": это папка, а не файл").arg(dir)},
      {"no path", QString(), QStringLiteral("Не выбран файл прошивки")},
  };
  if (!asRoot)
    cases.push_back({"not readable", locked,
                     QStringLiteral("Не удалось прочитать файл прошивки \"%1\": нет прав на "
                                    "чтение файла")
                         .arg(locked)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f->ui->ImageFileBox->setEditText(kDemoImage);
    f->FirmwareView().PressReadFile();
    ASSERT_EQ(f->ui->FileVersion->text(), QStringLiteral("ZARO-2.11"));
    f->ui->ImageFileBox->setEditText(c.path);
    const size_t lines = LogLines().size();
    f->FirmwareView().PressReadFile();
    EXPECT_FALSE(f->Dfu().ImageLoaded());
    const std::vector<QString> all = LogLines();
    EXPECT_EQ(std::vector<QString>(all.begin() + static_cast<long>(lines), all.end()),
              std::vector<QString>{QStringLiteral("Прибор -------\t") + c.line});
    EXPECT_EQ(LogColor(lines), QColor(255, 0, 0));
    EXPECT_EQ(f->ui->FileVersion->text(), QString());
    EXPECT_EQ(f->ui->FileBuildDate->text(), QString());
  }
}

// The bootloader takes only whole 4-byte words and would refuse any other size at Start DFU,
// after an old bootloader's eraser pass: such a file is refused when it is read, with one line
// that says why and what to do, and leaves nothing loaded.
TEST_F(FirmwarePageTest, AnImageThatIsNotWholeWordsIsRefusedWhenRead) {
  f->ui->ImageFileBox->setEditText(kDemoImage);
  f->FirmwareView().PressReadFile();
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  for (size_t size : {5441u, 5442u, 5443u}) {
    SCOPED_TRACE(size);
    const auto file =
        dfutest::ImageFile("ZARO-2.12", "01.02.2024 10:00:00", dfutest::Pattern(size));
    f->ui->ImageFileBox->setEditText(
        Write("odd.bin", QByteArray(reinterpret_cast<const char*>(file.data()),
                                    static_cast<qsizetype>(file.size()))));
    const size_t lines = LogLines().size();
    f->FirmwareView().PressReadFile();
    EXPECT_FALSE(f->Dfu().ImageLoaded());
    ASSERT_EQ(LogLines().size(), lines + 1);
    EXPECT_EQ(LogLines().back(),
              QStringLiteral("Прибор -------\tОбраз прошивки %1 байт: загрузчик метки принимает "
                             "только образы из целых 4-байтных слов (размер, кратный 4). Файл не "
                             "загружен, метка не тронута. Выберите другой файл прошивки")
                  .arg(size));
    EXPECT_EQ(f->ui->FileVersion->text(), QString());
  }
  // A word more is taken.
  const auto whole = dfutest::ImageFile("ZARO-2.12", "01.02.2024 10:00:00", dfutest::Pattern(5444));
  f->ui->ImageFileBox->setEditText(
      Write("whole.bin", QByteArray(reinterpret_cast<const char*>(whole.data()),
                                    static_cast<qsizetype>(whole.size()))));
  f->FirmwareView().PressReadFile();
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  EXPECT_EQ(f->Dfu().Image().size, 5444u);
  EXPECT_EQ(f->ui->FileVersion->text(), QStringLiteral("ZARO-2.12"));
}

// A file cut short in copying (its header's length is the file's before the cut) is loaded as
// it is, with one red line that says so.
TEST_F(FirmwarePageTest, AFileShorterThanItsHeaderSaysIsLoadedWithAWarning) {
  auto file = dfutest::ImageFile("ZARO-2.12", "01.02.2024 10:00:00", dfutest::Pattern(5444));
  file.erase(file.end() - 44, file.end());
  f->ui->ImageFileBox->setEditText(
      Write("cut.bin", QByteArray(reinterpret_cast<const char*>(file.data()),
                                  static_cast<qsizetype>(file.size()))));
  const size_t lines = LogLines().size();
  f->FirmwareView().PressReadFile();
  ASSERT_TRUE(f->Dfu().ImageLoaded());
  EXPECT_EQ(f->Dfu().Image().size, 5400u);
  ASSERT_EQ(LogLines().size(), lines + 1);
  EXPECT_EQ(LogLines().back(),
            QStringLiteral("Прибор -------\tДлина файла прошивки %1 байт, а в его заголовке "
                           "указано %2: файл мог быть обрезан или испорчен при копировании. Образ "
                           "загружен как есть")
                .arg(file.size())
                .arg(file.size() + 44));
}

}  // namespace
