// A main window on a virtual clock, with scripted dialogs, a chosen user name, a private
// program folder and driver libraries made of entry-point tables.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "FormWidgets.h"
#include "app/Clock.h"
#include "app/MainForm.h"
#include "ui_MainForm.h"
#include "usb/LibraryLoader.h"

namespace vxtest {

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

  std::vector<DialogCall> calls;
  std::deque<vx::DialogResult> answers;
  QString fileToOpen;
};

class FixedUserNames : public vx::UserNames {
 public:
  bool DisplayName(QString& name) override {
    if (displayName.isEmpty()) return false;
    name = displayName;
    return true;
  }
  QString displayName = QStringLiteral("Оператор 1");
};

// Entry points that stand in for a driver library when only its loading matters.
inline void UnusedEntryPoint() {}

inline const char* const kFtdiEntryPoints[] = {
    "FT_Close",     "FT_ResetDevice",          "FT_Read",
    "FT_Write",     "FT_SetTimeouts",          "FT_GetStatus",
    "FT_CreateDeviceInfoList", "FT_GetDeviceInfoList", "FT_OpenEx"};
inline const char* const kVendorEntryPoints[] = {
    "VX_GetListDevices", "VX_OpenDevice", "VX_CloseDevice", "VX_ReadNotTimeOut",
    "VX_Write",          "VX_Purge",      "VX_SetTimeouts"};

struct FormOptions {
  QStringList args;
  bool ftdiLibrary = true;
  bool vendorLibrary = false;
};

// A form that records what reaches the tag-answer decoder.
class RecordingForm : public TMainForm {
 public:
  using TMainForm::TMainForm;
  void HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile) override {
    answers.push_back({std::string(reinterpret_cast<const char*>(data), count), fromFile});
    TMainForm::HandleTagAnswer(data, count, fromFile);
  }
  struct Answer {
    std::string bytes;
    bool fromFile;
  };
  std::vector<Answer> answers;
};

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder.isValid()); }

  RecordingForm& MakeForm(const FormOptions& options = {}) {
    loader = std::make_shared<vx::TableLibraryLoader>();
    if (options.ftdiLibrary)
      for (const char* name : kFtdiEntryPoints)
        loader->AddFunction("libftd2xx.so", name, &UnusedEntryPoint);
    if (options.vendorLibrary)
      for (const char* name : kVendorEntryPoints)
        loader->AddFunction("libpbusb.so", name, &UnusedEntryPoint);
    FormSeams seams;
    seams.clock = &clock;
    seams.dialogs = &dialogs;
    seams.userNames = &users;
    seams.programFolder = folder.path().toStdString() + "/";
    seams.libraryLoader = loader;
    seams.inlineWorkers = true;
    seams.watchDevices = false;
    form = std::make_unique<RecordingForm>(options.args, seams);
    clock.SetIdleHook([this] { form->PumpWorkers(); });
    return *form;
  }

  std::string ProgramFile(const char* name) const {
    return QDir(folder.path()).filePath(QString::fromUtf8(name)).toStdString();
  }

  // Lines of the event log, in order.
  std::vector<QString> LogLines() const {
    std::vector<QString> lines;
    const QTextDocument* doc = form->ui->reLog->document();
    if (doc->isEmpty()) return lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines.push_back(b.text());
    return lines;
  }
  // Colour of the first character of log line i.
  QColor LogColor(size_t i) const {
    QTextBlock b = form->ui->reLog->document()->findBlockByNumber(static_cast<int>(i));
    QTextCursor c(b);
    c.movePosition(QTextCursor::NextCharacter);
    return c.charFormat().foreground().color();
  }

  vx::VirtualClock clock;
  ScriptedDialogs dialogs;
  FixedUserNames users;
  QTemporaryDir folder;
  std::shared_ptr<vx::TableLibraryLoader> loader;
  std::unique_ptr<RecordingForm> form;
};

}  // namespace vxtest
