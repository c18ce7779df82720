// A main window on a virtual clock, with scripted dialogs, a chosen user name, a private
// program folder and driver libraries made of entry-point tables.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FormWidgets.h"
#include "RealThreads.h"
#include "app/MainForm.h"
#include "base/Clock.h"
#include "check/HttpClient.h"
#include "ui_MainForm.h"
#include "usb/DriverApi.h"
#include "usb/LibraryLoader.h"

// Readable Unicode strings in test failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace vxtest {

using vx::app::By;

struct DialogCall {
  QString caption;
  QString text;
  vx::DialogIcon icon;
  vx::DialogButtons buttons;
};

class ScriptedDialogs : public vx::Dialogs {
 public:
  vx::DialogResult MessageBox(QWidget*, const QString& caption, const QString& text,
                              vx::DialogIcon icon, vx::DialogButtons buttons) override {
    calls.push_back({caption, text, icon, buttons});
    if (answers.empty()) return buttons == vx::DialogButtons::YesNo ? vx::DialogResult::No
                                                                    : vx::DialogResult::Ok;
    const vx::DialogResult r = answers.front();
    answers.pop_front();
    return r;
  }
  QString OpenFileName(QWidget*) override { return fileToOpen; }
  QString SaveFileName(QWidget*, const QString& title, const QString&) override {
    saveTitles.push_back(title);
    return fileToSave;
  }

  std::vector<DialogCall> calls;
  std::deque<vx::DialogResult> answers;
  QString fileToOpen;
  QString fileToSave;
  std::vector<QString> saveTitles;
};

// Driver libraries with no adapter plugged in, for tests where only loading matters.
namespace nodevice {
using namespace vx;
inline FT_STATUS Handle(FT_HANDLE) { return 1; }
inline FT_STATUS Io(FT_HANDLE, void*, DWORD, DWORD*) { return 1; }
inline FT_STATUS Timeouts(FT_HANDLE, uint32_t, uint32_t) { return 1; }
inline FT_STATUS Status(FT_HANDLE, DWORD*, DWORD*, DWORD*) { return 1; }
inline FT_STATUS Count(DWORD* n) {
  *n = 0;
  return 0;
}
inline FT_STATUS Nodes(FT_DEVICE_LIST_INFO_NODE*, DWORD* n) {
  *n = 0;
  return 0;
}
inline FT_STATUS OpenEx(void*, DWORD, FT_HANDLE*) { return 1; }
inline uint32_t List(uint16_t, void*, uint32_t* n) {
  *n = 0;
  return 0;
}
inline uint32_t Open(uint16_t, const char*, uint32_t*) { return 1; }
inline uint32_t Close(uint32_t*) { return 0; }
inline uint32_t Read(uint32_t, uint8_t*, uint32_t, uint32_t* n) {
  *n = 0;
  return 1;
}
inline uint32_t Write(uint32_t, const uint8_t*, uint32_t, uint32_t*) { return 1; }
inline uint32_t Purge(uint32_t, uint32_t) { return 0; }
inline uint32_t SetTimeouts(uint32_t, uint32_t, uint32_t) { return 0; }
}  // namespace nodevice

inline void AddNoDeviceFtdi(vx::TableLibraryLoader& loader) {
  using namespace vx;
  using namespace nodevice;
  const char* lib = "libftd2xx.so";
  loader.AddFunction(lib, "FT_Close", static_cast<FT_Close_t>(&Handle));
  loader.AddFunction(lib, "FT_ResetDevice", static_cast<FT_ResetDevice_t>(&Handle));
  loader.AddFunction(lib, "FT_Read", static_cast<FT_Read_t>(&Io));
  loader.AddFunction(lib, "FT_Write", static_cast<FT_Write_t>(&Io));
  loader.AddFunction(lib, "FT_SetTimeouts", static_cast<FT_SetTimeouts_t>(&Timeouts));
  loader.AddFunction(lib, "FT_GetStatus", static_cast<FT_GetStatus_t>(&Status));
  loader.AddFunction(lib, "FT_CreateDeviceInfoList", static_cast<FT_CreateDeviceInfoList_t>(&Count));
  loader.AddFunction(lib, "FT_GetDeviceInfoList", static_cast<FT_GetDeviceInfoList_t>(&Nodes));
  loader.AddFunction(lib, "FT_OpenEx", static_cast<FT_OpenEx_t>(&OpenEx));
}

