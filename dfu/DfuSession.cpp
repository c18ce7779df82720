#include "dfu/DfuSession.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vx::dfu {

namespace {

enum Level { Info = 0, Error = 1, Success = 2 };

constexpr uint32_t kStepWaitMs = 1000;
constexpr uint32_t kConnectWaitMs = 3000;

const char* const kNoAdapter = "Нет открытых устройств";
const char* const kRequestSent = "Запрос отправлен в устройство";

// The numbers in the notification lines are the bytes taken as signed 8-bit values.
std::string Signed(const char* text, uint8_t value) {
  return text + std::to_string(static_cast<int8_t>(value));
}

}  // namespace

std::string StageName(DfuStage stage, bool erasePass) {
  switch (stage) {
    case DfuStage::Idle:
      return "Ожидание";
    case DfuStage::Starting:
      return "Запуск обновления";
    case DfuStage::Initialising:
      return "Передача параметров образа";
    case DfuStage::Preparing:
      return "Подготовка к передаче";
    case DfuStage::Transferring:
      return erasePass ? "Стирание" : "Передача образа";
    case DfuStage::Validating:
      return "Проверка образа";
    case DfuStage::Activating:
      return "Запуск образа";
    case DfuStage::Finished:
      return erasePass ? "Стирание завершено" : "Прошивка завершена";
    case DfuStage::Failed:
      return erasePass ? "Стирание прервано" : "Прошивка прервана";
  }
  return {};
}

std::string FailureLine(uint8_t status, bool tagErased, bool erasePass) {
  std::string meaning;
  switch (status) {
    case StatusInvalidState:
      meaning = "неверное состояние (код 2): загрузчик не ожидал этого запроса";
      break;
    case StatusNotSupported:
      meaning =
          "не поддерживается (код 3): загрузчик не принимает такой запрос или образ "
          "такого размера";
      break;
    case StatusDataSize:
      meaning = "превышен размер данных (код 4): образ больше, чем принимает загрузчик";
      break;
    case StatusCrcError:
      meaning = "ошибка CRC (код 5): образ дошел до метки искаженным";
      break;
    case StatusOperationFailed:
      meaning =
          "операция не выполнена (код 6): загрузчик не принял образ, например образ не "
          "для этой метки";
      break;
    default:
      meaning = Signed("неизвестный код ответа ", status);
      break;
  }
  std::string advice;
  if (tagErased)
    advice = AdviceAfterBreak(true);
  else if (erasePass)
    advice = "Прошивка метки не изменена";
  else
    advice = "Прошивка метки не изменена. Выберите другой файл прошивки";
  return "Загрузчик метки отказал — " + meaning + ". " + advice;
}

std::string AdviceAfterBreak(bool tagErased) {
  if (tagErased)
    return "Прежняя прошивка метки стерта, метка осталась в загрузчике: нажмите \"Зашить "
           "стертую метку\" с исправным файлом прошивки, чтобы вернуть ее к работе";
  return "Прошивка метки не изменена";
}

std::string StepName(DfuStep step) {
  switch (step) {
    case DfuStep::None:
      return {};
    case DfuStep::StartDfu:
      return "запуск обновления";
    case DfuStep::ImageSize:
      return "размер образа";
    case DfuStep::InitStart:
      return "начало инициализации";
    case DfuStep::InitPacket:
      return "пакет инициализации";
    case DfuStep::InitEnd:
      return "конец инициализации";
    case DfuStep::ReceiptRequest:
      return "запрос квитанций";
    case DfuStep::ReceiveImage:
      return "прием образа";
    case DfuStep::StartTransfer:
      return "передача образа";
    case DfuStep::Validate:
      return "проверка образа";
    case DfuStep::Activate:
      return "запуск образа";
    case DfuStep::Activated:
      return "завершение прохода";
    case DfuStep::ResetDone:
      return "перезапуск загрузчика";
  }
  return {};
}

