// The firmware page ("Обновление прошивки"): the firmware file and what it holds, the buttons of
// the update and of the erased tag's recovery with the captions of the job that runs, the
// progress of the DFU session, Esc to end what runs, and the hidden step buttons of the session.
#pragma once

#include <QObject>
#include <cstdint>

#include "FormViews.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace Ui {
class MainForm;
}

namespace vx::dfu {
struct FirmwareImage;
}

namespace vx::app {

class FirmwareView : public QObject {
 public:
  static inline const QString kUpdateIdle =
      QStringLiteral("Запустить загрузчик в BLE метке и приступить к прошивке");
  static inline const QString kRecoveryIdle = QStringLiteral("Зашить стертую метку");
  // The caption of the button whose job runs.
  static inline const QString kLeaveBootloader = QStringLiteral("Отключиться от загрузчика");

  FirmwareView(ViewContext& context, const Ui::MainForm& ui);

  // The update's button: starts an update of the connected tag with the file in the box, or ends
  // the one that runs; the recovery's button likewise for an erased tag in its bootloader.
  void PressUpdate();
  void PressRecovery();
  // The file named in the box read; another picked with the file dialog; the built-in eraser.
  void PressReadFile();
  void PressBrowse();
  void PressLoadEraser();

  // What the update job reports: the image loaded (the eraser says it is the eraser, not the
  // file named in the box), none loaded, the job begun or ended, its progress.
  void ShowImage(const dfu::FirmwareImage& image, bool eraser);
  void ClearImage();
  void ShowJob();
  // The two buttons say which bootloader job runs (the session's Job()).
  void ShowBootloaderJob();
  // The progress bar, speed and stage, from the session's numbers.
  void ShowProgress();

  // The update's, the recovery's and the file's buttons as the engine's state allows them.
  void Draw(const jobs::EngineState& state);

 private:
  void BuildProgressView(const Ui::MainForm& ui);
  void ConnectStepButtons(const Ui::MainForm& ui);

  ViewContext& context_;
  QComboBox* const file_;
  QPushButton* const readFile_;
  QLabel* const fileVersion_;
  QLabel* const fileDate_;
  QPushButton* const update_;
  QPushButton* const recovery_;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressText_ = nullptr;
  uint32_t transferStartTick_ = 0;  // when the current image transfer began
};

}  // namespace vx::app