inline void AddNoDeviceVendor(vx::TableLibraryLoader& loader) {
  using namespace vx;
  using namespace nodevice;
  const char* lib = "libpbusb.so";
  loader.AddFunction(lib, "VX_GetListDevices", static_cast<VX_GetListDevices_t>(&List));
  loader.AddFunction(lib, "VX_OpenDevice", static_cast<VX_OpenDevice_t>(&Open));
  loader.AddFunction(lib, "VX_CloseDevice", static_cast<VX_CloseDevice_t>(&Close));
  loader.AddFunction(lib, "VX_ReadNotTimeOut", static_cast<VX_ReadNotTimeOut_t>(&Read));
  loader.AddFunction(lib, "VX_Write", static_cast<VX_Write_t>(&Write));
  loader.AddFunction(lib, "VX_Purge", static_cast<VX_Purge_t>(&Purge));
  loader.AddFunction(lib, "VX_SetTimeouts", static_cast<VX_SetTimeouts_t>(&SetTimeouts));
}

struct FormOptions {
  FormOptions() = default;
  FormOptions(QStringList a, bool ftdi = true, bool vendor = false)
      : args(std::move(a)), ftdiLibrary(ftdi), vendorLibrary(vendor) {}
  QStringList args;
  bool ftdiLibrary = true;
  bool vendorLibrary = false;
  // Driver libraries to load instead of the two above.
  std::shared_ptr<vx::TableLibraryLoader> loader;
  // The program's folder; the test's temporary folder when empty.
  std::string programFolder;
};

// A form that records what reaches the tag-answer decoder and the DFU notification handler.
class RecordingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  // A frame from the tag, as the link hands it to the engine.
  void TagAnswerRead(const uint8_t* data, uint8_t count) override {
    answers.push_back({std::string(reinterpret_cast<const char*>(data), count), false});
  }
  // A frame handed to the window by a test, or a settings file's.
  void HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile) override {
    answers.push_back({std::string(reinterpret_cast<const char*>(data), count), fromFile});
    TMainForm::HandleTagAnswer(data, count, fromFile);
  }
  // After the engine's update job has taken it.
  void DfuNotificationRead(const uint8_t* data, uint8_t count) override {
    notifications.emplace_back(reinterpret_cast<const char*>(data), count);
  }
  struct Answer {
    std::string bytes;
    bool fromFile;
  };
  std::vector<Answer> answers;
  std::vector<std::string> notifications;
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.isValid()); }

  RecordingForm& MakeForm(const FormOptions& options = {}) {
    loader = options.loader;
    if (!loader) {
      loader = std::make_shared<vx::TableLibraryLoader>();
      if (options.ftdiLibrary) AddNoDeviceFtdi(*loader);
      if (options.vendorLibrary) AddNoDeviceVendor(*loader);
    }
    FormSeams seams;
    seams.clock = &clock;
    seams.dialogs = &dialogs;
    seams.userNames = &users;
    seams.programFolder =
        options.programFolder.empty() ? folder.path().toStdString() + "/" : options.programFolder;
    seams.libraryLoader = loader;
    seams.inlineWorkers = true;
    seams.watchDevices = false;
    seams.localTime = localTime;
    seams.http = http;
    seams.workingFolder = folder.path();  // archive files never land in the test's directory
    form = std::make_unique<RecordingForm>(options.args, seams);
    clock.SetIdleHook([this] { form->Link().Pump(); });
    return *form;
  }

  // The buttons as the next turn of the event loop draws them from the engine's state, for a
  // look right after a press, before any timer or worker has moved on.
  void DrawNow() { form->DrawState(form->Engine().State()); }

  std::string ProgramFile(const char* name) const {
    return QDir(folder.path()).filePath(QString::fromUtf8(name)).toStdString();
  }

  // Lines of the event log, in order.
  std::vector<QString> LogLines() const {
    std::vector<QString> lines;
    const QTextDocument* doc = form->ui->EventLogBox->document();
    if (doc->isEmpty()) return lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines.push_back(b.text());
    return lines;
  }
  // Colour of the first character of log line i.
  QColor LogColor(size_t i) const {
    QTextBlock b = form->ui->EventLogBox->document()->findBlockByNumber(static_cast<int>(i));
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat().foreground().color();
  }

  vx::VirtualClock clock;
  ScriptedDialogs dialogs;
  FixedUserNames users;
  QTemporaryDir folder;
  // The form's local date and time (archive file names); the system's when empty.
  std::function<QDateTime()> localTime;
  // The production server's HTTP client the form uses; libcurl when null.
  vx::check::HttpClient* http = nullptr;
  std::shared_ptr<vx::TableLibraryLoader> loader;
  std::unique_ptr<RecordingForm> form;
};

}  // namespace vxtest