TransferEstimate EstimateTransfer(uint32_t bytesSent, uint32_t totalBytes, uint64_t elapsedMs) {
  TransferEstimate estimate;
  if (elapsedMs == 0 || bytesSent == 0) return estimate;
  estimate.bytesPerSecond =
      static_cast<double>(bytesSent) * 1000.0 / static_cast<double>(elapsedMs);
  const uint32_t left = totalBytes > bytesSent ? totalBytes - bytesSent : 0;
  estimate.secondsLeft = static_cast<uint32_t>(std::ceil(left / estimate.bytesPerSecond));
  return estimate;
}

DfuSession::DfuSession(Clock& clock, DfuLink& link, DfuListener& listener, DfuOptions options)
    : clock_(clock),
      link_(link),
      listener_(listener),
      options_(options),
      waitTimer_(clock, "DfuStepTimer", kStepWaitMs, false, [this] { WaitOver(); }) {}

// ---------------------------------------------------------------------------------------------
// The waits

void DfuSession::WaitThen(DfuStep step, uint32_t ms) {
  waitFor_ = step;
  waitMs_ = ms;
  waitFrom_ = clock_.TickCount();
  // Off and on again: a wait armed anew counts from now.
  waitTimer_.SetEnabled(false);
  waitTimer_.SetInterval(ms);
  waitTimer_.SetEnabled(true);
}

void DfuSession::CancelWait() {
  waitFor_ = DfuStep::None;
  waitTimer_.SetEnabled(false);
}

DfuWait DfuSession::Wait() const {
  if (waitFor_ == DfuStep::None) return {};
  const uint32_t passed = clock_.TickCount() - waitFrom_;
  return {waitFor_, waitMs_, passed < waitMs_ ? waitMs_ - passed : 0};
}

void DfuSession::WaitOver() {
  const DfuStep step = waitFor_;
  // The step may arm the next wait.
  CancelWait();
  switch (step) {
    case DfuStep::None:
      return;
    case DfuStep::StartDfu:
      StartDfu();
      return;
    case DfuStep::ImageSize:
      SendImageSize();
      return;
    case DfuStep::InitStart:
      InitStart();
      return;
    case DfuStep::InitPacket:
      if (SendInitPacket()) WaitThen(DfuStep::InitEnd, kStepWaitMs);
      return;
    case DfuStep::InitEnd:
      InitEnd();
      return;
    case DfuStep::ReceiptRequest:
      RequestReceipts();
      return;
    case DfuStep::ReceiveImage:
      ReceiveImage();
      return;
    case DfuStep::StartTransfer:
      StartTransfer();
      return;
    case DfuStep::Validate:
      ValidateImage();
      return;
    case DfuStep::Activate:
      ActivateImage();
      return;
    case DfuStep::Activated:
      listener_.Activated();
      return;
    case DfuStep::ResetDone:
      listener_.ResetDone();
      return;
  }
}

bool DfuSession::Exchanging() const {
  // The reset's second: the bootloader drops its link with the reset; that is no lost link.
  if (waitFor_ == DfuStep::ResetDone) return false;
  if (waitFor_ != DfuStep::None && waitFor_ != DfuStep::Activated) return true;
  return stage_ != DfuStage::Idle && stage_ != DfuStage::Activating &&
         stage_ != DfuStage::Finished && stage_ != DfuStage::Failed;
}

// ---------------------------------------------------------------------------------------------
// The image and the update

void DfuSession::DiscardImage() {
  image_ = FirmwareImage{};
  ForgetFailure();
}

void DfuSession::LoadImage(FirmwareImage image) {
  image_ = std::move(image);
  image_.sendOffset = 0;
  image_.packetsSent = 0;
  image_.lastPercent = 0;
  ForgetFailure();
}

void DfuSession::ForgetFailure() {
  // A new image starts afresh: what the exchange of the old one waited to do goes (not the
  // reset's second, which ends what runs). A session still running keeps its state.
  if (waitFor_ != DfuStep::ResetDone) CancelWait();
  if (state_ == DfuState::Failed) state_ = DfuState::Idle;
  stage_ = DfuStage::Idle;
  failure_.reset();
}

void DfuSession::NewUpdate() {
  lastStage_ = 0;
  retryCount_ = 0;
  restartedAfterInvalidState_ = false;
}

