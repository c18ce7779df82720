#include "MainForm.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLayout>
#include <QListWidget>
#include <QMimeData>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "DeviceMonitor.h"
#include "FirmwareGates.h"
#include "IniFile.h"
#include "Text.h"
#include "jobs/SettingsArchive.h"
#include "tag/TagFrame.h"
#include "ui_MainForm.h"
#include "usb/Drivers.h"
#include "usb/WorkerHost.h"

using namespace vx;
using app::By;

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
      localTime_(seams.localTime ? seams.localTime : [] { return QDateTime::currentDateTime(); }),
      workingFolder_(seams.workingFolder),
      watchDevices_(seams.watchDevices),
      drivers_(std::make_unique<DriverBackends>(clock_, seams.libraryLoader)),
      workers_(seams.inlineWorkers ? MakeInlineHost() : MakeThreadedHost(this)),
      FindDevTimer(clock_, "FindDevTimer", 200, true),
      CloseWaitTimer(clock_, "CloseWaitTimer", 3000, false) {
  // The window from its design, the engine, and the views over both.
  ui->setupUi(this);
  log_ = std::make_unique<EventLog>(ui->EventLogBox, [this] { return localTime_().time(); });
  logMenu_ = std::make_unique<EventLogMenu>(
      *log_,
      EventLogMenu::Seams{
          [this](const QString& title, const QString& filter) {
            return dialogs_->SaveFileName(this, title, filter);
          },
          [this] { return QString::fromStdString(drivers_->Capture().Path()); },
          [this] { ToggleCapture(); },
          [this](const QString& line) { log_->AppendLogLine(line, LogError); }},
      this);
  // The find bar opens above the log.
  ui->LogPanelLayout->insertWidget(0, logMenu_->FindBar());
  if (const char* mirror = std::getenv("VX_EVENT_LOG"); mirror && *mirror) {
    if (!log_->MirrorTo(mirror)) std::fprintf(stderr, "vxorial: cannot append to %s\n", mirror);
  }
  engine_ = std::make_unique<jobs::Engine>(
      clock_, *drivers_, *workers_, jobs::EngineListeners{*this, *this, *this, *this, *this, *this},
      [this] { return ArchiveFolder(); }, [this] { return localTime_(); });
  context_.reset(new app::ViewContext{*engine_, *log_, *dialogs_, clock_, *this,
                                      app::ControlGroups(WindowFirmwareGates(*ui), *engine_), {}});
  app::FormViews& views = context_->views;
  views.pages = (pages_ = std::make_unique<app::PageTabs>(*context_, *ui)).get();
  views.check = (check_ = std::make_unique<app::CheckView>(*context_, *ui, seams.http,
                                                           workingFolder_, localTime_,
                                                           [this] { return SettingsPath(); }))
                    .get();
  views.firmware = (firmware_ = std::make_unique<app::FirmwareView>(*context_, *ui)).get();
  views.live = (live_ = std::make_unique<app::LiveValuesView>(*context_, *ui)).get();
  views.settings = (settings_ = std::make_unique<app::SettingsView>(*context_, *ui)).get();
  views.presets = (presets_ = std::make_unique<app::PresetsView>(*context_, *ui)).get();
  views.link = (link_ = std::make_unique<app::LinkView>(*context_, *ui)).get();
  // The buttons of the user's intents are drawn from the engine's state, whenever it changes.
  engine_->SetStateListener([this] { DrawState(engine_->State()); });
  WatchPresses();
  FindDevTimer.SetOnTimer([this] {
    FindDevTimer.SetEnabled(false);
    StartDiscovery();
  });

  // The program's folder, and the settings file's beside it or in the user's.
  WindowPlacement.clear();
  programFolder_ = seams.programFolder.empty() ? ExecutableFolder() : seams.programFolder;
  if (programFolder_.back() != '/') programFolder_ += '/';
  settingsFolder_ = SettingsFolderFor(programFolder_);

  // Files dropped on the window are settings files.
  setAcceptDrops(true);

  // The run mode from the first argument; a capture's file may follow anywhere.
  ApplyRunMode(args);
  if (const qsizetype at = args.indexOf(QStringLiteral("--capture")); at >= 0) {
    if (at + 1 < args.size())
      captureAtStart_ = args[at + 1];
    else
      captureArgumentMissing_ = true;
  }
  DrawState(engine_->State());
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
    check_->Reset(false);
    settings_->HideCommands();
    live_->HideCommands();
    check_->ShowExecutorLine(true);
  }
  pages_->ShowRunModePages(RunMode() == RunModeCheck, first == QLatin1String("-startprog"));
}

