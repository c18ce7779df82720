#include "MainForm.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLayout>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QSplitter>
#include <QTabBar>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

#include "CheckView.h"
#include "Controls.h"
#include "DeviceMonitor.h"
#include "FirmwareGates.h"
#include "FirmwareView.h"
#include "FormViews.h"
#include "IniFile.h"
#include "PageTabs.h"
#include "Text.h"
#include "adapter/TagLink.h"
#include "check/HttpClient.h"
#include "check/Registration.h"
#include "tag/TagFeatures.h"
#include "ui_MainForm.h"
#include "usb/Drivers.h"
#include "usb/FindDevice.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"
#include "usb/WorkerHost.h"

using namespace vx;

namespace {

const QString kCaptionConfig = QStringLiteral("ВХ-Ориал-RU_vave_v");
const QString kCaptionCheck = QStringLiteral("ВХ-Ориал-RA_rizaz_v");

}  // namespace

TMainForm::TMainForm(const QStringList& args, FormSeams seams, QWidget* parent)
    : QWidget(parent),
      ui(new Ui::MainForm),
      clock_(seams.clock ? *seams.clock : SystemClock()),
      dialogs_(seams.dialogs ? seams.dialogs : &DesktopDialogs()),
      userNames_(seams.userNames ? seams.userNames : &SystemUserNames()),
      drivers_(std::make_unique<DriverBackends>(clock_, seams.libraryLoader)),
      workers_(seams.inlineWorkers ? MakeInlineHost() : MakeThreadedHost(this)),
      watchDevices_(seams.watchDevices),
      localTime_(seams.localTime ? seams.localTime : [] { return QDateTime::currentDateTime(); }),
      workingFolder_(seams.workingFolder),
      FindDevTimer(clock_, "FindDevTimer", 200, true) {
  // 1. The window from its design.
  ui->setupUi(this);
  log_ = std::make_unique<EventLog>(ui->reLog);
  if (const char* mirror = std::getenv("VX_EVENT_LOG"); mirror && *mirror) {
    if (!log_->MirrorTo(mirror)) std::fprintf(stderr, "vxorial: cannot append to %s\n", mirror);
  }
  engine_ = std::make_unique<vx::jobs::Engine>(
      clock_, *drivers_, *workers_,
      vx::jobs::EngineListeners{*this, *this, *this, *this, *this, *this},
      [this] { return ArchiveFolder(); }, [this] { return localTime_(); });
  context_.reset(new app::ViewContext{*engine_, *log_, *dialogs_, clock_, *this,
                                      app::ControlGroups(WindowFirmwareGates(*ui), *engine_), {}});
  pages_ = std::make_unique<app::PageTabs>(*context_, *ui);
  context_->views.pages = pages_.get();
  check_ = std::make_unique<app::CheckView>(*context_, *ui, seams.http, workingFolder_, localTime_,
                                            [this] { return SettingsPath(); });
  context_->views.check = check_.get();
  firmware_ = std::make_unique<app::FirmwareView>(*context_, *ui);
  context_->views.firmware = firmware_.get();
  live_ = std::make_unique<app::LiveValuesView>(*context_, *ui);
  context_->views.live = live_.get();
  settings_ = std::make_unique<app::SettingsView>(*context_, *ui);
  context_->views.settings = settings_.get();
  presets_ = std::make_unique<app::PresetsView>(*context_, *ui);
  context_->views.presets = presets_.get();
  ConnectHandlers();

  // 2.-3. Empty state, then the program folder.
  WindowPlacement.clear();
  ProgramFolder = seams.programFolder.empty() ? ExecutableFolder() : seams.programFolder;
  if (ProgramFolder.back() != '/') ProgramFolder += '/';
  SettingsFolder = SettingsFolderFor(ProgramFolder);

  // 4. Files dropped on the window are settings files.
  setAcceptDrops(true);

  // 6.-7. Run mode from the first argument.
  ApplyRunMode(args);
}

TMainForm::~TMainForm() {
  FormDestroy();
  delete ui;
}

void TMainForm::ApplyRunMode(const QStringList& args) {
  const QString first = args.isEmpty() ? QString() : args.first();
  if (first != QLatin1String("-startcheck")) {
    SetRunMode(RunModeConfig);
    setWindowTitle(kCaptionConfig + ProgramVersion);
    check_->ShowExecutorLine(false);
  } else {
    SetRunMode(RunModeCheck);
    setWindowTitle(kCaptionCheck + ProgramVersion);
    ResetCheckIndicators();
    settings_->HideCommands();
    live_->HideCommands();
    firmware_->EnableUpdate(false);
    check_->ShowExecutorLine(true);
  }
  pages_->ShowRunModePages(RunMode() == RunModeCheck, first == QLatin1String("-startprog"));
}

