// The production check of each connected tag: the start of its check recorded on the production
// server, the settings' verdicts (measuring circuit, Bluetooth link), the NFC and accelerometer
// checks asked one after another as the tag answers each, and a tag that passed them all
// recorded at the end and let go for the next one. Each record has a second attempt; its
// request runs on a worker of its own (check::RegistrationJob), and the check goes on with its
// next step once the record's outcome is back.
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <string>

#include "base/Clock.h"
#include "check/CheckSequence.h"
#include "check/RegistrationJob.h"
#include "check/ServerSettings.h"
#include "tag/TagSettings.h"

namespace vx::check {
class HttpClient;
}

namespace vx::jobs {

class Engine;

class ProductionCheckListener {
 public:
  // The sequence's indicators or result changed.
  virtual void CheckChanged() {}
  // What the record under way waits for, while its request runs ("Ожидание сервера
  // регистрации ..."); empty once it is over.
  virtual void RegistrationWaiting(const std::string& text) { (void)text; }
  // A second attempt failed: its warning, for a box with one OK button (UTF-8).
  virtual void RegistrationWarning(const std::string& text) = 0;

 protected:
  ~ProductionCheckListener() = default;
};

// What the front end gives the check's registration.
struct RegistrationSetup {
  check::HttpClient* http = nullptr;  // the client the records go through; libcurl when null
  // Where each record goes, asked at each record (no server when empty).
  std::function<check::ServerSettings()> server;
  std::string requestLog = check::kRequestLogName;  // server-dialog.txt
  std::function<QDateTime()> now;                   // its lines' time; the system's when empty
};

class ProductionCheckJob final : private check::RegistrationSink {
 public:
  // `waitInline`: the registration's worker is awaited at once (tests on a virtual clock).
  ProductionCheckJob(Clock& clock, bool waitInline, Engine& engine,
                     ProductionCheckListener& listener);
  ProductionCheckJob(const ProductionCheckJob&) = delete;
  ProductionCheckJob& operator=(const ProductionCheckJob&) = delete;

  check::CheckSequence& Sequence() { return sequence_; }
  const check::CheckSequence& Sequence() const { return sequence_; }

  // --- the registration on the production server
  void SetRegistration(RegistrationSetup setup);
  // Who runs the check: EXECUTOR of every record.
  void SetExecutor(const QString& name) { executor_ = name; }
  const QString& Executor() const { return executor_; }
  // The server the next record goes to.
  check::ServerSettings Server() const;
  check::RegistrationJob& Registration() { return registration_; }
  const check::RegistrationJob& Registration() const { return registration_; }

  // A tag connected: the start of its check is recorded, then (the record settled, taken or
  // not) the firmware's version is asked for.
  void RegisterStart();
  // The firmware's and the bootloader's versions came in (the engine has taken them in).
  void FirmwareRead();
  void LoaderRead();
  // The answer wait gave up on the request of the step that runs: the check ends there.
  void Unanswered();
  // The tag went (the user's disconnect, the link lost, the adapter gone or closed, the
  // program ending): a record under way is broken off, its indicators go back to not passed,
  // and a check under way ends.
  void TagGone();
  // The tag's settings came in: the measuring circuit's and the Bluetooth link's verdicts, then
  // the NFC check is asked for.
  void SettingsRead(const tag::TagSettings& settings);
  // The tag answered a check (NFC, lying still, moved): the next one is asked for; after the
  // last, a tag that passed everything is recorded and, once the server took the record, let
  // go (the driver's connect button).
  void Answered(tag::AnswerKind kind);
  // Asks the tag for the sequence's step (tags below firmware 2.00 have no self-checks).
  void RequestStep();

 private:
  // check::RegistrationSink: the engine's log, the driver's warning box and wait line.
  void Log(int level, const std::string& text) override;
  void Warning(const std::string& text) override { listener_.RegistrationWarning(text); }
  void Waiting(const std::string& text) override { listener_.RegistrationWaiting(text); }
  void WaitOver() override { listener_.RegistrationWaiting({}); }

  // One attempt at the start or the end record; its outcome goes to Recorded.
  void Record(bool startOfCheck, bool secondAttempt);
  void Recorded(bool startOfCheck, bool secondAttempt, bool accepted);
  void EndRecorded(bool accepted);
  void Complete();
  // The check ended without passing: the result line, once in the log.
  void SayEnded();

  Engine& engine_;
  ProductionCheckListener& listener_;
  check::CheckSequence sequence_;
  std::function<check::ServerSettings()> server_;
  QString executor_;
  check::RegistrationJob registration_;
};

}  // namespace vx::jobs
