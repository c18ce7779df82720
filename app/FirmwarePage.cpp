// The firmware page: the image file and the built-in eraser, the DFU session's notifications, its
// hidden step buttons, and the progress display.
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>

#include "FormWidgets.h"
#include "MainForm.h"
#include "Text.h"
#include "dfu/DfuSession.h"
#include "jobs/FirmwareUpdateJob.h"
#include "ui_MainForm.h"

using namespace vx::dfu;

// Passes button presses on and draws the progress of the result. Loading an image or the eraser
// goes to the engine's update job, while each single-step handler calls one method of the DFU
// session. These handlers keep no outcome of their own: ShowDfuProgress reads the session's state
// afresh on each call and writes it to the label and bar that BuildDfuProgressView created.
// ConnectBootloaderHandlers wires the start, recovery and image buttons, and the Esc key, to the
// form's handlers.
void TMainForm::ReadImageBtnClick(QObject*) {
  engine_->Update().LoadFirmwareFile(ui->ImageFileBox->currentText());
}

// Only adds the path to the box and selects it; the file is loaded when ReadImageBtnClick takes
// the box's current text. An empty path leaves the box as it was.
void TMainForm::BrowseImageBtnClick(QObject*) {
  const QString path = dialogs().OpenFileName(this);
  if (path.isEmpty()) return;
  ui->ImageFileBox->addItem(path);
  ui->ImageFileBox->setCurrentIndex(ui->ImageFileBox->count() - 1);
}

void TMainForm::LoadEraserBtnClick(QObject*) {
  engine_->Update().LoadEraser();
}

void TMainForm::StartDfuBtnClick(QObject*) {
  Dfu().StartDfu();
}
void TMainForm::InitStartBtnClick(QObject*) {
  Dfu().InitStart();
}
void TMainForm::ImageSizeBtnClick(QObject*) {
  Dfu().SendImageSize();
}
void TMainForm::InitPacketBtnClick(QObject*) {
  Dfu().SendInitPacket();
}
void TMainForm::InitEndBtnClick(QObject*) {
  Dfu().InitEnd();
}
void TMainForm::ReceiptRequestBtnClick(QObject*) {
  Dfu().RequestReceipts();
}
void TMainForm::ReceiveImageBtnClick(QObject*) {
  Dfu().ReceiveImage();
}
void TMainForm::RestartDeviceBtnClick(QObject*) {
  Dfu().ResetDevice();
}
void TMainForm::StartTransferBtnClick(QObject*) {
  Dfu().StartTransfer();
}
void TMainForm::NextPacketBtnClick(QObject*) {
  Dfu().SendNextPacket();
}
void TMainForm::ValidateImageBtnClick(QObject*) {
  Dfu().ValidateImage();
}
void TMainForm::ActivateImageBtnClick(QObject*) {
  Dfu().ActivateImage();
}

void TMainForm::BuildDfuProgressView() {
  // Below the design's controls, so none of them moves.
  auto* layout = qobject_cast<QGridLayout*>(ui->FirmwareFilePanel->layout());
  // Without a grid layout neither widget is created; ShowDfuProgress tests the bar pointer before
  // it uses either.
  if (!layout) return;
  dfuProgressText_ = new QLabel(ui->FirmwareFilePanel);
  dfuProgressText_->setObjectName(QStringLiteral("DfuProgressText"));
  dfuProgressText_->setWordWrap(true);
  dfuProgressBar_ = new QProgressBar(ui->FirmwareFilePanel);
  dfuProgressBar_->setObjectName(QStringLiteral("DfuProgressBar"));
  dfuProgressBar_->setRange(0, 100);
  dfuProgressBar_->setFormat(QStringLiteral("%p %"));
  // Read once before anything is added, because adding a widget makes the grid grow. With 6 rows
  // in the design the text goes to row 6 and the bar to row 7, each across all columns.
  const int row = layout->rowCount();
  layout->addWidget(dfuProgressText_, row, 0, 1, layout->columnCount());
  layout->addWidget(dfuProgressBar_, row + 1, 0, 1, layout->columnCount());
  dfuProgressText_->hide();
  dfuProgressBar_->hide();
}

void TMainForm::ShowDfuProgress() {
  if (!dfuProgressBar_) return;
  const DfuProgress p = Dfu().Progress();
  // The Finished stage counts as well, so the full bar stays visible once the work itself no
  // longer runs.
  const bool shown = BootloaderWorkRuns() || p.stage == DfuStage::Finished;
  dfuProgressBar_->setVisible(shown);
  dfuProgressText_->setVisible(shown);
  if (!shown) return;

  const uint32_t now = clock().TickCount();
  // The start moves along with the clock until the first bytes are out, so erasing and other
  // preparation do not lower the measured speed. Unsigned subtraction below survives a wrap of the
  // counter: from 0xFFFFFF00 to 0x100 gives 0x200, or 512 ticks.
  if (p.stage != DfuStage::Transferring || p.bytesSent == 0) transferStartTick_ = now;
  QString text = vx::FromUtf8(StageName(p.stage, p.erasePass));
  if (p.stage == DfuStage::Transferring) {
    text += QStringLiteral(": %1 из %2 байт").arg(p.bytesSent).arg(p.totalBytes);
    const TransferEstimate e =
        EstimateTransfer(p.bytesSent, p.totalBytes, now - transferStartTick_);
    // When there is no estimate, the line ends after the byte counts.
    if (e.secondsLeft)
      text += QStringLiteral(", %1 байт/с, осталось %2 с")
                  .arg(static_cast<int>(e.bytesPerSecond))
                  .arg(*e.secondsLeft);
  }
  // Repainting on every 1 ms tick would cost more than the transfer; only changes are shown.
  if (dfuProgressText_->text() != text) dfuProgressText_->setText(text);
  // Finished shows 100 whatever percentage the session still reports.
  const int percent = p.stage == DfuStage::Finished ? 100 : p.percent;
  if (dfuProgressBar_->value() != percent) dfuProgressBar_->setValue(percent);
}

void TMainForm::ConnectBootloaderHandlers() {
  // Each handler gets its own button as sender; FormDfuLink calls btnStartBootClick with null
  // instead.
  connect(ui->btnStartBoot, &QPushButton::clicked, this,
          [this] { btnStartBootClick(ui->btnStartBoot); });
  connect(ui->RecoverErasedBtn, &QPushButton::clicked, this,
          [this] { RecoverErasedBtnClick(ui->RecoverErasedBtn); });
  connect(ui->ReadImageBtn, &QPushButton::clicked, this,
          [this] { ReadImageBtnClick(ui->ReadImageBtn); });
  connect(ui->BrowseImageBtn, &QPushButton::clicked, this,
          [this] { BrowseImageBtnClick(ui->BrowseImageBtn); });
  // Esc is the cancel key: it presses the running button of an update or a recovery, but only
  // to end what runs. While idle the same buttons start one, which a stray Esc must never do.
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(cancel, &QShortcut::activated, this, [this] {
    // The handlers are called directly, which would bypass a disabled button, hence the isEnabled
    // tests. During an update with btnStartBoot disabled, Esc does nothing, since the second
    // branch needs a recovery job.
    if (ui->btnStartBoot->isEnabled() && Dfu().Job() == vx::dfu::BootloaderJob::Update)
      btnStartBootClick(ui->btnStartBoot);
    else if (ui->RecoverErasedBtn->isEnabled() && Dfu().Job() == vx::dfu::BootloaderJob::Recovery)
      RecoverErasedBtnClick(ui->RecoverErasedBtn);
  });
}
