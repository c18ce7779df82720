// Tag connection: connect and disconnect, the adapter's connection answers, the firmware
// version request that opens the read chain, and the production check indicators.
#include <QListWidget>

#include "Commands.h"
#include "FormWidgets.h"
#include "adapter/AnswerPoller.h"
#include "app/MainForm.h"
#include "app/Text.h"
#include "dfu/DfuSession.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"
#include "usb/ReadThread.h"

using namespace vx::adapter;
using vx::LogError;
using vx::LogInfo;
using vx::LogSuccess;

void TMainForm::ForgetTag() {
  CurrentParametersTimer.SetEnabled(false);
  AnswerPoll().Stop();
  ui->LoaderVer->setCaption(QString());
  ui->LabelSoftVer->setCaption(QString());
  ui->Voltage->setCaption(QString());
  TagFirmwareNumber = 0;
  ResetLiveDisplay();
  AccModeChange(nullptr);
  NotConnectCount = 0;
  NoStrCount = 0;
}

void TMainForm::btnConnectClick(QObject*) {
  EnableCntrlIgnoreTag(ui->PageCtrl);
  ForgetTag();
  ui->SetZeroBtn_Link->setEnabled(false);
  UpdateFirmwareTab(false);
  EnableFirmwareSliders();

  if (ActiveReadThread && ui->btnConnect->text() == kConnectCaption) {
    QListWidgetItem* selected = ui->lbLabels->currentItem();
    if (!selected || !selected->isSelected()) {
      // Nothing to connect to: no command goes out.
      LogMessage(LogError, ConnectedTagNumber, "Выберите метку в списке обнаруженных меток");
    } else {
      ui->RecoverErasedBtn->setEnabled(false);
      ResetCheckIndicators();
      const std::string name = vx::ToCp1251(selected->text());
      QueueCommand(ConnectCommand(name));
      ScanReadTimer.SetEnabled(true);
      AnswerPoll().Await(vx::adapter::Awaited::Connection);
      ConnectedTagName = name;
      int number = 0;
      if (vx::ScanInts(name, "DADI%d", &number, 1) == 1) ConnectedTagNumber = number;
    }
  } else if (ActiveReadThread) {
    ui->RecoverErasedBtn->setEnabled(true);
    QueueCommand(kDisconnect);
    ConnectedTagName.clear();
    ConnectedTagNumber = 0;
    ui->TagNamePanel->setCaption(QString());
    ui->AccMode->setEnabled(true);
  }

  if (RunMode == RunModeFirmwareUpdate || RunMode == RunModeRecovery)
    ui->btnConnect->setEnabled(false);
}

void TMainForm::ConnectionAnswer(int keyword) {
  auto settingsOff = [this] {
    for (QPushButton* b : {ui->btnSend, ui->btnRead, ui->SetZeroBtn, ui->GettingParamsBtn})
      b->setEnabled(false);
  };
  // A session going away takes no new connection: its answers only switch things off.
  if (SessionClosing() && (keyword == KwConnectStart || keyword == KwConnected)) return;
  // Anything but "still connecting" ends the attempt the answer poller follows.
  if (keyword != KwConnectStart) AnswerPoll().ConnectionSettled();
  switch (keyword) {
    case KwConnectStart:
      LogMessage(LogInfo, ConnectedTagNumber, "Начат процесс подключения");
      ConnectInProgress = true;
      ui->TagNamePanel->setCaption(QString());
      break;
    case KwConnectError:
      LogMessage(LogInfo, ConnectedTagNumber, "Начат процесс не начат");
      ui->TagNamePanel->setCaption(QString());
      break;
    case KwConnected:
      ScanReadTimer.SetEnabled(false);
      // A tag is connected: the no-tags watchdog must not close the session under it (an
      // update runs for minutes).
      FindLabelsTimer.SetEnabled(false);
      if (Dfu().Job() == vx::dfu::BootloaderJob::None) {
        ui->btnSend->setEnabled(true);
        ui->btnRead->setEnabled(true);
      }
      ui->SetZeroBtn->setEnabled(true);
      ui->GettingParamsBtn->setEnabled(true);
      ui->btnConnect->setText(kDisconnectCaption);
      LogMessage(LogSuccess, ConnectedTagNumber, "Метка подключена");
      ui->TagNamePanel->setCaption(vx::FromCp1251(ConnectedTagName));
      if (RunMode == RunModeCheck) RegisterCheckStart();
      if (RunMode == RunModeConfig || RunMode == RunModeCheck) {
        RequestFirmwareVersion();
      } else {
        Dfu().SetState(vx::dfu::DfuState::Start);  // the bootloader is connected
        DfuWorkTimer.SetEnabled(true);
      }
      break;
    case KwServiceDiscovery:
    case KwCharDiscovery:
    case KwDescDiscovery: {
      settingsOff();
      ui->btnConnect->setText(kConnectCaption);
      const std::string word(kKeywords[static_cast<size_t>(keyword)]);
      LogMessage(LogSuccess, ConnectedTagNumber, "%s", word.c_str());
      break;
    }
    case KwNotConnected:
      settingsOff();
      ui->btnConnect->setText(kConnectCaption);
      ++NotConnectCount;
      LogMessage(LogSuccess, ConnectedTagNumber, "BLE_NOT_CONNECT %d", NotConnectCount);
      if (BootloaderWorkRuns() && Dfu().Exchanging()) BootloaderLinkLost();
      break;
    case KwDisconnected:
      settingsOff();
      ui->btnStartBoot->setEnabled(false);
      ui->btnConnect->setText(kConnectCaption);
      LogMessage(LogSuccess, ConnectedTagNumber, "BLE_DISCONNECTED");
      if (BootloaderWorkRuns() && Dfu().Exchanging()) BootloaderLinkLost();
      // Closed already (by the user, or the adapter went): nothing to close and reopen.
      if (RunMode == RunModeCheck && ActiveReadThread && !SessionClosing()) btnOpenClick(nullptr);
      break;
    default:
      break;
  }
}

void TMainForm::RequestFirmwareVersion() { SendTagRequest(vx::tag::CmdReadVersion); }

void TMainForm::ResetCheckIndicators() {
  if (RunMode != RunModeCheck) return;
  for (TPie* pie : {ui->PieBLE, ui->PieNFC, ui->PieACC, ui->PieADC}) {
    pie->setStartAngle(0);
    pie->setEndAngle(360);
    pie->setBrushColor(Qt::red);
  }
  ui->CheckResultLabel->setText(QStringLiteral("Проверка НЕ закончена"));
  QPalette pal = ui->CheckResultLabel->palette();
  pal.setColor(QPalette::WindowText, Qt::red);
  ui->CheckResultLabel->setPalette(pal);
  ui->LabelSoftVer->setCaption(QString());
  ui->TagNamePanel->setCaption(QString());
  ui->Voltage->setCaption(QString());
  ui->LoaderVer->setCaption(QString());
}