bool DfuSession::AnswerGaveUp() {
  // A wait of the exchange awaits nothing from the bootloader: its step asks anew.
  if (Waiting()) return false;
  if (RetryAfterTimeout()) return true;
  if (state_ == DfuState::AwaitReceipt && stage_ == DfuStage::Transferring &&
      resumedWithoutReceipt_) {
    // Asked once already and no receipt since: this bootloader sends none, and a packet a
    // second would take the better part of an hour.
    BreakOff(OpReceipt, "Загрузчик метки не присылает квитанций на пакеты, прошивка прервана");
    return true;
  }
  if (state_ == DfuState::AwaitReceipt && stage_ == DfuStage::Transferring) {
    // The receipt (or, after the last packet, the response to receive) did not come. The
    // packet may have got through and only its receipt been lost; the bootloader says how
    // much it has. Over a link that is gone the polls for its answer hear so.
    state_ = DfuState::AskingReceivedSize;
    link_.SetQuietAnswers(false);
    if (!BeginWrite(Poll::Stop)) return true;
    Send(ImageSizeRequestWrite());
    Log(Info, "Квитанция загрузчика не получена: запрошено, сколько байт образа он принял");
    AwaitResponse();
    return true;
  }
  if (!Exchanging()) return false;
  // Nothing else is begun again: waiting on would leave the update standing for ever.
  uint8_t awaited = OpImageSizeRequest;
  if (state_ != DfuState::AskingReceivedSize) {
    switch (lastStage_) {
      case 1:
        awaited = OpStartDfu;
        break;
      case 2:
        awaited = OpInitParams;
        break;
      case 7:
        awaited = OpValidate;
        break;
      default:
        awaited = OpReceiveImage;
        break;
    }
  }
  BreakOff(awaited, "Загрузчик метки не ответил, прошивка прервана");
  return true;
}

bool DfuSession::RetryAfterTimeout() {
  // After a refusal or a lost link there is nothing to begin again.
  if (state_ == DfuState::Failed || retryCount_ >= 1 || lastStage_ > 2) return false;
  ++retryCount_;
  state_ = static_cast<DfuState>(lastStage_);
  return true;
}

void DfuSession::Tick() {
  // A stage is begun once: it is remembered as the last begun (for the give-up retry), the
  // state goes idle until its response, and its first write follows a wait.
  auto begin = [this](int stage, DfuStep first, uint32_t waitMs) {
    lastStage_ = stage;
    state_ = DfuState::Idle;
    WaitThen(first, waitMs);
  };
  // What the wait leads to comes first; a state set meanwhile (a notification) waits for it.
  if (Waiting()) return;
  switch (state_) {
    case DfuState::Idle:
    case DfuState::AwaitReceipt:
    case DfuState::AskingReceivedSize:
    case DfuState::Restarting:
    case DfuState::Failed:
      return;
    case DfuState::Start:
      begin(1, DfuStep::StartDfu, kConnectWaitMs);
      return;
    case DfuState::Init:
      begin(2, DfuStep::InitStart, kStepWaitMs);
      return;
    case DfuState::ReceiveSetup:
      begin(3, DfuStep::ReceiptRequest, kStepWaitMs);
      return;
    case DfuState::PacketAcked:  // the receipt came: the next packet goes on this tick
    case DfuState::SendPacket:
      SendPacketStep();
      return;
    case DfuState::Validate:
      link_.SetQuietAnswers(false);
      begin(7, DfuStep::Validate, kStepWaitMs);
      return;
    case DfuState::Activate:
      begin(8, DfuStep::Activate, kStepWaitMs);
      return;
  }
}

void DfuSession::SendPacketStep() {
  link_.SetQuietAnswers(true);
  // Nothing left to send (a transfer restarted by hand past its end): wait for the response.
  if (!image_.loaded || image_.packetsSent >= image_.packetCount || !SendNextPacket()) {
    state_ = DfuState::AwaitReceipt;
    return;
  }
  const int percent = static_cast<int>(uint64_t{image_.packetsSent} * 100 / image_.packetCount);
  if (percent != image_.lastPercent) {
    image_.lastPercent = percent;
    Log(Info, (ErasePass() ? "стерто " : "прошито ") + std::to_string(percent) + "%");
  }
  ++image_.packetsSent;
  image_.sendOffset += kDfuPacketSize;
  if (image_.packetsSent == image_.packetCount) {
    link_.SetQuietAnswers(false);
    Log(Success, "Передача образа прошивки завершена");
  }
  state_ = DfuState::AwaitReceipt;
  link_.AwaitReceipt();
}

