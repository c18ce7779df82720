// The window's side of the adapter session: the open and connect buttons turn into the link's
// verbs, and what the link reports turns into captions, enabled buttons and the next step of
// the running job.
#include <QListWidget>
#include <QPushButton>

#include "Controls.h"
#include "FirmwareView.h"
#include "FormWidgets.h"
#include "LiveValuesView.h"
#include "CheckView.h"
#include "MainForm.h"
#include "PageTabs.h"
#include "SettingsView.h"
#include "Text.h"
#include "adapter/TagLink.h"
#include "dfu/DfuSession.h"
#include "jobs/FirmwareUpdateJob.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"
#include "usb/Structs.h"

using namespace vx::adapter;
using vx::LogError;
using vx::LogInfo;

namespace {

const QString kOpenIdle = QStringLiteral("Начать поиск");
const QString kOpenSession = QStringLiteral("Отключить Адаптер");
const QString kOpenClosing = QStringLiteral("Закрываем...");

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session

void TMainForm::btnOpenClick(QObject* sender) {
  // A: the tag-related state always starts afresh.
  engine_->Live().Halt();
  engine_->SessionChanging();
  live_->OfferPresetZero(false);
  ui->TagNamePanel->setCaption(QString());
  live_->Reset();
  ShowVersions();
  ui->Voltage->setCaption(QString());
  settings_->ShowTiltModes();
  pages_->ShowFirmwarePage(true);
  settings_->EnableFirmwareSliders();

  if (engine_->Link().SessionOpen()) {
    // B: close.
    pages_->EnablePagesIgnoringTag();
    // The user's close ends a running update or recovery; their buttons wait for a new tag.
    if (sender && Dfu().Job() == vx::dfu::BootloaderJob::Update)
      firmware_->EnableUpdate(false);
    engine_->CloseSession(sender != nullptr);
    ui->btnConnect->setEnabled(false);
    ui->btnOpen->setEnabled(false);
    ui->btnOpen->setText(kOpenClosing);
    ShowTags();
    settings_->EnableReadWrite(false);
    live_->EnableCommands(false);
    ui->btnConnect->setText(kConnectCaption);
    firmware_->EnableRecovery(false);
    settings_->EnableTiltModeList();
  } else if (engine_->OpenSession()) {
    // B': open.
    if (ui->lbLabels->currentRow() >= 0) ui->btnConnect->setEnabled(true);
    ui->btnOpen->setText(kOpenSession);
    if (Dfu().Job() != vx::dfu::BootloaderJob::Update) firmware_->EnableRecovery(true);
    pages_->ShowFirmwarePage(true);
  }

  // C
  if (BootloaderWorkRuns()) ui->btnConnect->setEnabled(false);
}

void TMainForm::SessionEnded() {
  ui->btnOpen->setEnabled(true);
  ui->btnOpen->setText(kOpenIdle);
  // An adapter plugged back in while this worker was ending is used once the old record goes.
  if (engine_->Adapters().DropGone() && !destroyed_) {
    UseSoleAdapter();
    engine_->Adapters().AskForChoice();
  }
}

void TMainForm::ReopenSession() {
  if (!destroyed_) btnOpenClick(ui->btnOpen);
}

void TMainForm::LinkLogLine(int level, int number, const QString& text) {
  log_->LogLine(level, number, text);
}

// ---------------------------------------------------------------------------------------------
// The scan

void TMainForm::RadioStepTaken(RadioPrepStep step) {
  if (step == RadioPrepStep::Target) settings_->ShowTiltModes();
}

void TMainForm::TagsListed(const std::vector<std::string>& names) {
  for (const std::string& name : names) ui->lbLabels->addItem(QString::fromStdString(name));
  ui->btnConnect->setEnabled(true);
}

void TMainForm::ShowTags() {
  ui->lbLabels->clear();
  for (const std::string& name : engine_->Link().Tags())
    ui->lbLabels->addItem(QString::fromStdString(name));
}

void TMainForm::AddButtonClick() {
  engine_->Link().AddTags(vx::ToCp1251(ui->AddEdit->text()));
}

// ---------------------------------------------------------------------------------------------
// The connection

void TMainForm::ForgetTag() {
  engine_->Live().Halt();
  engine_->Link().Poller().Stop();
  engine_->Versions().ForgetTag();
  ShowVersions();
  ui->Voltage->setCaption(QString());
  live_->Reset();
  settings_->ShowTiltModes();
  engine_->Link().ResetNotConnectedCount();
  engine_->Link().ResetNoStringCount();
}

void TMainForm::btnConnectClick(QObject*) {
  pages_->EnablePagesIgnoringTag();
  ForgetTag();
  live_->OfferPresetZero(false);
  pages_->ShowFirmwarePage(false);
  settings_->EnableFirmwareSliders();

  if (engine_->Link().SessionOpen() && !engine_->Link().TagConnected()) {
    const QListWidgetItem* selected = ui->lbLabels->currentItem();
    if (!selected || !selected->isSelected()) {
      // Nothing to connect to: no command goes out.
      LogMessage(LogError, engine_->Link().TagNumber(),
                 "Выберите метку в списке обнаруженных меток");
    } else {
      firmware_->EnableRecovery(false);
      ResetCheckIndicators();
      engine_->Link().ConnectTag(vx::ToCp1251(selected->text()));
    }
  } else if (engine_->Link().SessionOpen()) {
    firmware_->EnableRecovery(true);
    engine_->Link().Disconnect();
    ui->TagNamePanel->setCaption(QString());
    settings_->EnableTiltModeList();
  }

  if (BootloaderWorkRuns()) ui->btnConnect->setEnabled(false);
}

void TMainForm::ConnectionStarting() {
  ui->TagNamePanel->setCaption(QString());
}

void TMainForm::ConnectionRefused() {
  ui->TagNamePanel->setCaption(QString());
}

void TMainForm::TagConnected() {
  if (Dfu().Job() == vx::dfu::BootloaderJob::None) {
    settings_->EnableReadWrite(true);
  }
  live_->EnableCommands(true);
  ui->btnConnect->setText(kDisconnectCaption);
  ui->TagNamePanel->setCaption(vx::FromCp1251(engine_->Link().TagName()));
  // The engine records the check's start and asks for the versions next (or, in a bootloader,
  // starts the DFU session).
}

void TMainForm::ShowConnectionLost() {
  settings_->EnableReadWrite(false);
  live_->EnableCommands(false);
  ui->btnConnect->setText(kConnectCaption);
}

void TMainForm::DiscoveryFailed(Keyword) {
  ShowConnectionLost();
}

void TMainForm::TagNotConnected() {
  ShowConnectionLost();
}

void TMainForm::TagDisconnected() {
  ShowConnectionLost();
  firmware_->EnableUpdate(false);
  // Closed already (by the user, or the adapter went): nothing to close and reopen.
  if (RunMode() == RunModeCheck && engine_->Link().SessionOpen() &&
      !engine_->Link().SessionClosing())
    btnOpenClick(nullptr);
}

void TMainForm::ResetCheckIndicators() {
  if (RunMode() != RunModeCheck) return;
  engine_->Check().Reset();
  check_->Show();
  engine_->Versions().ForgetTexts();
  ShowVersions();
  ui->TagNamePanel->setCaption(QString());
  ui->Voltage->setCaption(QString());
}

void TMainForm::ShowVersions() {
  ui->LabelSoftVer->setCaption(vx::FromCp1251(engine_->Versions().firmwareText));
  ui->LoaderVer->setCaption(vx::FromCp1251(engine_->Versions().loaderText));
}