// ---------------------------------------------------------------------------------------------
// First show, tear-down, settings file

void TMainForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) FormShow();
}

void TMainForm::FormShow() {
  // A list is never narrower than its longest entry beside the arrow: the layouts of narrow
  // groups (the two outputs) would otherwise cut "Выход за границы диапазона".
  for (QComboBox* combo : findChildren<QComboBox*>()) {
    if (combo->count() == 0) continue;
    int text = 0;
    for (int i = 0; i < combo->count(); ++i)
      text = std::max(text, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.editable = combo->isEditable();
    const QSize content(text, combo->fontMetrics().height());
    combo->setMinimumWidth(
        combo->style()->sizeFromContents(QStyle::CT_ComboBox, &option, content, combo).width());
  }
  // The capture begins before the driver libraries are asked anything.
  if (captureArgumentMissing_)
    log_->AppendLogLine(QStringLiteral("После --capture не указан файл: обмен с адаптером не записывается"),
                        LogError);
  if (!captureAtStart_.isEmpty()) StartCapture(std::exchange(captureAtStart_, QString()));
  if (!drivers_->FtdiLoaded() && !drivers_->LoadFtdiDriver())
    log_->AppendLogLine(QStringLiteral("Ошибка загрузки драйвера FTDI."), LogError);
  if (!drivers_->VendorLoaded() && !drivers_->LoadVendorDriver())
    log_->AppendLogLine(QStringLiteral("Ошибка загрузки драйвера Вексон."), LogError);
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
    deviceMonitor_ = std::make_unique<DeviceChangeMonitor>([this] { DevicesChanged(7); },
                                                           simFd ? simFd() : -1);
  }

  LoadSettings();
  if (RunMode() == RunModeCheck) check_->SayWhichServer();
  RestoreGeometry();
  settings_->ShowTiltModes();

  if (QString executor; userNames_->DisplayName(executor))
    check_->ShowExecutor(executor);
  else
    context_->Log(LogError, "Error get user name");
}

void TMainForm::RestoreGeometry() {
  int v[5] = {0, 0, 0, 0, 0};
  const int n = ScanInts(ToUtf8(WindowPlacement), "%d,%d,%d,%d,%d", v, 5);
  if (n < 4) return;
  move(v[1], v[0]);
  resize(v[2], v[3]);
  if (n < 5) return;
  if (layout()) layout()->activate();
  if (auto* splitter = qobject_cast<QSplitter*>(ui->WorkPanel->parentWidget())) {
    const int rest = std::max(0, splitter->height() - v[4] - splitter->handleWidth());
    splitter->setSizes({v[4], rest});
  } else {
    ui->WorkPanel->resize(ui->WorkPanel->width(), v[4]);
  }
}

void TMainForm::LoadSettings() {
  WindowPlacement = FromUtf8(ReadIniString(SettingsPath(), "COMMON", "MainForm", ""));
  // "[LINK] AnswerPoll=fixed": the old fixed poll intervals, for adapter firmware that does not
  // like being polled more than once a second.
  engine_->SetAnswerPoll(ReadIniString(SettingsPath(), "LINK", "AnswerPoll", ""), SettingsPath());
}

void TMainForm::SaveSettings() {
  WindowPlacement = FromUtf8(
      Format("%d,%d,%d,%d,%d", y(), x(), width(), height(), ui->WorkPanel->height()));
  WriteIniString(SettingsPath(), "COMMON", "MainForm", ToUtf8(WindowPlacement));
}