bool DfuSession::BeginWrite(Poll poll) {
  link_.ResetNoNotifCount();
  if (!link_.AdapterOpen()) {
    Log(Error, kNoAdapter);
    link_.StopPolling();
    return false;
  }
  if (poll == Poll::Stop) link_.StopPolling();
  return true;
}

void DfuSession::Send(const DfuWrite& write) {
  link_.QueueBinary(write.Block());
}

bool DfuSession::StartDfu() {
  if (!BeginWrite(Poll::Stop)) return false;
  stage_ = DfuStage::Starting;
  failure_.reset();
  Send(StartDfuWrite());
  Log(Info, kRequestSent);
  WaitThen(DfuStep::ImageSize, kStepWaitMs);
  return true;
}

void DfuSession::AwaitResponse() { link_.AwaitResponse(); }

bool DfuSession::SendImageSize() {
  if (!BeginWrite(Poll::Stop)) return false;
  // The single-bank bootloader erases the application for the new image once it takes the size.
  erasedBeforeSize_ = applicationErased_;
  applicationErased_ = true;
  Send(ImageSizeWrite(image_.size));
  Log(Info, kRequestSent);
  // The response to Start DFU comes after the size (and the bootloader's flash erase).
  AwaitResponse();
  return true;
}

bool DfuSession::InitStart() {
  if (!BeginWrite(Poll::Stop)) return false;
  stage_ = DfuStage::Initialising;
  Send(InitStartWrite());
  Log(Info, kRequestSent);
  // Then the init packet, and a second after it the init complete.
  WaitThen(DfuStep::InitPacket, kStepWaitMs);
  return true;
}

bool DfuSession::SendInitPacket() {
  if (!BeginWrite(Poll::Stop)) return false;
  Send(InitPacketWrite(image_));
  Log(Info, kRequestSent);
  return true;
}

bool DfuSession::InitEnd() {
  if (!BeginWrite(Poll::Stop)) return false;
  Send(InitEndWrite());
  Log(Info, kRequestSent);
  AwaitResponse();
  return true;
}

bool DfuSession::RequestReceipts() {
  if (!BeginWrite(Poll::Stop)) return false;
  stage_ = DfuStage::Preparing;
  Send(ReceiptRequestWrite(1));
  Log(Info, kRequestSent);
  WaitThen(DfuStep::ReceiveImage, kStepWaitMs);
  return true;
}

bool DfuSession::ReceiveImage() {
  if (!BeginWrite(Poll::Keep)) return false;
  Send(ReceiveImageWrite());
  Log(Info, kRequestSent);
  WaitThen(DfuStep::StartTransfer, kStepWaitMs);
  return true;
}

void DfuSession::StartTransfer() {
  if (!image_.loaded) return;
  image_.lastPercent = 0;
  image_.packetsSent = 0;
  // A transfer always starts at the first packet, also when started twice on one image.
  image_.sendOffset = 0;
  resumedWithoutReceipt_ = false;
  state_ = DfuState::PacketAcked;
  stage_ = DfuStage::Transferring;
  Log(Info, ErasePass() ? "Стирание началось" : "Передача прошивки началась");
  listener_.StartWorkTimer();
}

bool DfuSession::SendNextPacket() {
  const DfuWrite packet =
      PacketWrite(image_, image_.sendOffset, options_.padLastPacket, options_.filler);
  if (packet.payload.empty()) return false;
  if (!BeginWrite(Poll::Keep)) return false;
  Send(packet);
  return true;
}

bool DfuSession::ValidateImage() {
  if (!BeginWrite(Poll::Stop)) return false;
  stage_ = DfuStage::Validating;
  Send(ValidateWrite());
  Log(Info, kRequestSent);
  AwaitResponse();
  return true;
}

