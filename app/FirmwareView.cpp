#include "FirmwareView.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <functional>
#include <utility>

#include "Text.h"
#include "dfu/DfuSession.h"
#include "jobs/Engine.h"
#include "jobs/FirmwareUpdateJob.h"
#include "ui_MainForm.h"

namespace vx::app {

using dfu::BootloaderJob;

FirmwareView::FirmwareView(ViewContext& context, const Ui::MainForm& ui)
    : context_(context),
      file_(ui.ImageFileBox),
      readFile_(ui.ReadImageBtn),
      fileVersion_(ui.FileVersion),
      fileDate_(ui.FileBuildDate),
      update_(ui.UpdateBtn),
      recovery_(ui.RecoverErasedBtn) {
  BuildProgressView(ui);
  connect(update_, &QPushButton::clicked, this, [this] { PressUpdate(); });
  connect(recovery_, &QPushButton::clicked, this, [this] { PressRecovery(); });
  connect(readFile_, &QPushButton::clicked, this, [this] { PressReadFile(); });
  connect(ui.BrowseImageBtn, &QPushButton::clicked, this, [this] { PressBrowse(); });
  // Esc is the cancel key: it presses the running button of an update or a recovery, but only
  // to end what runs. While idle the same buttons start one, which a stray Esc must never do.
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), &context_.window);
  connect(cancel, &QShortcut::activated, this, [this] {
    const jobs::Allows allows = context_.engine.State().allows;
    if (allows.endUpdate)
      PressUpdate();
    else if (allows.endRecovery)
      PressRecovery();
  });
  ConnectStepButtons(ui);
}

// The design's hidden buttons, one for each step of the DFU session and of the update job: never
// on show, they take a session through its steps by hand.
void FirmwareView::ConnectStepButtons(const Ui::MainForm& ui) {
  jobs::Engine& engine = context_.engine;
  const std::pair<QPushButton*, std::function<void()>> steps[] = {
      {ui.StartDfuBtn, [&engine] { engine.Dfu().StartDfu(); }},
      {ui.InitStartBtn, [&engine] { engine.Dfu().InitStart(); }},
      {ui.ImageSizeBtn, [&engine] { engine.Dfu().SendImageSize(); }},
      {ui.InitPacketBtn, [&engine] { engine.Dfu().SendInitPacket(); }},
      {ui.InitEndBtn, [&engine] { engine.Dfu().InitEnd(); }},
      {ui.ReceiptRequestBtn, [&engine] { engine.Dfu().RequestReceipts(); }},
      {ui.ReceiveImageBtn, [&engine] { engine.Dfu().ReceiveImage(); }},
      {ui.RestartDeviceBtn, [&engine] { engine.Dfu().ResetDevice(); }},
      {ui.StartTransferBtn, [&engine] { engine.Dfu().StartTransfer(); }},
      {ui.NextPacketBtn, [&engine] { engine.Dfu().SendNextPacket(); }},
      {ui.ValidateImageBtn, [&engine] { engine.Dfu().ValidateImage(); }},
      {ui.ActivateImageBtn, [&engine] { engine.Dfu().ActivateImage(); }},
      {ui.ConnectToDfuBtn, [&engine] { engine.Update().ConnectToBootloader(); }},
      {ui.LoadEraserBtn, [this] { PressLoadEraser(); }},
  };
  for (const auto& [button, step] : steps) connect(button, &QPushButton::clicked, this, step);
}

void FirmwareView::PressUpdate() {
  context_.engine.ToggleUpdate(file_->currentText());
}

void FirmwareView::PressRecovery() {
  context_.engine.ToggleRecovery(file_->currentText());
}

void FirmwareView::PressReadFile() {
  context_.engine.LoadFirmwareFile(file_->currentText());
}

void FirmwareView::PressBrowse() {
  const QString path = context_.dialogs.OpenFileName(&context_.window);
  if (path.isEmpty()) return;
  file_->addItem(path);
  file_->setCurrentIndex(file_->count() - 1);
}

void FirmwareView::PressLoadEraser() {
  context_.engine.LoadEraser();
}

void FirmwareView::ShowImage(const dfu::FirmwareImage& image, bool eraser) {
  const QString version = FromCp1251(image.version);
  fileVersion_->setText(eraser ? QStringLiteral("Стиратель: %1").arg(version) : version);
  fileDate_->setText(FromCp1251(image.buildDate));
  ShowProgress();
}

void FirmwareView::ClearImage() {
  fileVersion_->clear();
  fileDate_->clear();
  ShowProgress();
}

void FirmwareView::ShowJob() {
  ShowBootloaderJob();
  ShowProgress();
}