void TMainForm::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // Nothing opens again by the program's doing once the window goes.
  engine_->Retire();
  if (engine_->SessionOpen()) link_->PressSessionButton(By::User);
  // An update's end waits a second after the bootloader's reset before the session closes:
  // the window goes now, and so does the session.
  engine_->Update().FinishEnding();
  StopWorkers();
  engine_->CloseAdapters();
  SaveSettings();
}

// Tear-down must not wait for a worker that waits for the main thread, and no worker may touch
// an adapter record after it was freed: hand-overs stop first, then both workers are awaited.
void TMainForm::StopWorkers() {
  workers_->Shutdown();
  engine_->StopWorkers();
}

QString TMainForm::ArchiveFolder() const {
  const QString base = workingFolder_.isEmpty() ? QDir::currentPath() : workingFolder_;
  return QDir(base).filePath(QStringLiteral("CONF"));
}

// ---------------------------------------------------------------------------------------------
// Device changes and dropped files

void TMainForm::DevicesChanged(int eventCode) {
  if (eventCode != 7) return;
  engine_->DevicesChanged();
  // Off and on again: discovery starts 200 ms after the last change of a burst.
  FindDevTimer.SetEnabled(false);
  FindDevTimer.SetEnabled(true);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  if (closedForGood_) {
    QWidget::closeEvent(event);
    return;
  }
  if (closing_) {  // on its way already
    event->ignore();
    return;
  }
  if (!link_->MayEndBootloaderWork(QStringLiteral("Закрыть программу"),
                                   QStringLiteral("закрыть программу"))) {
    event->ignore();
    return;
  }
  if (engine_->Link().Worker() == nullptr) {
    CloseForGood();
    QWidget::closeEvent(event);
    return;
  }
  closing_ = true;
  event->ignore();
  hide();
  // Nothing opens again by the program's doing once the window goes.
  engine_->Retire();
  if (engine_->SessionOpen()) link_->PressSessionButton(By::User);
  // An update's end waits a second after the bootloader's reset before the session closes:
  // the window goes now, and so does the session.
  engine_->Update().FinishEnding();
  CloseWaitTimer.SetOnTimer([this] { FinishClosing(); });
  CloseWaitTimer.SetEnabled(true);
}

void TMainForm::SessionEnded() {
  link_->SessionEnded();
  // The closing window's session has ended: the window closes for good on the next turn.
  if (closing_ && !closedForGood_) clock_.Post(this, [this] { FinishClosing(); });
}

void TMainForm::FinishClosing() {
  if (closedForGood_) return;
  CloseWaitTimer.SetEnabled(false);
  CloseForGood();
  close();
}

void TMainForm::CloseForGood() {
  closedForGood_ = true;
  emit Closed();
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  QStringList paths;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  event->acceptProposedAction();
  OpenDroppedFiles(paths);
}

void TMainForm::OpenDroppedFiles(const QStringList& paths) {
  using jobs::SettingsFileProblem;
  for (const QString& path : paths) {
    const jobs::SettingsFile file = jobs::ReadSettingsFile(path);
    const std::string name = ToUtf8(QFileInfo(path).fileName());
    if (file.problem == SettingsFileProblem::NotAFile ||
        file.problem == SettingsFileProblem::Unreadable)
      continue;
    if (file.problem != SettingsFileProblem::None) {
      context_->Log(LogError, "%s", jobs::SettingsFileMessage(file.problem, name).c_str());
      continue;
    }
    HandleTagAnswer(file.frame.data(), static_cast<uint8_t>(file.frame.size()), true);
    context_->Log(LogInfo, "Считан файл настроек %s", name.c_str());
  }
}

void TMainForm::HandleTagAnswer(const uint8_t* data, uint8_t count, bool fromFile) {
  if (!fromFile) {
    engine_->TagAnswerArrived(data, count);
    return;
  }
  // Only a settings record is ever taken from a file.
  const tag::TagAnswer answer = tag::DecodeAnswer(data, count);
  if (answer.kind == tag::AnswerKind::Settings) settings_->ShowSettings(answer.settings, true);
}