bool DfuSession::ActivateImage() {
  if (!BeginWrite(Poll::Keep)) return false;
  stage_ = DfuStage::Activating;
  Send(ActivateWrite());
  Log(Info, kRequestSent);
  Log(Success, ErasePass() ? "Стирание выполнено успешно!" : "Прошивка выполнена успешно!");
  finishedErasePass_ = ErasePass();
  if (ErasePass()) {
    erasePending_ = false;
    eraseCompleted_ = true;
  } else {
    eraseCompleted_ = false;
    applicationErased_ = false;  // the tag runs the new firmware
  }
  stage_ = DfuStage::Finished;
  WaitThen(DfuStep::Activated, kStepWaitMs);
  return true;
}

bool DfuSession::ResetDevice() {
  // The exchange is over, whether the reset goes out or not: nothing it waited to do follows,
  // and no packet more goes (a refusal stays on record).
  CancelWait();
  if (state_ != DfuState::Failed) state_ = DfuState::Idle;
  if (!BeginWrite(Poll::Stop)) return false;
  Send(ResetWrite());
  Log(Info, "Restart request send");
  WaitThen(DfuStep::ResetDone, kStepWaitMs);
  return true;
}

void DfuSession::HandleNotification(const uint8_t* data, size_t count) {
  // The adapter puts "<service>,<characteristic>:" (10 bytes) before the notification.
  auto byte = [&](size_t at) -> uint8_t { return data && at < count ? data[at] : 0; };
  auto u32 = [&](size_t at) {
    return byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16) | (uint32_t{byte(at + 3)} << 24);
  };
  const uint8_t kind = byte(10), first = byte(11), second = byte(12);
  switch (kind) {
    case OpResponse:
      if (first == OpImageSizeRequest)
        HandleReceivedSize(second, u32(13));
      else
        HandleResponse(first, second);
      return;
    case OpReceipt:
      HandleReceipt(u32(11));
      return;
    default:
      Log(Info, Signed("unexpected answer ", kind));
      Log(Info, Signed("unexpected answer ", first));
      return;
  }
}

void DfuSession::HandleResponse(uint8_t opcode, uint8_t status) {
  const bool ok = status == StatusSuccess;
  const char* failure = nullptr;
  switch (opcode) {
    case OpStartDfu:
      if (ok) {
        Log(Success, "Start DFU success");
        state_ = DfuState::Init;
        return;
      }
      if (status == StatusInvalidState && !restartedAfterInvalidState_ && BeginWrite(Poll::Stop)) {
        // A transfer an earlier connection began is still open in the bootloader: it would
        // answer so until its own time-out. A reset drops it; the job connects again and
        // Start DFU goes out afresh. Once per update.
        restartedAfterInvalidState_ = true;
        applicationErased_ = true;  // that transfer erased the application
        Log(Info,
            "Загрузчик занят прерванной ранее прошивкой: загрузчик перезапущен, подключение "
            "повторяется");
        Send(ResetWrite());
        CancelWait();
        state_ = DfuState::Restarting;
        stage_ = DfuStage::Idle;
        listener_.ReconnectAfterReset();
        return;
      }
      failure = "ошибка инициализации загрузчика";
      break;
    case OpInitParams:
      if (ok) {
        Log(Success, "Initialize DFU success");
        state_ = DfuState::ReceiveSetup;
        return;
      }
      failure = "ошибка инициализации загрузчика";
      break;
    case OpReceiveImage:
      if (ok) {
        Log(Success, "Firmware receiving procedure Success");
        state_ = DfuState::Validate;
        return;
      }
      failure = "Устройство не готово принять прошивку";
      break;
    case OpValidate:
      if (ok) {
        Log(Success, "Image Validate OK");
        state_ = DfuState::Activate;
        return;
      }
      failure = "Validate Firmware error";
      break;
    case OpReceiptRequest:
      if (ok) {
        Log(Success, "Notif pack number set");
        return;
      }
      failure = "Notif pack number ERROR";
      break;
    default:
      Log(Error, "Получен неизвестный ответ:");
      Log(Info, Signed("OpCode ответа ", opcode));
      Log(Info, Signed("ответ ", status));
      return;
  }
  Log(Error, failure);
  Log(Info, Signed("код ответа ", status));
  Fail(opcode, status);
}

