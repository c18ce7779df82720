#include "jobs/FirmwareUpdateJob.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <optional>

#include "base/LogLevel.h"
#include "dfu/EraserImage.h"
#include "jobs/Engine.h"
#include "jobs/TagRequests.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

using dfu::BootloaderJob;
using dfu::DfuState;
using dfu::ImageLoad;

namespace {

constexpr uint32_t kOldBootloader = 200;  // at most this: the eraser goes first

// One read of the file; a firmware image is never this large, so more is not read.
constexpr qint64 kReadLimit = static_cast<qint64>(dfu::kMaxFileSize) + 1;

const char* const kFileUnreadable = "Прочитать файл не удалось";
const char* const kEraserUnreadable = "Прочитать файл \"стиратель\"не удалось";
const char* const kNoFile = "Не выбран файл прошивки";

// Whole seconds, rounded up: a wait with any time left shows at least 1.
int SecondsUp(uint32_t ms) {
  return static_cast<int>((ms + 999) / 1000);
}

}  // namespace

FirmwareUpdateJob::FirmwareUpdateJob(Clock& clock, Engine& engine, FirmwareUpdateListener& listener)
    : clock_(clock),
      engine_(engine),
      listener_(listener),
      workTimer_(clock, "DfuWorkTimer", 1, false,
                 [this] {
                   engine_.Dfu().Tick();
                   WatchProgress();
                   listener_.UpdateProgressed();
                 }),
      restartWaitTimer_(clock, "WDT_HardReloadTimer", 1000, false, [this] { RestartWaitTick(); }),
      stallTimer_(clock, "UpdateStallTimer", kStallMs, false, [this] { Stalled(); }),
      reconnectTimer_(clock, "DfuReconnectTimer", kReconnectAfterResetMs, false,
                      [this] {
                        reconnectTimer_.SetEnabled(false);
                        if (engine_.BootloaderWorkRuns()) ConnectToBootloader();
                      }),
      stepTimer_(clock, "UpdateStepTimer", kEnterBootloaderMs, false, [this] { StepOver(); }) {}

void FirmwareUpdateJob::WaitThen(Step step, uint32_t ms) {
  pending_ = step;
  stepFrom_ = clock_.TickCount();
  stepTimer_.SetEnabled(false);
  stepTimer_.SetInterval(ms);
  stepTimer_.SetEnabled(true);
}

void FirmwareUpdateJob::CancelStep() {
  pending_ = Step::None;
  stepTimer_.SetEnabled(false);
}

void FirmwareUpdateJob::StepOver() {
  const Step step = pending_;
  CancelStep();
  switch (step) {
    case Step::None:
      return;
    case Step::EnterBootloader:
      // The session closes and reopens itself, and its scan looks for bootloaders.
      engine_.SetRunMode(RunModeFirmwareUpdate);
      engine_.ToggleSession(SessionCause::Program);
      return;
    case Step::SecondPass:
      ConnectToBootloader();
      return;
  }
}

FirmwareUpdateState FirmwareUpdateJob::State() const {
  if (ending_ != Ending::None) return FirmwareUpdateState::Ending;
  switch (engine_.Dfu().Job()) {
    case BootloaderJob::None:
      return FirmwareUpdateState::Idle;
    case BootloaderJob::Recovery:
      return FirmwareUpdateState::Recovering;
    case BootloaderJob::Update:
      break;
  }
  // From the job's word on the erase pass (a second after its activation) on.
  const bool waiting = engine_.Dfu().EraseCompleted() && !restartWaitOver_ &&
                       restartWaitTimer_.Enabled() &&
                       engine_.Dfu().Wait().next != dfu::DfuStep::Activated;
  return waiting ? FirmwareUpdateState::WaitingForRestart : FirmwareUpdateState::Updating;
}

