// One firmware update with the program's real threads and timers against the virtual adapter,
// from the running tag to its new version; built under ThreadSanitizer too. It takes the real
// time the update's own pauses take (about half a minute).
#include <gtest/gtest.h>

#include <QApplication>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <chrono>

#include "app/MainForm.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"
#include "sim/VirtualBus.h"
#include "ui_MainForm.h"
#include "usb/LibraryLoader.h"

namespace {

class TestUser : public vx::UserNames {
  bool DisplayName(QString& name) override {
    name = "test";
    return true;
  }
};

// Runs the event loop until pred() holds or `ms` of real time passed.
bool WaitFor(const std::function<bool()>& pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

bool Logged(TMainForm& form, const QString& text) {
  const QTextDocument* doc = form.ui->reLog->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
    if (b.text().endsWith(text)) return true;
  return false;
}

TEST(UpdateThreadTest, OnePassWithTheRealWorkerThreads) {
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  vxsim::UsbPort port;
  port.serial = "1001";
  auto adapter = bus.AddAdapter(port);
  vxsim::InstallRadio(*adapter);
  vxsim::DadiTagConfig firmware;
  firmware.number = 21;
  firmware.firmware = "ZARO-2.09";
  firmware.loader = "NRFLDR-2.01";
  firmware.foundAfterMs = 300;
  firmware.connectDelayMs = 200;
  vxsim::BootloaderConfig loader;
  loader.eraseMs = 300;
  loader.rebootMs = 300;
  loader.foundAfterMs = 300;
  loader.connectDelayMs = 200;
  vxsim::TagDevice tag(firmware, loader);
  tag.AddTo(*adapter);

  auto libraries = std::make_shared<vx::TableLibraryLoader>();
  vxsim::VirtualBus::InstallInto(*libraries);
  QTemporaryDir folder;
  TestUser user;
  FormSeams seams;
  seams.userNames = &user;
  seams.programFolder = folder.path().toStdString() + "/";
  seams.libraryLoader = libraries;
  seams.watchDevices = false;
  seams.workingFolder = folder.path();
  TMainForm form({"-startprog"}, seams);
  form.show();
  form.ui->ComboBox1->setEditText(QStringLiteral(VX_SOURCE_DIR "/firmware/ZARO-2.10-demo.bin"));

  ASSERT_TRUE(WaitFor([&] { return form.SelectedAdapter != nullptr; }, 5000));
  form.btnOpenClick(form.ui->btnOpen);
  ASSERT_TRUE(WaitFor([&] { return form.ui->lbLabels->count() > 0; }, 15000));
  form.ui->lbLabels->setCurrentRow(0);
  form.btnConnectClick(form.ui->btnConnect);
  ASSERT_TRUE(WaitFor([&] { return form.ui->btnStartBoot->isEnabled(); }, 10000));

  form.btnStartBootClick(form.ui->btnStartBoot);
  ASSERT_TRUE(WaitFor([&] { return Logged(form, QStringLiteral("Прошивка выполнена успешно!")); }, 90000));
  ASSERT_TRUE(WaitFor([&] { return form.RunMode == RunModeConfig && !form.DfuWorkTimer.Enabled(); },
                      10000));
  EXPECT_TRUE(Logged(form, QStringLiteral("Передача образа прошивки завершена")));
  EXPECT_FALSE(Logged(form, QStringLiteral("Нет ответа")));
  ASSERT_TRUE(WaitFor([&] { return form.ActiveReadThread == nullptr; }, 10000));
  EXPECT_EQ(tag.Firmware(), "ZARO-2.10");
}

}  // namespace
