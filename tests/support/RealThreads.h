// A main window with the program's own worker threads and timers over the virtual adapter's
// driver libraries, on real time: for the thread tests and the benchmarks (no test framework).
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <functional>
#include <memory>
#include <optional>

#include "app/MainForm.h"
#include "sim/Radio.h"
#include "sim/VirtualBus.h"
#include "ui_MainForm.h"
#include "usb/LibraryLoader.h"

namespace vxtest {

class FixedUserNames : public vx::UserNames {
 public:
  FixedUserNames() = default;
  explicit FixedUserNames(QString name) : displayName(std::move(name)) {}
  bool DisplayName(QString& name) override {
    if (displayName.isEmpty()) return false;
    name = displayName;
    return true;
  }
  QString displayName = QStringLiteral("Оператор 1");
};

// An adapter with its Bluetooth module's radio on `bus`, behind the driver `backend`.
inline std::shared_ptr<vxsim::VirtualAdapter> AddRadioAdapter(vxsim::VirtualBus& bus,
                                                              vxsim::Backend backend,
                                                              const std::string& serial = "1001") {
  vxsim::UsbPort port;
  port.backend = backend;
  port.serial = serial;
  auto adapter = bus.AddAdapter(port);
  vxsim::InstallRadio(*adapter);
  return adapter;
}

// Seams of a window on real threads: the current virtual bus's libraries (both back-ends, or
// only `backend`), no device watching, and `folder` as the program's and the working folder.
inline FormSeams RealThreadSeams(const QString& folder, vx::UserNames* users,
                                 vx::Dialogs* dialogs = nullptr,
                                 std::optional<vxsim::Backend> backend = std::nullopt) {
  auto libraries = std::make_shared<vx::TableLibraryLoader>();
  vxsim::VirtualBus::InstallInto(*libraries, backend);
  FormSeams seams;
  seams.userNames = users;
  seams.dialogs = dialogs;
  seams.programFolder = folder.toStdString() + "/";
  seams.libraryLoader = libraries;
  seams.watchDevices = false;
  seams.workingFolder = folder;
  return seams;
}

// Runs the event loop until `pred` holds; false once `ms` of real time have passed.
inline bool WaitReal(const std::function<bool()>& pred, int ms, int sliceMs = 5) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, sliceMs);
  }
  return true;
}

// How many lines of the window's event log end with `text`.
inline size_t LoggedCount(const TMainForm& form, const QString& text) {
  size_t n = 0;
  const QTextDocument* doc = form.ui->EventLogBox->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) n += b.text().endsWith(text);
  return n;
}

}  // namespace vxtest
