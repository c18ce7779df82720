#include "check/Registration.h"

#include "Text.h"
#include "base/LogLevel.h"

namespace vx::check {

namespace {

const char* StepText(HttpStage stage) {
  switch (stage) {
    case HttpStage::Connect:
      return "установление соединения";
    case HttpStage::Send:
      return "отправка данных";
    case HttpStage::Receive:
      return "получение ответа";
    default:
      return "запрос";
  }
}

}  // namespace

const char* StateName(RegistrationState state) {
  switch (state) {
    case RegistrationState::Idle:
      return "Idle";
    case RegistrationState::NoServer:
      return "NoServer";
    case RegistrationState::UnusableServer:
      return "UnusableServer";
    case RegistrationState::Sending:
      return "Sending";
    case RegistrationState::Accepted:
      return "Accepted";
    case RegistrationState::SessionFailed:
      return "SessionFailed";
    case RegistrationState::ConnectFailed:
      return "ConnectFailed";
    case RegistrationState::RequestFailed:
      return "RequestFailed";
    case RegistrationState::SendFailed:
      return "SendFailed";
    case RegistrationState::ReceiveFailed:
      return "ReceiveFailed";
    case RegistrationState::AnswerRejected:
      return "AnswerRejected";
    case RegistrationState::BrokenOff:
      return "BrokenOff";
  }
  return "?";
}

bool AnswerAccepted(const HttpResult& result) {
  return result.Answered() && result.status >= 200 && result.status <= 299 &&
         result.body.size() >= 2 && result.body[0] == 'O' && result.body[1] == 'K';
}

RegistrationState StateAfter(const HttpResult& result) {
  switch (result.failedAt) {
    case HttpStage::OpenSession:
      return RegistrationState::SessionFailed;
    case HttpStage::Connect:
      return RegistrationState::ConnectFailed;
    case HttpStage::OpenRequest:
      return RegistrationState::RequestFailed;
    case HttpStage::Send:
      return RegistrationState::SendFailed;
    case HttpStage::Receive:
      return RegistrationState::ReceiveFailed;
    case HttpStage::None:
      break;
  }
  return AnswerAccepted(result) ? RegistrationState::Accepted : RegistrationState::AnswerRejected;
}

std::string FailureLine(RegistrationState state, const HttpResult& result) {
  switch (state) {
    case RegistrationState::SessionFailed:
      return Format("Ошибка %d при открытии соединения.", result.error);
    case RegistrationState::ConnectFailed:
      return Format("Ошибка %d при установлении соединения.", result.error);
    case RegistrationState::RequestFailed:
      return Format("Ошибка %d при создании запроса.", result.error);
    case RegistrationState::SendFailed:
      return Format("Ошибка %d при отправке данных.", result.error);
    case RegistrationState::ReceiveFailed:
      return Format("Ошибка %d при получении ответа.", result.error);
    case RegistrationState::AnswerRejected: {
      const std::string shown = ShownAnswer(result.body, result.truncated);
      const int length = static_cast<int>(result.body.size());
      if (result.status >= 200 && result.status <= 299) {
        return Format("Неизвестный ответ от сервера (длина %d): %s", length, shown.c_str());
      }
      return Format("Ошибка HTTP %ld от сервера (длина %d): %s", result.status, length,
                    shown.c_str());
    }
    default:
      return {};
  }
}

std::string WarningText(RegistrationState state) {
  switch (state) {
    case RegistrationState::ConnectFailed:
      return "Ошибка установки соединения с сервером. Обратитесь к системному администратору";
    case RegistrationState::RequestFailed:
      return "Ошибка отправки запроса к серверу. Обратитесь к системному администратору";
    case RegistrationState::SendFailed:
      return "Ошибка отправки данных к серверу. Обратитесь к системному администратору";
    case RegistrationState::ReceiveFailed:
    case RegistrationState::AnswerRejected:
      return "Ошибка получения ответа от сервера. Обратитесь к системному администратору";
    default:
      return {};
  }
}

std::string OutcomeMark(RegistrationState state, const HttpResult& result) {
  switch (state) {
    case RegistrationState::Accepted:
      return kAcceptedMark;
    case RegistrationState::NoServer:
      return "[NOT SENT no server]";
    case RegistrationState::UnusableServer:
      return std::string("[NOT SENT unusable ") + kServerVariable + "]";
    case RegistrationState::AnswerRejected:
      return Format("[FAILED answer HTTP %ld]", result.status);
    case RegistrationState::BrokenOff:
      return BrokenOffMark(result.failedAt);
    case RegistrationState::Idle:
    case RegistrationState::Sending:
      return {};
    default:
      return Format("[FAILED %s %d]", StageName(result.failedAt), result.error);
  }
}

std::string BrokenOffMark(HttpStage reached) {
  return Format("[BROKEN OFF %s]", StageName(reached == HttpStage::None ? HttpStage::Connect
                                                                          : reached));
}

std::string NoServerLine(const std::string& settingsFile) {
  return Format(
      "Сервер регистрации не задан, запись не отправлена: укажите Host= (и Port=, по умолчанию "
      "80) в разделе [SERVER] файла %s",
      settingsFile.c_str());
}

std::string UnusableServerLine(const ServerSettings& server) {
  return Format(
      "Сервер регистрации в %s=\"%s\" задан неверно (%s), запись не отправлена: укажите "
      "host:port или https://host:port",
      kServerVariable, server.variable.c_str(), server.problem.c_str());
}

std::string NotConfiguredLine(const ServerSettings& server) {
  if (server.Configured()) return {};
  return server.FromVariable() ? UnusableServerLine(server) : NoServerLine(server.file);
}

std::string WaitingText(const ServerSettings& server, HttpStage stage, uint32_t elapsedMs) {
  return Format("Ожидание сервера регистрации %s: %s, %u с", DisplayServer(server).c_str(),
                StepText(stage), elapsedMs / 1000);
}

Registration::Registration(HttpClient& http, RegistrationSink& sink, RequestLog log)
    : http_(http), sink_(sink), log_(std::move(log)) {}

std::optional<HttpRequest> Registration::Begin(const ServerSettings& server,
                                               const RecordTexts& texts, bool startOfCheck) {
  query_ = BuildQuery(texts, startOfCheck);
  result_ = HttpResult{};
  // The request log keeps the record whatever happens next.
  log_.Begin(query_);
  if (!server.Configured()) {
    state_ = server.FromVariable() ? RegistrationState::UnusableServer : RegistrationState::NoServer;
    log_.End(OutcomeMark(state_, result_));
    sink_.Log(LogError, NotConfiguredLine(server));
    return std::nullopt;
  }
  const ServerAddress address = AddressOf(server);
  HttpRequest request;
  request.tls = address.tls;
  request.host = address.host;
  request.port = address.port;
  request.target = std::string("/") + kRegistrationObject + query_;
  request.userAgent = kUserAgent;
  request.maxBody = kAnswerBufferSize;
  state_ = RegistrationState::Sending;
  return request;
}

bool Registration::Finish(const HttpResult& result, bool secondAttempt) {
  result_ = result;
  state_ = StateAfter(result_);
  log_.End(OutcomeMark(state_, result_));
  if (state_ == RegistrationState::Accepted) {
    sink_.Log(LogSuccess, "Прибор успешно добавлен в базу");
    return true;
  }
  sink_.Log(LogError, FailureLine(state_, result_));
  if (!result_.detail.empty()) sink_.Log(LogInfo, "Подробности: " + result_.detail);
  if (secondAttempt) {
    const std::string warning = WarningText(state_);
    if (!warning.empty()) sink_.Warning(warning);
  }
  return false;
}

void Registration::BrokenOff(HttpStage reached, const HttpResult* arrived) {
  if (arrived) {
    result_ = *arrived;
    state_ = StateAfter(result_);
    log_.End(OutcomeMark(state_, result_));
    return;
  }
  result_ = HttpResult::Failure(reached, 0, "прервано");
  state_ = RegistrationState::BrokenOff;
  log_.End(BrokenOffMark(reached));
}

bool Registration::Register(const ServerSettings& server, const RecordTexts& texts,
                            bool startOfCheck, bool secondAttempt) {
  std::optional<HttpRequest> request = Begin(server, texts, startOfCheck);
  if (!request) return false;
  request->onWait = [this, &server](HttpStage stage, uint32_t elapsedMs) {
    sink_.Waiting(WaitingText(server, stage, elapsedMs));
  };
  const HttpResult result = http_.Get(*request);
  sink_.WaitOver();
  return Finish(result, secondAttempt);
}

}  // namespace vx::check