// ---------------------------------------------------------------------------------------------
// What the engine reports: the link

void TMainForm::TagConnected() {
  link_->ShowTagConnected();
  // The engine records the check's start and asks for the versions next (or, in a bootloader,
  // starts the DFU session).
}

void TMainForm::ShowConnectionLost() {
  link_->ShowConnectionLost();
}

void TMainForm::TagDisconnected() {
  ShowConnectionLost();
  // In the check the engine closes and reopens the session for the next tag (SessionChanged).
}

// ---------------------------------------------------------------------------------------------
// The tag's answers

void TMainForm::TagAnswered(const tag::TagAnswer& answer, std::span<const uint8_t>) {
  using tag::AnswerKind;
  // The production check's answers move the engine's check job on; the window draws it
  // (CheckChanged).
  switch (answer.kind) {
    case AnswerKind::Settings:
      settings_->ShowSettings(answer.settings, false);
      break;
    case AnswerKind::WriteEcho:
      settings_->ShowWriteEcho();
      break;
    case AnswerKind::FirmwareVersion:
      // What the form offers follows the firmware (the pages and the versions draw from the
      // engine's state).
      settings_->ShowTagFirmware();
      break;
    case AnswerKind::Live:
      if (engine_->Features().liveValues) live_->Show(answer.live);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// What the engine's intents did

void TMainForm::TagConnecting() {
  link_->ShowTagConnecting();
  // A tag checked afresh: its indicators red, nothing of the last tag shown.
  if (RunMode() != RunModeCheck) return;
  check_->Show();
  link_->ClearTagName();
}

// ---------------------------------------------------------------------------------------------
// The engine's state

void TMainForm::DrawState(const jobs::EngineState& state) {
  pages_->Draw(state);
  link_->Draw(state);
  settings_->Draw(state);
  live_->Draw(state);
  firmware_->Draw(state);
}

void TMainForm::WatchPresses() {
  // A press may go straight to a job (live values, a settings read or write, an update): the
  // engine's state is looked at once it has been handled.
  auto note = [this] { engine_->NoteStateChange(); };
  for (QAbstractButton* button : findChildren<QAbstractButton*>())
    connect(button, &QAbstractButton::clicked, this, note);
  for (QListWidget* list : findChildren<QListWidget*>()) {
    connect(list, &QListWidget::currentRowChanged, this, note);
    connect(list, &QListWidget::itemDoubleClicked, this, note);
  }
  for (QShortcut* shortcut : findChildren<QShortcut*>())
    connect(shortcut, &QShortcut::activated, this, note);
}

// ---------------------------------------------------------------------------------------------
// A capture of the exchange with the adapter

bool TMainForm::StartCapture(const QString& path) {
  const std::string why = drivers_->Capture().Start(path.toStdString(), "vxorial",
                                                    VX_PROGRAM_VERSION);
  if (!why.empty()) {
    log_->AppendLogLine(QStringLiteral("Запись обмена с адаптером в %1 не начата: %2")
                            .arg(path, QString::fromLocal8Bit(why.c_str())),
                        LogError);
    return false;
  }
  log_->AppendLogLine(QStringLiteral("Обмен с адаптером записывается в %1").arg(path),
                      LogSuccess);
  return true;
}

void TMainForm::ToggleCapture() {
  CaptureWriter& capture = drivers_->Capture();
  if (capture.Active()) {
    const QString path = QString::fromStdString(capture.Path());
    capture.Stop();
    log_->AppendLogLine(QStringLiteral("Запись обмена с адаптером в %1 закончена").arg(path),
                        LogInfo);
    return;
  }
  const QString path =
      dialogs_->SaveFileName(this, QStringLiteral("Записывать обмен с адаптером"),
                             QStringLiteral("Запись обмена (*.vxcap);;Все файлы (*)"));
  if (!path.isEmpty()) StartCapture(path);
}