void DfuSession::Fail(uint8_t opcode, uint8_t status) {
  if (opcode == OpStartDfu) {
    // A size refused as not whole words or too large erased nothing; "invalid state" means the
    // bootloader is in a transfer begun before, which erased the application then.
    if (status == StatusNotSupported || status == StatusDataSize)
      applicationErased_ = erasedBeforeSize_;
    else if (status == StatusInvalidState)
      applicationErased_ = true;
  }
  // The bootloader will not go on by itself: say what the status means and what to do, and let
  // the window end the update.
  Log(Error, FailureLine(status, TagErased(), ErasePass()));
  CancelWait();
  state_ = DfuState::Failed;
  stage_ = DfuStage::Failed;
  failure_ = DfuFailure{opcode, status};
  listener_.Failed(opcode, status);
}

uint32_t DfuSession::BytesSent() const {
  return std::min(image_.sendOffset, image_.size);
}

void DfuSession::BreakOff(uint8_t opcode, const std::string& reason) {
  Log(Error, reason + ". " + AdviceAfterBreak(TagErased()));
  CancelWait();
  link_.StopPolling();
  link_.SetQuietAnswers(false);
  state_ = DfuState::Failed;
  stage_ = DfuStage::Failed;
  failure_ = DfuFailure{opcode, 0};
  listener_.Failed(opcode, 0);
}

void DfuSession::HandleReceivedSize(uint8_t status, uint32_t bytesReceived) {
  // Only the session's own question is answered here; a stray answer changes nothing.
  if (state_ != DfuState::AskingReceivedSize) return;
  const uint32_t sent = BytesSent();
  if (status == StatusSuccess && bytesReceived == sent) {
    Log(Info, "Загрузчик принял " + std::to_string(bytesReceived) +
                  " байт образа: передача продолжается");
    // All of it in: the response to receive was what got lost.
    state_ = image_.packetsSent >= image_.packetCount ? DfuState::Validate : DfuState::PacketAcked;
    resumedWithoutReceipt_ = true;
    return;
  }
  BreakOff(OpImageSizeRequest,
           status == StatusSuccess
               ? "Загрузчик принял " + std::to_string(bytesReceived) + " байт образа из " +
                     std::to_string(sent) + " отправленных, прошивка прервана"
               : "Загрузчик не сообщил, сколько байт образа принял, прошивка прервана");
}

void DfuSession::HandleReceipt(uint32_t bytesReceived) {
  const bool streaming = state_ == DfuState::AwaitReceipt || state_ == DfuState::PacketAcked ||
                         state_ == DfuState::SendPacket;
  // A receipt outside a transfer would start sending packets the bootloader does not expect.
  if (!streaming) return;
  // The receipt counts the bytes the bootloader took: a packet lost or doubled on the way
  // shows here at once, not as a CRC error at the end.
  if (bytesReceived != BytesSent()) {
    BreakOff(OpReceipt, "Загрузчик подтвердил " + std::to_string(bytesReceived) +
                            " байт образа, отправлено " + std::to_string(BytesSent()) +
                            ": пакет потерян или повторен, прошивка прервана");
    return;
  }
  resumedWithoutReceipt_ = false;
  if (image_.packetsSent >= image_.packetCount) {
    // A receipt after the last packet: there is nothing more to send, and the response to
    // receive is still due. Fetching this notification stopped the poller, so poll on; the
    // wait for the response counts from here.
    link_.AwaitReceipt();
    return;
  }
  state_ = DfuState::PacketAcked;
}

DfuProgress DfuSession::Progress() const {
  DfuProgress p;
  p.stage = stage_;
  p.erasePass = stage_ == DfuStage::Finished ? finishedErasePass_ : ErasePass();
  p.totalBytes = image_.size;
  p.bytesSent = std::min(image_.sendOffset, image_.size);
  p.packetsSent = image_.packetsSent;
  p.packetCount = image_.packetCount;
  p.percent = image_.size ? static_cast<int>(uint64_t{p.bytesSent} * 100 / image_.size) : 0;
  return p;
}

}  // namespace vx::dfu