UpdateWait FirmwareUpdateJob::Wait() const {
  UpdateWait wait;
  if (engine_.Dfu().Job() == BootloaderJob::None) return wait;
  if (ending_ != Ending::None) {
    wait.what = UpdateWaitFor::BootloaderReset;
    return wait;
  }
  if (pending_ == Step::EnterBootloader) {
    wait.what = UpdateWaitFor::SessionReopen;
    return wait;
  }
  if (pending_ == Step::SecondPass) {
    wait.what = UpdateWaitFor::SecondPass;
    wait.seconds = static_cast<int>(kSecondPassMs / 1000);
    wait.secondsLeft =
        SecondsUp(kSecondPassMs - std::min(kSecondPassMs, clock_.TickCount() - stepFrom_));
    return wait;
  }
  if (State() == FirmwareUpdateState::WaitingForRestart) {
    wait.what = UpdateWaitFor::TagRestart;
    wait.seconds = kRestartWaitSeconds;
    wait.secondsLeft = std::max(0, kRestartWaitSeconds - restartWaitSeconds_);
    return wait;
  }
  // Once the exchange has begun, its stage says what goes on.
  if (engine_.Dfu().Progress().stage != dfu::DfuStage::Idle) return wait;
  using adapter::LinkState;
  switch (engine_.Link().State()) {
    case LinkState::Closed:
    case LinkState::ClosingDisconnectSent:
    case LinkState::Closing:
      wait.what = UpdateWaitFor::SessionReopen;
      break;
    case LinkState::PreparingRadio:
      wait.what = UpdateWaitFor::RadioPreparation;
      wait.steps = 4;
      wait.step = static_cast<int>(engine_.Link().NextRadioStep()) + 1;
      break;
    case LinkState::Scanning:
      wait.what = UpdateWaitFor::BootloaderScan;
      break;
    case LinkState::Connecting:
      wait.what = UpdateWaitFor::BootloaderConnection;
      break;
    case LinkState::Connected:
      wait.what = UpdateWaitFor::DfuStart;
      // The session's three seconds before Start DFU.
      if (const dfu::DfuWait w = engine_.Dfu().Wait(); w.next == dfu::DfuStep::StartDfu) {
        wait.seconds = SecondsUp(w.ms);
        wait.secondsLeft = SecondsUp(w.leftMs);
      }
      break;
  }
  return wait;
}