void TMainForm::ConnectHandlers() {
  FindDevTimer.SetOnTimer([this] { FindDevTimerTimer(); });

  connect(ui->AddButton, &QPushButton::clicked, this, [this] { AddButtonClick(); });
  connect(ui->btnConnect, &QPushButton::clicked, this, [this] { btnConnectClick(ui->btnConnect); });
  // A double click connects even while the button is disabled.
  connect(ui->lbLabels, &QListWidget::itemDoubleClicked, this,
          [this] { btnConnectClick(ui->lbLabels); });

  connect(ui->btnOpen, &QPushButton::clicked, this, [this] { btnOpenClick(ui->btnOpen); });
  connect(ui->lbDevices, &QListWidget::itemClicked, this, [this] { lbDevicesClick(); });
  connect(ui->lbDevices, &QListWidget::currentRowChanged, this, [this] { lbDevicesClick(); });
  connect(ui->lbDevices, &QListWidget::itemDoubleClicked, this,
          [this] { btnOpenClick(ui->lbDevices); });
}

// ---------------------------------------------------------------------------------------------
// First show, tear-down, settings file

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TMainForm::FormShow() {
  if (!drivers_->FtdiLoaded() && !drivers_->LoadFtdiDriver())
    AppendLogLine(QStringLiteral("Ошибка загрузки драйвера FTDI."), LogError);
  if (!drivers_->VendorLoaded() && !drivers_->LoadVendorDriver())
    AppendLogLine(QStringLiteral("Ошибка загрузки драйвера Вексон."), LogError);
  if (!drivers_->FtdiLoaded() && !drivers_->VendorLoaded()) {
    dialogs_->MessageBox(this, QStringLiteral("Polarbeam Mobile Conf"),
                         QStringLiteral("Перед первым запуском программы подключите") +
                             QString(9, QLatin1Char(' ')) + QStringLiteral("\r\n") +
                             QStringLiteral("устройство к USB и установите драйвер."),
                         DialogIcon::Error, DialogButtons::Ok);
    // The window closes once control is back in the message loop; the program then ends.
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  }

  if (watchDevices_ && !deviceMonitor_) {
    // The simulator's libraries announce plug and unplug through a descriptor of their own.
    using ChangeFd = int (*)();
    auto simFd = reinterpret_cast<ChangeFd>(drivers_->OptionalSymbol("VXSIM_DeviceChangeFd"));
    deviceMonitor_ = std::make_unique<DeviceChangeMonitor>([this] { WMDeviceChange(7); },
                                                           simFd ? simFd() : -1);
  }

  live_->OfferPresetZero(false);
  LoadSettings();
  if (RunMode() == RunModeCheck) check_->SayWhichServer();
  RestoreGeometry();
  settings_->ShowTiltModes();

  if (QString executor; userNames_->DisplayName(executor))
    check_->ShowExecutor(executor);
  else
    LogMessage(LogError, engine_->Link().TagNumber(), "Error get user name");
}

void TMainForm::RestoreGeometry() {
  int v[5] = {0, 0, 0, 0, 0};
  const int n = ScanInts(ToUtf8(WindowPlacement), "%d,%d,%d,%d,%d", v, 5);
  if (n < 4) return;
  move(v[1], v[0]);
  resize(v[2], v[3]);
  if (n < 5) return;
  if (layout()) layout()->activate();
  if (auto* splitter = qobject_cast<QSplitter*>(ui->topPanel->parentWidget())) {
    const int rest = std::max(0, splitter->height() - v[4] - splitter->handleWidth());
    splitter->setSizes({v[4], rest});
  } else {
    ui->topPanel->resize(ui->topPanel->width(), v[4]);
  }
}

void TMainForm::LoadSettings() {
  WindowPlacement = FromUtf8(ReadIniString(SettingsPath(), "COMMON", "MainForm", ""));
  // "[LINK] AnswerPoll=fixed": the old fixed poll intervals, for adapter firmware that does not
  // like being polled more than once a second. Anything else is the default, "ready".
  const std::string poll = ReadIniString(SettingsPath(), "LINK", "AnswerPoll", "");
  const QString value = FromUtf8(poll).trimmed().toLower();
  engine_->Link().Poller().SetSchedule(value == QLatin1String("fixed")
                                           ? vx::adapter::PollSchedule::Fixed
                                           : vx::adapter::PollSchedule::Ready);
  if (!value.isEmpty() && value != QLatin1String("fixed") && value != QLatin1String("ready"))
    LogMessage(LogError, engine_->Link().TagNumber(),
               "[LINK] AnswerPoll=%s в %s не распознано: ответы опрашиваются по готовности "
               "(AnswerPoll=ready). Для прежнего опроса раз в секунду укажите AnswerPoll=fixed",
               poll.c_str(), SettingsPath().c_str());
}

