// One record on the production server at a time, its HTTP request on a worker thread of its own,
// so that the window keeps answering and the adapter's traffic goes on while a slow server is
// waited for:
//
//   main thread: Start -> the query and the request log's line (Registration::Begin)
//   worker:      HttpClient::Get blocks here; its progress and outcome go under our own mutex,
//                then a wake-up is queued to the main thread
//   main thread: the outcome taken up -> the worker joined -> its mark, lines and warning
//                (Registration::Finish) -> the owner's continuation
//
// Meanwhile a timer on the main thread draws the wait line from the worker's progress. Cancel
// (the tag, the session or the program gone first) breaks the transfer off, joins the worker,
// writes the mark that says so and drops whatever the request brings later.
#pragma once

#include <QDateTime>
#include <QObject>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "check/HttpClient.h"
#include "check/Registration.h"

namespace vx::check {

class RegistrationWake;

enum class RecordState {
  Idle,        // no record asked for yet
  Requesting,  // the request runs on its worker
  Accepted,    // the server took the record
  Failed,      // not taken: no usable server, a failed step, or an answer other than "OK"
  Cancelled,   // broken off before its outcome was taken up
};
const char* RecordStateName(RecordState state);

class RegistrationJob {
 public:
  // `sink` hears the attempt's lines, warning and wait line, always on the main thread.
  // `waitInline`: for tests on a virtual clock. The main thread awaits the worker as soon as it
  // has started it, so that a request takes no virtual time and every run is the same; the
  // outcome is still taken up by a call posted on the clock.
  RegistrationJob(Clock& clock, bool waitInline, RegistrationSink& sink);
  // Breaks off a request under way (its mark written), saying nothing.
  ~RegistrationJob();
  RegistrationJob(const RegistrationJob&) = delete;
  RegistrationJob& operator=(const RegistrationJob&) = delete;

  // The client the records go through (not owned; null: libcurl), and the request log.
  void Configure(HttpClient* http, std::string requestLog, std::function<QDateTime()> now = {});

  // Called on the main thread with the attempt's outcome, after its lines (and a second
  // attempt's warning) were said; never for an attempt that was cancelled.
  using Done = std::function<void(bool accepted)>;
  // Starts one attempt (breaking off one under way first). With no usable server nothing is
  // sent; `done` still comes, posted.
  void Start(const ServerSettings& server, const RecordTexts& texts, bool startOfCheck,
             bool secondAttempt, Done done);
  // Breaks off the attempt under way and drops any outcome not yet taken up (its mark is
  // written either way, the wait line cleared). True when a request was broken off before its
  // answer came.
  bool Cancel();

  RecordState State() const { return state_; }
  // What the request under way waits for (empty: none), as the sink last heard it.
  const std::string& WaitText() const { return waitText_; }
  const Registration& LastAttempt() const { return *registration_; }
  const std::string& RequestLogPath() const { return registration_->RequestLogPath(); }

  // How often the wait line is drawn anew while a request runs.
  static constexpr uint32_t kWaitTickMs = 200;

 private:
  struct Worker;

  // The worker's outcome, taken up on the main thread (the wake-up, or the posted call).
  void Collect();
  void WaitTick();
  void SetWait(const std::string& text);
  // Stops the worker (breaking its request off first) and joins it; what it had by then.
  struct Stopped {
    bool finished = false;
    HttpResult result;
    HttpStage reached = HttpStage::None;
  };
  Stopped StopWorker();
  void Join();
  void Finish(const HttpResult& result);

  Clock& clock_;
  const bool waitInline_;
  RegistrationSink& sink_;
  std::unique_ptr<HttpClient> ownHttp_;
  HttpClient* http_ = nullptr;
  std::unique_ptr<Registration> registration_;
  // Main-thread objects the worker's wake-up and posted calls go to; going away drops them.
  std::unique_ptr<RegistrationWake> wake_;
  QObject context_;
  FormTimer waitTimer_;

  RecordState state_ = RecordState::Idle;
  std::shared_ptr<Worker> worker_;
  std::thread thread_;
  ServerSettings server_;
  bool secondAttempt_ = false;
  uint32_t startedAt_ = 0;
  Done done_;
  // Counts the attempts begun and broken off: an outcome or a continuation of an earlier one is
  // not applied.
  uint64_t generation_ = 0;
  std::string waitText_;
};

}  // namespace vx::check
