// The window, the virtual adapter and a virtual tag whose running firmware and bootloader are
// one device, for the firmware update's end-to-end tests on the virtual clock.
#pragma once

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QTest>
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>

#include "ImageFiles.h"
#include "SimFixture.h"
#include "UpdateTag.h"
#include "dfu/DfuSession.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"

namespace vxtest {

inline const QString kStartIdle =
    QStringLiteral("Запустить загрузчик в BLE метке и приступить к прошивке");
inline const QString kLeave = QStringLiteral("Отключиться от загрузчика");
inline const QString kRecoveryIdle = QStringLiteral("Зашить стертую метку");
// What the tag is left with when an update ends after the bootloader took the image size.
inline const QString kLeftErased = QStringLiteral(
    "Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите \"Зашить "
    "стертую метку\" с исправным файлом прошивки, чтобы вернуть ее к работе");

struct UpdateEndToEndTest : SimFormTest {
  std::shared_ptr<vxsim::VirtualAdapter> adapter;
  std::optional<vxsim::TagDevice> tag;
  RecordingForm* f = nullptr;

  // A session open in the firmware page's mode with tag DADI21 heard.
  void Start(const std::string& loader, bool erased = false,
             std::function<void(vxsim::BootloaderConfig&)> tune = {},
             vxsim::Backend backend = vxsim::Backend::Vendor) {
    adapter = AddAdapter("1001", {}, backend);
    vxsim::InstallRadio(*adapter);
    PlaceUpdateTag(tag, *adapter, loader, erased, tune);
    f = &StartForm({"-startprog"});
    f->ui->ImageFileBox->setEditText(kUpdateFirmwareFile);
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
  }
  // Connects the listed tag; the read chain ends with its bootloader version.
  void Connect() {
    ASSERT_GE(f->ui->TagList->count(), 1);
    const size_t before = Count(QStringLiteral("Версия загрузчика считана"));
    f->ui->TagList->setCurrentRow(0);
    f->LinkView().PressConnectButton();
    ASSERT_TRUE(
        RunUntil([&] { return Count(QStringLiteral("Версия загрузчика считана")) > before; }));
  }
  bool RunUntil(const std::function<bool()>& done, uint64_t maxMs = 60000) {
    return SimFormTest::RunUntil(done, maxMs, 5);
  }
  std::vector<int> Percents(const char* format) const {
    std::vector<int> out;
    for (const QString& line : LogLines()) {
      int percent = 0;
      const QString text = line.section(QLatin1Char('\t'), 1);
      if (std::sscanf(text.toUtf8().constData(), format, &percent) == 1 &&
          text.endsWith(QLatin1Char('%')))
        out.push_back(percent);
    }
    return out;
  }
  bool Idle() const {
    return f->ui->UpdateBtn->text() == kStartIdle && f->RunMode() == RunModeConfig &&
           !f->Update().WorkTimer().Enabled();
  }
  vxsim::TagFace Face() const { return tag->Face(static_cast<uint32_t>(clock.Now())); }
  // The erased tag flashed with the firmware file through "Зашить стертую метку", in a session
  // opened afresh.
  void Recover() {
    f->LinkView().PressSessionButton(By::User);
    Run(10000);
    FlashErasedTag();
  }
  // "Зашить стертую метку" in the open session, until the tag runs the firmware file again.
  void FlashErasedTag() {
    ASSERT_TRUE(f->ui->RecoverErasedBtn->isEnabled());
    f->FirmwareView().PressRecovery();
    ASSERT_TRUE(RunUntil([&] { return Count(QStringLiteral("Прошивка выполнена успешно!")) == 1; },
                         120000));
    ASSERT_TRUE(RunUntil([&] { return !tag->Erased(); }, 10000));
    EXPECT_EQ(tag->Firmware(), "ZARO-2.10");
  }
};

// One pass through either back-end: through FTDI every answer comes in 62-byte packets after
// the chip's latency timer.

}  // namespace vxtest
