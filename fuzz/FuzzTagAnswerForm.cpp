// Fuzz target: the window's decoder of tag answers and its drop handler for settings files.
// Input: one byte of options (bit 0: drop the rest as a file; bit 1: production check mode;
// bit 2: put the right checksum where the frame's length field says, so that the fuzzer gets
// past validation), two bytes of tag firmware number, then the answer or file bytes.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/MainForm.h"
#include "base/Clock.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"
#include "usb/LibraryLoader.h"

namespace {

class SilentDialogs : public vx::Dialogs {
 public:
  vx::DialogResult MessageBox(QWidget*, const QString&, const QString&, vx::DialogIcon,
                              vx::DialogButtons) override {
    return vx::DialogResult::No;
  }
  QString OpenFileName(QWidget*) override { return {}; }
  QString SaveFileName(QWidget*, const QString&, const QString&) override { return {}; }
};

class NoUser : public vx::UserNames {
 public:
  bool DisplayName(QString&) override { return false; }
};

struct World {
  World() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = std::make_unique<QApplication>(argc, argv);
    for (int mode = 0; mode < 2; ++mode) {
      FormSeams seams;
      seams.clock = &clock;
      seams.dialogs = &dialogs;
      seams.userNames = &users;
      seams.programFolder = folder.path().toStdString() + "/";
      seams.libraryLoader = std::make_shared<vx::TableLibraryLoader>();
      seams.inlineWorkers = true;
      seams.watchDevices = false;
      seams.workingFolder = folder.path();
      seams.localTime = [] { return QDateTime(QDate(2026, 12, 14), QTime(8, 5, 9)); };
      forms[mode] = std::make_unique<TMainForm>(
          mode ? QStringList{"-startcheck"} : QStringList{}, seams);
    }
  }
  int argc = 1;
  char name[8] = "fuzz";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> app;
  vx::VirtualClock clock;
  SilentDialogs dialogs;
  NoUser users;
  QTemporaryDir folder;
  std::unique_ptr<TMainForm> forms[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 3 || size > 3 + 300) return 0;
  TMainForm& form = *world.forms[(data[0] >> 1) & 1];
  form.Versions().firmware = static_cast<uint16_t>(data[1] | (data[2] << 8));
  std::vector<uint8_t> bytes(data + 3, data + size);
  const size_t length = bytes.size();
  if ((data[0] & 4) && length >= 2) {
    const size_t field = bytes[0] | (bytes[1] << 8);
    if (field < length) bytes[field] = vx::tag::FrameChecksum(bytes.data(), field);
  }
  const uint8_t* body = bytes.data();
  if (data[0] & 1) {
    const QString path = QDir(world.folder.path()).filePath(QStringLiteral("dropped.atc"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
    file.write(reinterpret_cast<const char*>(body), static_cast<qint64>(length));
    file.close();
    form.OpenDroppedFiles({path});
  } else if (length <= 255) {
    // The decoder gets exactly the bytes received, in a buffer of their own size.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length ? length : 1]);
    std::copy(body, body + length, copy.get());
    form.HandleTagAnswer(copy.get(), static_cast<uint8_t>(length), false);
  }
  form.ui->EventLogBox->clear();  // keeps every run as cheap as the first
  return 0;
}
