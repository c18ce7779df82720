// Registration of a checked device on the production server: one GET of "prog.ashx" with the
// query of a start or end record, the request log line, and the event-log lines and warnings of
// each outcome. An attempt is begun (the query, the request log's line), its request performed
// by whoever owns the attempt (RegistrationJob: on a worker thread of its own), and finished
// with the outcome (its mark, its lines, its warning), or broken off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "check/HttpClient.h"
#include "check/RegistrationQuery.h"
#include "check/RequestLog.h"
#include "check/ServerSettings.h"

namespace vx::check {

inline constexpr const char* kUserAgent = "VX_ORIAL Check";
inline constexpr const char* kRegistrationObject = "prog.ashx";
inline constexpr size_t kAnswerBufferSize = 4000;

enum class RegistrationState {
  Idle,            // nothing sent yet
  NoServer,        // no server in the settings: nothing was sent
  UnusableServer,  // VX_REGISTRATION_SERVER names no usable server: nothing was sent
  Sending,         // the request is under way (the call blocks)
  Accepted,        // the server answered "OK" with a 2xx status
  SessionFailed,   // the HTTP client could not start
  ConnectFailed,   // no connection to the server
  RequestFailed,   // the request could not be formed
  SendFailed,      // the request did not go out
  ReceiveFailed,   // no complete answer came back
  AnswerRejected,  // an answer came, but not "OK" with a 2xx status
  BrokenOff,       // the request was broken off before its outcome was seen
};
const char* StateName(RegistrationState state);

// Success: a 2xx status and a body whose first two bytes are "OK". A server in trouble may
// answer an error page that happens to begin with "OK"; that is not an accepted record.
bool AnswerAccepted(const HttpResult& result);
// The state a finished request leads to.
RegistrationState StateAfter(const HttpResult& result);

// The red line of a failed state ("Ошибка 7 при установлении соединения." ...).
std::string FailureLine(RegistrationState state, const HttpResult& result);
// The warning of a second attempt for a failed state; empty when that failure has none.
std::string WarningText(RegistrationState state);
// The request log's mark of a finished request: "[OK]", "[FAILED connect 7]",
// "[FAILED answer HTTP 500]", "[NOT SENT no server]", "[NOT SENT unusable VX_REGISTRATION_SERVER]",
// "[BROKEN OFF receive]" (the step the request had reached: from "send" on, the server may
// hold the record although nobody saw its answer).
std::string OutcomeMark(RegistrationState state, const HttpResult& result);
std::string BrokenOffMark(HttpStage reached);
// The red line when no server is set, naming the file and the keys to set.
std::string NoServerLine(const std::string& settingsFile);
// The red line when VX_REGISTRATION_SERVER is set but names no usable server: the variable, its
// text, why, and what it takes.
std::string UnusableServerLine(const ServerSettings& server);
// The red line of a server that is not configured (one of the two above); empty when it is.
std::string NotConfiguredLine(const ServerSettings& server);
// What a blocked request waits for, e.g. "Ожидание сервера регистрации reg:80: установление
// соединения, 3 с" (the server followed by " (VX_REGISTRATION_SERVER)" when it comes from there).
std::string WaitingText(const ServerSettings& server, HttpStage stage, uint32_t elapsedMs);

// Where the registration reports to; the window implements it.
class RegistrationSink {
 public:
  virtual ~RegistrationSink() = default;
  // One event-log line (level: vx::LogLevel), UTF-8, without the device prefix.
  virtual void Log(int level, const std::string& text) = 0;
  // A warning box with one OK button (second attempts only).
  virtual void Warning(const std::string& text) = 0;
  // The request is about to block, or still blocks: what it waits for. Called before the
  // request, on every change of step and about once a second.
  virtual void Waiting(const std::string& text) { (void)text; }
  // The request is over (before any line of its outcome).
  virtual void WaitOver() {}
};

class Registration {
 public:
  Registration(HttpClient& http, RegistrationSink& sink, RequestLog log);

  // One attempt to record the start (startOfCheck) or the end of a check, performed on the
  // caller's thread: it blocks until the server answered or a time-out fired (never on the
  // main thread of a program). True when the server accepted the record. On a second attempt
  // every failure but that of the HTTP client itself also raises a warning.
  bool Register(const ServerSettings& server, const RecordTexts& texts, bool startOfCheck,
                bool secondAttempt);

  // The steps of an attempt, for an owner that performs the request elsewhere.
  // Begin: the query and the request log's line. The request to perform (its onWait and
  // cancel left to the caller), or none when nothing is to be sent: no usable server (its red
  // line is said, its mark written; State() says which).
  std::optional<HttpRequest> Begin(const ServerSettings& server, const RecordTexts& texts,
                                   bool startOfCheck);
  // The request's outcome: its mark, its lines and, on a second attempt, its warning. True
  // when the server accepted the record.
  bool Finish(const HttpResult& result, bool secondAttempt);
  // The request was broken off at `reached`: only its mark says so. `arrived`: an outcome that
  // had come back but was not taken up; its own mark is written instead.
  void BrokenOff(HttpStage reached, const HttpResult* arrived = nullptr);

  RegistrationState State() const { return state_; }
  const HttpResult& LastResult() const { return result_; }
  const std::string& LastQuery() const { return query_; }
  const std::string& RequestLogPath() const { return log_.Path(); }

 private:
  HttpClient& http_;
  RegistrationSink& sink_;
  RequestLog log_;
  RegistrationState state_ = RegistrationState::Idle;
  HttpResult result_;
  std::string query_;
};

}  // namespace vx::check
