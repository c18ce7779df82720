#include "check/RegistrationJob.h"

#include <mutex>
#include <system_error>
#include <utility>

#include "base/LogLevel.h"
#include "check/RequestLog.h"

namespace vx::check {

// What the worker shares with the main thread: written by the worker under the mutex, read by
// the main thread under it (and once more after the join).
struct RegistrationJob::Worker {
  std::mutex mutex;
  HttpStage stage = HttpStage::None;  // the step the request has reached
  bool finished = false;
  HttpResult result;
  std::shared_ptr<HttpCancel> cancel = std::make_shared<HttpCancel>();
};

// The worker's wake-up to the main thread. It carries no data: Qt's event queue hands events
// between threads under locks the thread sanitizer cannot see, so everything else crosses
// under the worker's mutex and the join.
class RegistrationWake : public QObject {
  Q_OBJECT

 public:
  explicit RegistrationWake(std::function<void()> arrived) : arrived_(std::move(arrived)) {}
  Q_INVOKABLE void Arrived() { arrived_(); }

 private:
  std::function<void()> arrived_;
};

const char* RecordStateName(RecordState state) {
  switch (state) {
    case RecordState::Idle:
      return "Idle";
    case RecordState::Requesting:
      return "Requesting";
    case RecordState::Accepted:
      return "Accepted";
    case RecordState::Failed:
      return "Failed";
    case RecordState::Cancelled:
      return "Cancelled";
  }
  return "?";
}

RegistrationJob::RegistrationJob(Clock& clock, bool waitInline, RegistrationSink& sink)
    : clock_(clock),
      waitInline_(waitInline),
      sink_(sink),
      wake_(std::make_unique<RegistrationWake>([this] { Collect(); })),
      waitTimer_(clock, "RegistrationWaitTimer", kWaitTickMs, false, [this] { WaitTick(); }) {
  Configure(nullptr, kRequestLogName);
}

RegistrationJob::~RegistrationJob() {
  if (state_ != RecordState::Requesting) {
    Join();
    return;
  }
  const Stopped stopped = StopWorker();
  registration_->BrokenOff(stopped.reached, stopped.finished ? &stopped.result : nullptr);
}

void RegistrationJob::Configure(HttpClient* http, std::string requestLog,
                                std::function<QDateTime()> now) {
  Cancel();
  Join();
  if (http) {
    ownHttp_.reset();
    http_ = http;
  } else {
    if (!ownHttp_) ownHttp_ = std::make_unique<CurlHttpClient>();
    http_ = ownHttp_.get();
  }
  registration_ = std::make_unique<Registration>(*http_, sink_,
                                                 RequestLog(std::move(requestLog), std::move(now)));
}

void RegistrationJob::Start(const ServerSettings& server, const RecordTexts& texts,
                            bool startOfCheck, bool secondAttempt, Done done) {
  Cancel();
  Join();
  ++generation_;
  server_ = server;
  secondAttempt_ = secondAttempt;
  done_ = std::move(done);
  std::optional<HttpRequest> request = registration_->Begin(server, texts, startOfCheck);
  if (!request) {
    // Nothing to send (its line was said): the owner goes on as after any failure, but not
    // from inside its own call.
    state_ = RecordState::Failed;
    const uint64_t generation = generation_;
    clock_.Post(&context_, [this, generation] {
      if (generation != generation_ || !done_) return;
      std::exchange(done_, {})(false);
    });
    return;
  }

  state_ = RecordState::Requesting;
  startedAt_ = clock_.TickCount();
  auto worker = std::make_shared<Worker>();
  worker_ = worker;
  request->cancel = worker->cancel;
  request->onWait = [worker](HttpStage stage, uint32_t) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->stage = stage;
  };
  {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->stage = HttpStage::Connect;
  }
  SetWait(WaitingText(server_, HttpStage::Connect, 0));

  HttpClient* http = http_;
  RegistrationWake* wake = waitInline_ ? nullptr : wake_.get();
  try {
    thread_ = std::thread([worker, http, wake, request = std::move(*request)] {
      HttpResult result = http->Get(request);
      {
        std::lock_guard<std::mutex> lock(worker->mutex);
        worker->result = std::move(result);
        worker->finished = true;
      }
      if (wake) QMetaObject::invokeMethod(wake, "Arrived", Qt::QueuedConnection);
    });
  } catch (const std::system_error& e) {
    std::lock_guard<std::mutex> lock(worker->mutex);
    worker->result = HttpResult::Failure(HttpStage::OpenSession, 2,
                                         std::string("поток запроса не запущен: ") + e.what());
    worker->finished = true;
  }
  if (waitInline_ || !thread_.joinable()) {
    Join();
    clock_.Post(&context_, [this] { Collect(); });
    return;
  }
  waitTimer_.SetEnabled(true);
}

void RegistrationJob::Collect() {
  if (state_ != RecordState::Requesting || !worker_) return;
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    if (!worker_->finished) return;  // the wake-up of a worker broken off earlier
  }
  Join();
  HttpResult result = std::move(worker_->result);
  worker_.reset();
  Finish(result);
}

void RegistrationJob::Finish(const HttpResult& result) {
  waitTimer_.SetEnabled(false);
  SetWait({});
  state_ = AnswerAccepted(result) ? RecordState::Accepted : RecordState::Failed;
  const uint64_t generation = generation_;
  // A second attempt's warning box may run an event loop of its own: whatever is cancelled or
  // begun meanwhile makes this outcome's continuation stale.
  const bool accepted = registration_->Finish(result, secondAttempt_);
  if (generation != generation_ || !done_) return;
  std::exchange(done_, {})(accepted);
}

bool RegistrationJob::Cancel() {
  ++generation_;
  done_ = {};
  if (state_ != RecordState::Requesting) return false;
  const Stopped stopped = StopWorker();
  state_ = RecordState::Cancelled;
  waitTimer_.SetEnabled(false);
  SetWait({});
  registration_->BrokenOff(stopped.reached, stopped.finished ? &stopped.result : nullptr);
  return !stopped.finished;
}

RegistrationJob::Stopped RegistrationJob::StopWorker() {
  Stopped stopped;
  if (!worker_) return stopped;
  {
    // An outcome already in counts as seen; one that the cancel itself brings about does not.
    std::lock_guard<std::mutex> lock(worker_->mutex);
    stopped.finished = worker_->finished;
    if (stopped.finished) stopped.result = worker_->result;
    stopped.reached = worker_->stage;
  }
  worker_->cancel->Cancel();
  Join();
  worker_.reset();
  return stopped;
}

void RegistrationJob::Join() {
  if (thread_.joinable()) thread_.join();
}

void RegistrationJob::WaitTick() {
  if (state_ != RecordState::Requesting || !worker_) return;
  HttpStage stage;
  {
    std::lock_guard<std::mutex> lock(worker_->mutex);
    stage = worker_->stage;
  }
  SetWait(WaitingText(server_, stage, clock_.TickCount() - startedAt_));
}

void RegistrationJob::SetWait(const std::string& text) {
  if (text == waitText_) return;
  waitText_ = text;
  if (text.empty())
    sink_.WaitOver();
  else
    sink_.Waiting(text);
}

}  // namespace vx::check

#include "RegistrationJob.moc"