std::string WaitText(const UpdateWait& wait) {
  switch (wait.what) {
    case UpdateWaitFor::Nothing:
      return {};
    case UpdateWaitFor::SessionReopen:
      return "Ожидание: метка переходит в загрузчик, адаптер переподключается";
    case UpdateWaitFor::RadioPreparation:
      return "Ожидание: подготовка радиомодуля адаптера к поиску загрузчика (шаг " +
             std::to_string(wait.step) + " из " + std::to_string(wait.steps) + ")";
    case UpdateWaitFor::BootloaderScan:
      return "Ожидание: поиск загрузчика метки (DfuTarg)";
    case UpdateWaitFor::BootloaderConnection:
      return "Ожидание: подключение к загрузчику метки";
    case UpdateWaitFor::DfuStart:
      return "Ожидание: загрузчик подключен, обновление начинается";
    case UpdateWaitFor::TagRestart:
      return "Перезапуск стертой метки: осталось " + std::to_string(wait.secondsLeft.value_or(0)) +
             " с";
    case UpdateWaitFor::SecondPass:
      return "Ожидание: второй проход, подключение к загрузчику через " +
             std::to_string(wait.secondsLeft.value_or(0)) + " с";
    case UpdateWaitFor::BootloaderReset:
      return "Ожидание: загрузчик метки перезапускается, адаптер отключается";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Images

// A firmware file's content parsed, and held to what the bootloader takes: an image that is not
// whole words would be refused at Start DFU, after the eraser pass of an old bootloader had
// wiped the tag. The red line of a failure is logged.
ImageLoad FirmwareUpdateJob::Examine(std::span<const uint8_t> content, bool eraser,
                                     std::optional<dfu::FirmwareImage>& image) {
  image = dfu::ParseFirmwareImage(content);
  if (!image) {
    engine_.Link().Log(LogError, "%s", eraser ? kEraserUnreadable : kFileUnreadable);
    return ImageLoad::Unreadable;
  }
  if (!dfu::WholeWords(image->size)) {
    engine_.Link().Log(LogError, "%s", dfu::NotWholeWordsLine(image->size, eraser).c_str());
    image.reset();
    return ImageLoad::NotWholeWords;
  }
  // A file cut short in copying still parses: the line says so before anything is sent.
  if (const std::string warning = dfu::FileLengthWarning(content, eraser);
      !warning.empty() && !(lengthWarned_ && !eraser)) {
    engine_.Link().Log(LogError, "%s", warning.c_str());
    if (!eraser) lengthWarned_ = true;
  }
  return ImageLoad::Loaded;
}

ImageLoad FirmwareUpdateJob::Load(std::span<const uint8_t> content, bool eraser) {
  std::optional<dfu::FirmwareImage> image;
  const ImageLoad load = Examine(content, eraser, image);
  if (load != ImageLoad::Loaded) return load;
  engine_.Dfu().LoadImage(*image);
  eraserLoaded_ = eraser;
  listener_.ImageLoaded(*image, eraser);
  return ImageLoad::Loaded;
}

namespace {

// Why a file cannot be opened, in the user's words; the system's own text otherwise.
QString OpenFailure(const QString& path, const QFile& file) {
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("файл не найден");
  if (info.isDir()) return QStringLiteral("это папка, а не файл");
  if (!info.isReadable()) return QStringLiteral("нет прав на чтение файла");
  return file.errorString();
}

}  // namespace

ImageLoad FirmwareUpdateJob::LoadFirmwareFile(const QString& path) {
  lengthWarned_ = false;
  return ReloadFirmwareFile(path);
}

ImageLoad FirmwareUpdateJob::ReloadFirmwareFile(const QString& path) {
  engine_.Dfu().DiscardImage();
  eraserLoaded_ = false;
  const ImageLoad load = ReadAndLoad(path);
  if (load != ImageLoad::Loaded) listener_.ImageCleared();
  return load;
}

ImageLoad FirmwareUpdateJob::ReadAndLoad(const QString& path) {
  if (path.isEmpty()) {
    engine_.Link().Log(LogError, "%s", kNoFile);
    return ImageLoad::NotChosen;
  }
  QFile file(path);
  const auto cannotRead = [&](const QString& why) {
    engine_.Link().Log(LogError, "Не удалось прочитать файл прошивки \"%s\": %s",
                       path.toUtf8().constData(), why.toUtf8().constData());
    return ImageLoad::NotOpened;
  };
  if (!file.open(QIODevice::ReadOnly)) return cannotRead(OpenFailure(path, file));
  const QByteArray bytes = file.read(kReadLimit);
  if (file.error() != QFileDevice::NoError) return cannotRead(file.errorString());
  file.close();
  return Load(std::span(reinterpret_cast<const uint8_t*>(bytes.constData()),
                        static_cast<size_t>(bytes.size())),
              false);
}

ImageLoad FirmwareUpdateJob::LoadEraser() {
  engine_.Dfu().DiscardImage();
  eraserLoaded_ = false;
  const auto bytes = dfu::LoadEraserImage();
  if (!bytes) return ImageLoad::NotOpened;
  return Load(*bytes, true);
}

ImageLoad FirmwareUpdateJob::CheckEraser() {
  const auto bytes = dfu::LoadEraserImage();
  if (!bytes) {
    // Nothing to flash first: as unusable as an eraser that does not parse.
    engine_.Link().Log(LogError, "%s", kEraserUnreadable);
    return ImageLoad::NotOpened;
  }
  std::optional<dfu::FirmwareImage> image;
  return Examine(*bytes, true, image);
}

// A file that cannot be opened or read (its line has said which and why) or that is not an
// image gets "Не выбран файл прошивки"; an empty path has had that line already, and an image
// the bootloader would refuse has had its own, which says what to do.
bool FirmwareUpdateJob::ImageReady(ImageLoad load) {
  if (load == ImageLoad::Loaded) return true;
  if (load != ImageLoad::NotWholeWords && load != ImageLoad::NotChosen)
    engine_.Link().Log(LogError, "%s", kNoFile);
  return false;
}

// ---------------------------------------------------------------------------------------------
// The update

void FirmwareUpdateJob::PressUpdate(const QString& path) {
  // An end under way finishes by itself: a second press is no second end.
  if (ending_ != Ending::None) return;
  engine_.Dfu().NewUpdate();
  if (engine_.Dfu().Job() != BootloaderJob::Update)
    Start(path);
  else
    End();
}

void FirmwareUpdateJob::Start(const QString& path) {
  dfu::DfuSession& dfu = engine_.Dfu();
  dfu.SetEraseCompleted(false);
  dfu.SetErasePending(engine_.Versions().loader <= kOldBootloader);
  dfu.SetApplicationErased(false);
  path_ = path;
  tagNumber_ = engine_.Link().TagNumber();
  const ImageLoad load = LoadFirmwareFile(path_);
  restartWaitOver_ = false;
  restartWaitSeconds_ = 0;
  // Nothing goes to the tag unless its bootloader will take every image of the update: the
  // file, and on an old bootloader the eraser before it.
  if (!ImageReady(load)) return;
  if (dfu.ErasePending() && CheckEraser() != ImageLoad::Loaded) return;
  // On an old bootloader the one-second count runs from here: an erase pass that has not
  // finished when it runs out ends the update.
  if (dfu.ErasePending()) restartWaitTimer_.SetEnabled(true);
  engine_.Link().Log(LogSuccess, "Работа с загрузчиком начата");
  dfu.SetJob(BootloaderJob::Update);
  RearmStallWatch();
  workTimer_.SetEnabled(true);
  engine_.HaltLiveValues();
  listener_.LeavingApplication();
  engine_.Link().Poller().Stop();
  listener_.UpdateJobChanged();

  // Without a session the job stays: the next press ends the update.
  if (!SendTagRequest(engine_.Link(), tag::CmdStartBootloader)) return;
  // A second for the request to reach the tag, which then restarts in its bootloader; the
  // session closes and reopens for it after that (StepOver).
  WaitThen(Step::EnterBootloader, kEnterBootloaderMs);
}

// An update that ends before its firmware is in (the user's end, or the wait of a two-pass
// update running out) says what it leaves on the tag, and when the tag can be flashed again:
// a bootloader that heard the reset starts afresh at once; one that did not keeps the broken
// transfer, and refuses a new one, until its own time-out. A refusal or a lost link has said
// so.
void FirmwareUpdateJob::SayWhatAnEndLeaves(bool resetSent) {
  const dfu::DfuSession& dfu = engine_.Dfu();
  const dfu::DfuProgress p = dfu.Progress();
  const bool flashed = p.stage == dfu::DfuStage::Finished && !p.erasePass;
  if (flashed || dfu.State() == DfuState::Failed) return;
  if (dfu.TagErased())
    engine_.Link().Log(LogError,
                       "Прошивка прервана. Загрузчик уже стер прежнюю прошивку метки, метка "
                       "осталась в загрузчике: нажмите \"Зашить стертую метку\" с файлом "
                       "прошивки, чтобы вернуть ее к работе %s",
                       resetSent ? "— сразу, как только адаптер снова открыт (загрузчик "
                                   "перезапущен)"
                                 : "через две минуты, когда загрузчик сам сбросит прерванную "
                                   "передачу");
  else
    engine_.Link().Log(LogInfo, "Прошивка прервана до стирания метки: ее прошивка не изменена");
}

// The user's end, a one-pass update activated, or an erase pass that did not finish in time.
void FirmwareUpdateJob::End() {
  if (ending_ != Ending::None) return;
  // Nothing the update waited to do follows its end.
  CancelStep();
  engine_.Dfu().CancelWait();
  stallTimer_.SetEnabled(false);
  restartWaitTimer_.SetEnabled(false);
  reconnectTimer_.SetEnabled(false);
  // The reset before the session's close: the disconnect and the radio off come a second after
  // it (ResetDone).
  if (engine_.Dfu().ResetDevice()) {
    ending_ = Ending::Update;
    listener_.UpdateJobChanged();
    return;
  }
  FinishEnd(false);
}

void FirmwareUpdateJob::FinishEnd(bool resetSent) {
  ending_ = Ending::None;
  engine_.Dfu().CancelWait();
  SayWhatAnEndLeaves(resetSent);
  engine_.SetRunMode(RunModeConfig);
  // The job still runs while the session button is pressed: a session it opens offers no
  // recovery yet. A session that went during the reset's second (its adapter gone) stays
  // closed: the press would open one.
  if (!resetSent || engine_.Link().SessionOpen()) engine_.ToggleSession(SessionCause::Program);
  workTimer_.SetEnabled(false);
  // A finished recovery ends here too; its button must not go on saying it runs.
  engine_.Dfu().SetJob(BootloaderJob::None);
  listener_.UpdateJobChanged();
  listener_.UpdateEnded();
}

void FirmwareUpdateJob::Proceed() {
  engine_.Dfu().NewUpdate();
  if (engine_.Versions().loader > kOldBootloader || !engine_.Dfu().EraseCompleted()) {
    End();
    return;
  }
  // Second pass: the eraser is in and the wait is over; it connects three seconds later.
  if (restartWaitOver_) {
    restartWaitTimer_.SetEnabled(false);
    engine_.Link().Log(LogSuccess, "Подготовка к прошивке закончена");
    WaitThen(Step::SecondPass, kSecondPassMs);
    return;
  }
  // Waiting for the erased tag's restart.
  engine_.Link().Log(LogSuccess, "Подготовка к прошивке...");
  restartWaitTimer_.SetEnabled(true);
  engine_.Link().Log(LogInfo, "Осталось %d, c.", kRestartWaitSeconds - restartWaitSeconds_);
}

void FirmwareUpdateJob::RestartWaitTick() {
  // The restart wait moves on by itself: it is progress.
  if (engine_.Dfu().Job() == BootloaderJob::Update) RearmStallWatch();
  ++restartWaitSeconds_;
  if (restartWaitSeconds_ > kRestartWaitSeconds) {
    restartWaitOver_ = true;
    restartWaitTimer_.SetEnabled(false);
    restartWaitSeconds_ = 0;
    Proceed();
    return;
  }
  if (engine_.Versions().loader <= kOldBootloader && engine_.Dfu().EraseCompleted()) {
    const int left = kRestartWaitSeconds - restartWaitSeconds_;
    if (left % 10 == 0 && left >= 10) engine_.Link().Log(LogInfo, "Осталось %d, cекунд", left);
  }
  // The seconds left of the wait are shown as they go.
  listener_.UpdateProgressed();
}

// ---------------------------------------------------------------------------------------------
// Connections to the bootloader

void FirmwareUpdateJob::ConnectToBootloader() {
  // A connection asked for meanwhile (the hidden button, a scan begun) is the second pass's.
  if (pending_ == Step::SecondPass) CancelStep();
  // Every connection starts from a freshly loaded image, held to the bootloader's rule again.
  const ImageLoad load = engine_.Dfu().ErasePass() ? LoadEraser() : ReloadFirmwareFile(path_);
  if (!ImageReady(load)) return;
  engine_.ForgetTag();
  engine_.Link().ResetNoNotificationCount();
  if (!engine_.Link().SessionOpen()) return;
  engine_.Link().Connect("DfuTarg");
  engine_.Link().NumberTag(tagNumber_);
  listener_.UpdateProgressed();  // the wait is for the connection now
}

void FirmwareUpdateJob::BootloaderConnected() {
  // An end under way starts nothing with the bootloader.
  if (ending_ != Ending::None) return;
  engine_.Dfu().SetState(DfuState::Start);
  workTimer_.SetEnabled(true);
}

void FirmwareUpdateJob::Notification(const uint8_t* data, uint8_t count) {
  // The bootloader is being reset: a late answer of the exchange moves nothing on.
  if (ending_ != Ending::None) return;
  engine_.Dfu().HandleNotification(data, count);
  WatchProgress();
  listener_.UpdateProgressed();
}

// ---------------------------------------------------------------------------------------------
// Recovery

void FirmwareUpdateJob::Stop() {
  if (engine_.Dfu().Job() == BootloaderJob::Update) PressUpdate(path_);
  if (engine_.Dfu().Job() == BootloaderJob::Recovery) PressRecovery(path_);
}

void FirmwareUpdateJob::PressRecovery(const QString& path) {
  if (ending_ != Ending::None) return;
  // The tag sits in its bootloader already: the firmware file goes in at once.
  dfu::DfuSession& dfu = engine_.Dfu();
  dfu.SetErasePending(false);
  dfu.SetEraseCompleted(true);
  if (dfu.Job() == BootloaderJob::Recovery) {
    EndRecovery();
    return;
  }
  path_ = path;
  tagNumber_ = 0;
  if (!ImageReady(LoadFirmwareFile(path_))) return;
  engine_.SetRunMode(RunModeRecovery);
  dfu.SetJob(BootloaderJob::Recovery);
  // A recovery waits for its tag as long as the user brings it: its watch begins with the
  // exchange.
  stallTimer_.SetEnabled(false);
  watched_ = {};
  listener_.UpdateJobChanged();
  ConnectToBootloader();
}

void FirmwareUpdateJob::EndRecovery() {
  CancelStep();
  engine_.Dfu().CancelWait();
  stallTimer_.SetEnabled(false);
  reconnectTimer_.SetEnabled(false);
  // As at the end of an update: a connected bootloader is reset a second before the session
  // closes, so that the next "Зашить стертую метку" finds it fresh.
  if (engine_.Link().TagConnected() && engine_.Dfu().ResetDevice()) {
    ending_ = Ending::Recovery;
    listener_.UpdateJobChanged();
    return;
  }
  FinishRecoveryEnd(false);
}

void FirmwareUpdateJob::FinishRecoveryEnd(bool resetSent) {
  ending_ = Ending::None;
  engine_.Dfu().CancelWait();
  SayWhatAnEndLeaves(resetSent);
  engine_.Dfu().SetJob(BootloaderJob::None);
  engine_.SetRunMode(RunModeConfig);
  if (!resetSent || engine_.Link().SessionOpen()) engine_.ToggleSession(SessionCause::Program);
  // As at the end of an update: an idle 1 ms work tick would only burn time.
  workTimer_.SetEnabled(false);
  listener_.UpdateJobChanged();
}

// ---------------------------------------------------------------------------------------------
// Ends that the link or the bootloader bring

void FirmwareUpdateJob::LinkLost() {
  // The end's reset drops the bootloader's link, and an adapter gone meanwhile changes nothing
  // of the end under way.
  if (ending_ != Ending::None) return;
  // Waiting on would only end in "Нет ответа" and a stalled page: say what happened and end the
  // work as the user's button would. A tag left erased is finished with "Зашить стертую метку".
  engine_.Link().Poller().Stop();
  engine_.Dfu().Abandon();
  engine_.Link().Log(LogError,
                     "Связь с загрузчиком метки потеряна, прошивка прервана. Если метка "
                     "осталась стертой, поднесите ее к адаптеру и нажмите \"Зашить стертую "
                     "метку\" через две минуты, когда загрузчик сам сбросит прерванную "
                     "передачу");
  if (engine_.RunMode() == RunModeRecovery)
    PressRecovery(path_);
  else
    PressUpdate(path_);
}

void FirmwareUpdateJob::ReconnectAfterReset() {
  // The reset closes the bootloader's link; it is connected again once it advertises anew.
  engine_.Link().Poller().Stop();
  reconnectTimer_.SetEnabled(true);
}

void FirmwareUpdateJob::ResetDone() {
  // The hidden "Restart device" alone has nothing to go on with.
  switch (ending_) {
    case Ending::None:
      return;
    case Ending::Update:
      FinishEnd(true);
      return;
    case Ending::Recovery:
      FinishRecoveryEnd(true);
      return;
  }
}

void FirmwareUpdateJob::FinishEnding() {
  if (ending_ == Ending::None) return;
  // The reset is out before the close's commands (an inline worker writes it now; a worker
  // thread has had it since the end began).
  engine_.Link().Pump();
  ResetDone();
}

void FirmwareUpdateJob::Failed(uint8_t, uint8_t) {
  // The bootloader refused a request (the session has said so). Only an update or a recovery
  // has anything to end.
  if (!engine_.BootloaderWorkRuns()) return;
  engine_.Link().Poller().Stop();
  // The bootloader keeps a refused transfer and would answer the next Start DFU with "invalid
  // state" until its time-out; either end resets it, so "Зашить стертую метку" begins afresh.
  if (engine_.RunMode() == RunModeRecovery)
    PressRecovery(path_);
  else
    PressUpdate(path_);
}

// ---------------------------------------------------------------------------------------------
// The watch on an update that no longer moves on

void FirmwareUpdateJob::RearmStallWatch() {
  watched_ = engine_.Dfu().Progress();
  stallTimer_.SetEnabled(false);
  stallTimer_.SetEnabled(true);
}

void FirmwareUpdateJob::WatchProgress() {
  if (engine_.Dfu().Job() == BootloaderJob::None) return;
  const dfu::DfuProgress p = engine_.Dfu().Progress();
  const bool moved = p.stage != watched_.stage || p.erasePass != watched_.erasePass ||
                     p.percent != watched_.percent;
  // A recovery is watched once its exchange has begun.
  if (moved && (engine_.Dfu().Job() == BootloaderJob::Update || p.stage != dfu::DfuStage::Idle))
    RearmStallWatch();
}

void FirmwareUpdateJob::Stalled() {
  stallTimer_.SetEnabled(false);
  if (engine_.Dfu().Job() == BootloaderJob::None) return;
  engine_.Link().Log(LogError,
                     "Прошивка не продвигается %d с: она прервана, как ее прерывает кнопка",
                     kStallMs / 1000);
  Stop();
}

}  // namespace vx::jobs
