// The firmware page: loading an image file or the built-in eraser, the DFU session's work tick
// and notifications, its hidden step buttons, and the progress display.
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>

#include "FormWidgets.h"
#include "MainForm.h"
#include "Text.h"
#include "dfu/DfuSession.h"
#include "dfu/EraserImage.h"
#include "dfu/FirmwareImage.h"
#include "ui_MainForm.h"

using namespace vx::dfu;
using vx::LogError;

namespace {

// One read of the file; a firmware image is never this large, so more is not read.
constexpr qint64 kReadLimit = static_cast<qint64>(kMaxFileSize) + 1;

const char* const kFileUnreadable = "Прочитать файл не удалось";
const char* const kEraserUnreadable = "Прочитать файл \"стиратель\"не удалось";

// A firmware file's content parsed, and held to what the bootloader takes: an image that is not
// whole words would be refused at Start DFU, after the eraser pass of an old bootloader had
// wiped the tag. The red line of a failure is logged; nothing is loaded.
ImageLoad Examine(TMainForm& form, std::span<const uint8_t> content, bool eraser,
                  std::optional<FirmwareImage>& image) {
  image = ParseFirmwareImage(content);
  if (!image) {
    form.LogMessage(LogError, form.Link().TagNumber(), "%s",
                    eraser ? kEraserUnreadable : kFileUnreadable);
    return ImageLoad::Unreadable;
  }
  if (!WholeWords(image->size)) {
    form.LogMessage(LogError, form.Link().TagNumber(), "%s",
                    NotWholeWordsLine(image->size, eraser).c_str());
    image.reset();
    return ImageLoad::NotWholeWords;
  }
  return ImageLoad::Loaded;
}

}  // namespace

void TMainForm::ReadImageBtnClick(QObject*) {
  LoadFirmwareFile();
}

ImageLoad TMainForm::LoadFirmwareFile() {
  Dfu().DiscardImage();
  QFile file(ui->ImageFileBox->currentText());
  if (!file.open(QIODevice::ReadOnly)) return ImageLoad::NotOpened;  // Start reports it
  const QByteArray bytes = file.read(kReadLimit);
  file.close();
  std::optional<FirmwareImage> image;
  const ImageLoad load = Examine(*this,
                                 std::span(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                           static_cast<size_t>(bytes.size())),
                                 false, image);
  if (load != ImageLoad::Loaded) return load;
  ui->FileSoftwareVersion->setText(vx::FromCp1251(image->version));
  ui->SWTimeStamp->setText(vx::FromCp1251(image->buildDate));
  Dfu().LoadImage(*image);
  ShowDfuProgress();
  return ImageLoad::Loaded;
}

void TMainForm::BrowseImageBtnClick(QObject*) {
  const QString path = dialogs().OpenFileName(this);
  if (path.isEmpty()) return;
  ui->ImageFileBox->addItem(path);
  ui->ImageFileBox->setCurrentIndex(ui->ImageFileBox->count() - 1);
}

void TMainForm::LoadEraserBtnClick(QObject*) {
  LoadEraser();
}

ImageLoad TMainForm::LoadEraser() {
  Dfu().DiscardImage();
  const auto bytes = LoadEraserImage();
  if (!bytes) return ImageLoad::NotOpened;
  std::optional<FirmwareImage> image;
  const ImageLoad load = Examine(*this, *bytes, true, image);
  if (load != ImageLoad::Loaded) return load;
  ui->FileSoftwareVersion->setText(vx::FromCp1251(image->version));
  ui->SWTimeStamp->setText(vx::FromCp1251(image->buildDate));
  Dfu().LoadImage(*image);
  ShowDfuProgress();
  return ImageLoad::Loaded;
}

ImageLoad TMainForm::CheckEraser() {
  const auto bytes = LoadEraserImage();
  if (!bytes) {
    // Nothing to flash first: as unusable as an eraser that does not parse.
    LogMessage(LogError, Link().TagNumber(), "%s", kEraserUnreadable);
    return ImageLoad::NotOpened;
  }
  std::optional<FirmwareImage> image;
  return Examine(*this, *bytes, true, image);
}

void TMainForm::DfuWorkTimerTimer() {
  Dfu().Tick();
  ShowDfuProgress();
}

void TMainForm::HandleDfuNotification(const uint8_t* data, uint8_t count) {
  Dfu().HandleNotification(data, count);
  ShowDfuProgress();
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
  if (!layout) return;
  dfuProgressText_ = new QLabel(ui->FirmwareFilePanel);
  dfuProgressText_->setObjectName(QStringLiteral("DfuProgressText"));
  dfuProgressText_->setWordWrap(true);
  dfuProgressBar_ = new QProgressBar(ui->FirmwareFilePanel);
  dfuProgressBar_->setObjectName(QStringLiteral("DfuProgressBar"));
  dfuProgressBar_->setRange(0, 100);
  dfuProgressBar_->setFormat(QStringLiteral("%p %"));
  const int row = layout->rowCount();
  layout->addWidget(dfuProgressText_, row, 0, 1, layout->columnCount());
  layout->addWidget(dfuProgressBar_, row + 1, 0, 1, layout->columnCount());
  dfuProgressText_->hide();
  dfuProgressBar_->hide();
}

void TMainForm::ShowDfuProgress() {
  if (!dfuProgressBar_) return;
  const DfuProgress p = Dfu().Progress();
  const bool shown = BootloaderWorkRuns() || p.stage == DfuStage::Finished;
  dfuProgressBar_->setVisible(shown);
  dfuProgressText_->setVisible(shown);
  if (!shown) return;

  const uint32_t now = clock().TickCount();
  if (p.stage != DfuStage::Transferring || p.bytesSent == 0) transferStartTick_ = now;
  QString text = vx::FromUtf8(StageName(p.stage, p.erasePass));
  if (p.stage == DfuStage::Transferring) {
    text += QStringLiteral(": %1 из %2 байт").arg(p.bytesSent).arg(p.totalBytes);
    const TransferEstimate e =
        EstimateTransfer(p.bytesSent, p.totalBytes, now - transferStartTick_);
    if (e.secondsLeft)
      text += QStringLiteral(", %1 байт/с, осталось %2 с")
                  .arg(static_cast<int>(e.bytesPerSecond))
                  .arg(*e.secondsLeft);
  }
  // Repainting on every 1 ms tick would cost more than the transfer; only changes are shown.
  if (dfuProgressText_->text() != text) dfuProgressText_->setText(text);
  const int percent = p.stage == DfuStage::Finished ? 100 : p.percent;
  if (dfuProgressBar_->value() != percent) dfuProgressBar_->setValue(percent);
}

void TMainForm::ConnectBootloaderHandlers() {
  DfuWorkTimer.SetOnTimer([this] { DfuWorkTimerTimer(); });
  WDT_HardReloadTimer.SetOnTimer([this] { WDT_HardReloadTimerTimer(); });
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
    if (ui->btnStartBoot->isEnabled() && Dfu().Job() == vx::dfu::BootloaderJob::Update)
      btnStartBootClick(ui->btnStartBoot);
    else if (ui->RecoverErasedBtn->isEnabled() && Dfu().Job() == vx::dfu::BootloaderJob::Recovery)
      RecoverErasedBtnClick(ui->RecoverErasedBtn);
  });
}
