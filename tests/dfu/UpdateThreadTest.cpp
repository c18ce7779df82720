// One firmware update with the program's real threads and timers against the virtual adapter,
// from the running tag to its new version; built under ThreadSanitizer too. It takes the real
// time the update's own pauses and the radio's connection events take (about a minute).
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTemporaryDir>

#include "RealThreads.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"

using namespace vxtest;

namespace {

// The parameter picks the adapter backend, so each test body runs once for every backend listed in
// the instantiation at the end.
struct UpdateThreadTest : ::testing::TestWithParam<vxsim::Backend> {};

TEST_P(UpdateThreadTest, OnePassWithTheRealWorkerThreads) {
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = AddRadioAdapter(bus, GetParam());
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

  QTemporaryDir folder;
  FixedUserNames user;
  TMainForm form({"-startprog"}, RealThreadSeams(folder.path(), &user));
  form.show();
  form.ui->ImageFileBox->setEditText(QStringLiteral(VX_SOURCE_DIR "/firmware/ZARO-2.10-demo.bin"));

  ASSERT_TRUE(WaitReal([&] { return form.Adapters().Selected() != nullptr; }, 5000));
  form.LinkView().PressSessionButton(vx::app::By::User);
  ASSERT_TRUE(WaitReal([&] { return form.ui->TagList->count() > 0; }, 15000));
  form.ui->TagList->setCurrentRow(0);
  form.LinkView().PressConnectButton();
  ASSERT_TRUE(WaitReal([&] { return form.ui->UpdateBtn->isEnabled(); }, 10000));

  form.FirmwareView().PressUpdate();
  ASSERT_TRUE(WaitReal([&] { return LoggedCount(form, QStringLiteral("Прошивка выполнена успешно!")); }, 90000));
  ASSERT_TRUE(WaitReal(
      [&] { return form.RunMode() == RunModeConfig && !form.Update().WorkTimer().Enabled(); },
      10000));
  EXPECT_TRUE(LoggedCount(form, QStringLiteral("Передача образа прошивки завершена")));
  EXPECT_FALSE(LoggedCount(form, QStringLiteral("Нет ответа")));
  ASSERT_TRUE(WaitReal([&] { return form.Link().Worker() == nullptr; }, 10000));
  EXPECT_EQ(tag.Firmware(), "ZARO-2.10");
}

INSTANTIATE_TEST_SUITE_P(Backends, UpdateThreadTest,
                         ::testing::Values(vxsim::Backend::Vendor, vxsim::Backend::Ftdi),
                         [](const auto& info) {
                           // The text becomes the end of the test's name and must be unique per
                           // backend.
                           return info.param == vxsim::Backend::Ftdi ? "Ftdi" : "Vendor";
                         });

}  // namespace