void FirmwareView::ShowBootloaderJob() {
  const BootloaderJob job = context_.engine.CurrentBootloaderJob();
  update_->setText(job == BootloaderJob::Update ? kLeaveBootloader : kUpdateIdle);
  recovery_->setText(job == BootloaderJob::Recovery ? kLeaveBootloader : kRecoveryIdle);
}

void FirmwareView::Draw(const jobs::EngineState& state) {
  update_->setEnabled(state.allows.startUpdate || state.allows.endUpdate);
  recovery_->setEnabled(state.allows.startRecovery || state.allows.endRecovery);
  readFile_->setEnabled(state.allows.readFirmwareFile);
}

void FirmwareView::BuildProgressView(const Ui::MainForm& ui) {
  // Below the design's controls, so none of them moves.
  auto* layout = qobject_cast<QGridLayout*>(ui.FirmwareFilePanel->layout());
  if (!layout) return;
  progressText_ = new QLabel(ui.FirmwareFilePanel);
  progressText_->setObjectName(QStringLiteral("DfuProgressText"));
  progressText_->setWordWrap(true);
  progressBar_ = new QProgressBar(ui.FirmwareFilePanel);
  progressBar_->setObjectName(QStringLiteral("DfuProgressBar"));
  progressBar_->setRange(0, 100);
  progressBar_->setFormat(QStringLiteral("%p %"));
  const int row = layout->rowCount();
  layout->addWidget(progressText_, row, 0, 1, layout->columnCount());
  layout->addWidget(progressBar_, row + 1, 0, 1, layout->columnCount());
  progressText_->hide();
  progressBar_->hide();
}

void FirmwareView::ShowProgress() {
  if (!progressBar_) return;
  using dfu::DfuStage;
  const dfu::DfuProgress p = context_.engine.UpdateProgress();
  // From the press on: the run mode follows a second after the bootloader request.
  const bool shown = context_.engine.BootloaderWorkRuns() ||
                     context_.engine.CurrentBootloaderJob() != BootloaderJob::None ||
                     p.stage == DfuStage::Finished;
  progressBar_->setVisible(shown);
  progressText_->setVisible(shown);
  if (!shown) return;

  const uint32_t now = context_.clock.TickCount();
  if (p.stage != DfuStage::Transferring || p.bytesSent == 0) transferStartTick_ = now;
  // Which image goes: on an old bootloader the eraser first, whatever file the box names.
  QString text;
  if (const dfu::FirmwareImage& image = context_.engine.UpdateImage(); image.loaded) {
    const QString version = FromCp1251(image.version);
    if (context_.engine.EraserLoaded())
      text = QStringLiteral("Образ: стиратель %1 (первый проход, файл прошивки пойдет вторым)")
                 .arg(version);
    else if (context_.engine.Dfu().ErasePass())
      text =
          QStringLiteral("Образ: файл прошивки %1 (пойдет вторым, после стирателя)").arg(version);
    else
      text = QStringLiteral("Образ: файл прошивки %1").arg(version);
    text += QLatin1Char('\n');
  }
  // While no image goes, what the update waits for, with its seconds left in the bar where
  // the wait has a known end.
  const jobs::UpdateWait wait = context_.engine.UpdateWaitsFor();
  if (wait.what != jobs::UpdateWaitFor::Nothing) {
    const QString waitText = FromUtf8(jobs::WaitText(wait));
    progressText_->setText(text + waitText);
    // The wait in words is the line above; the bar, as narrow as the page, holds what fits.
    progressBar_->setFormat(wait.secondsLeft
                                ? QStringLiteral("осталось %1 с").arg(*wait.secondsLeft)
                                : QStringLiteral("Ожидание"));
    progressBar_->setValue(wait.secondsLeft && wait.seconds > 0
                               ? (wait.seconds - *wait.secondsLeft) * 100 / wait.seconds
                               : 0);
    return;
  }
  progressBar_->setFormat(QStringLiteral("%p %"));
  text += FromUtf8(StageName(p.stage, p.erasePass));
  if (p.stage == DfuStage::Transferring) {
    text += QStringLiteral(": %1 из %2 байт").arg(p.bytesSent).arg(p.totalBytes);
    const dfu::TransferEstimate e =
        dfu::EstimateTransfer(p.bytesSent, p.totalBytes, now - transferStartTick_);
    if (e.secondsLeft)
      text += QStringLiteral(", %1 байт/с, осталось %2 с")
                  .arg(static_cast<int>(e.bytesPerSecond))
                  .arg(*e.secondsLeft);
  }
  // Repainting on every 1 ms tick would cost more than the transfer: the label and the bar
  // repaint only when what they show changes.
  progressText_->setText(text);
  progressBar_->setValue(p.stage == DfuStage::Finished ? 100 : p.percent);
}

}  // namespace vx::app