void TMainForm::SaveSettings() {
  WindowPlacement = FromUtf8(
      Format("%d,%d,%d,%d,%d", y(), x(), width(), height(), ui->topPanel->height()));
  WriteIniString(SettingsPath(), "COMMON", "MainForm", ToUtf8(WindowPlacement));
}

void TMainForm::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  if (engine_->Link().SessionOpen()) btnOpenClick(this);
  StopWorkers();
  engine_->Adapters().CloseAll();
  SaveSettings();
}

// Tear-down must not wait for a worker that waits for the main thread, and no worker may touch
// an adapter record after it was freed: hand-overs stop first, then both workers are awaited.
void TMainForm::StopWorkers() {
  workers_->Shutdown();
  engine_->Adapters().StopPass();
  engine_->Link().StopNow();
}

// ---------------------------------------------------------------------------------------------
// Device changes and dropped files

void TMainForm::FindDevTimerTimer() {
  FindDevTimer.SetEnabled(false);
  StartDiscovery();
}

void TMainForm::WMDeviceChange(int eventCode) {
  if (eventCode != 7) return;
  engine_->Link().ForgetConnectionStart();
  // Off and on again: discovery starts 200 ms after the last change of a burst.
  FindDevTimer.SetEnabled(false);
  FindDevTimer.SetEnabled(true);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  event->acceptProposedAction();
  WMDropFiles(paths);
}

// ---------------------------------------------------------------------------------------------
// Event log and control groups

void TMainForm::LogMessage(int level, int number, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_->LogMessageV(level, number, fmt, args);
  va_end(args);
}

bool TMainForm::TagAllows(const QWidget* control) const {
  return context_->groups.TagAllows(control);
}

void TMainForm::DisableCntrl(QWidget* container) { context_->groups.Disable(container); }

void TMainForm::EnableCntrl(QWidget* container) { context_->groups.Enable(container); }

void TMainForm::EnableCntrlIgnoreTag(QWidget* container) {
  context_->groups.EnableIgnoringTag(container);
}

// ---------------------------------------------------------------------------------------------
// The production check

bool TMainForm::RegisterOnServer(bool secondAttempt, bool startOfCheck) {
  return check_->Register(secondAttempt, startOfCheck);
}

void TMainForm::CheckChanged() {
  check_->Show();
}

// ---------------------------------------------------------------------------------------------
// The firmware update and the erased tag's recovery

void TMainForm::ImageLoaded(const vx::dfu::FirmwareImage& image) {
  firmware_->ShowImage(image);
}

void TMainForm::UpdateJobChanged() {
  firmware_->ShowJob();
}

void TMainForm::UpdateProgressed() {
  firmware_->ShowProgress();
}

void TMainForm::LeavingApplication() {
  engine_->Live().Halt();
  live_->Reset();
  settings_->ShowTiltModes();
}

void TMainForm::ToggleSession() {
  btnOpenClick(nullptr);
}

void TMainForm::UpdateEnded() {
  firmware_->EnableUpdate(false);
}

// ---------------------------------------------------------------------------------------------
// The tag's answers: a frame from the tag goes to the engine, which decodes it and reports it;
// a settings file dropped on the window is decoded here.

void TMainForm::HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile) {
  if (!fromFile) {
    engine_->TagAnswerArrived(data, count);
    return;
  }
  // Only a settings record is ever taken from a file.
  const vx::tag::TagAnswer answer = vx::tag::DecodeAnswer(data, count);
  if (answer.kind == vx::tag::AnswerKind::Settings) settings_->ShowSettings(answer.settings, true);
}

void TMainForm::TagAnswered(const vx::tag::TagAnswer& answer, std::span<const uint8_t> frame) {
  using vx::tag::AnswerKind;
  // The production check's answers move the engine's check job on; the window draws it
  // (CheckChanged).
  switch (answer.kind) {
    case AnswerKind::Settings:
      settings_->ShowSettings(answer.settings, false);
      break;
    case AnswerKind::WriteEcho:
      settings_->ShowWriteEcho(answer, frame);
      break;
    case AnswerKind::FirmwareVersion:
      // What the form offers follows the firmware; the engine asks for the bootloader's next.
      ShowVersions();
      context_->Log(LogSuccess, "Версия прошивки считана");
      pages_->EnablePages();
      pages_->ShowFirmwarePage(true);
      settings_->ShowTagFirmware();
      break;
    case AnswerKind::LoaderVersion:
      ShowVersions();
      context_->Log(LogSuccess, "Версия загрузчика считана");
      if (RunMode() != RunModeRecovery) firmware_->EnableUpdate(true);
      break;
    case AnswerKind::Live:
      if (Features().liveValues) live_->Show(answer.live);
      break;
    case AnswerKind::ZeroAngleSet:
      context_->Log(LogSuccess, "Нулевой угол записан в устройство");
      break;
    default:
      break;
  }
}

void TMainForm::ReadSettings() {
  settings_->PressRead();
}
