// The production check of each connected tag: the start of its check recorded on the production
// server, the settings' verdicts (measuring circuit, Bluetooth link), the NFC and accelerometer
// checks asked one after another as the tag answers each, and a tag that passed them all
// recorded at the end and let go for the next one. Each record has a second attempt.
#pragma once

#include "check/CheckSequence.h"
#include "tag/TagSettings.h"

namespace vx::jobs {

class Engine;

class ProductionCheckListener {
 public:
  // The sequence's indicators or result changed.
  virtual void CheckChanged() {}
  // One attempt to record the start (startOfCheck) or the passed end of a check on the
  // production server; true when the server accepted the record. The driver holds the
  // registration (its server settings, its HTTP client and where its warnings go).
  virtual bool RegisterOnServer(bool secondAttempt, bool startOfCheck) = 0;

 protected:
  ~ProductionCheckListener() = default;
};

class ProductionCheckJob {
 public:
  ProductionCheckJob(Engine& engine, ProductionCheckListener& listener);
  ProductionCheckJob(const ProductionCheckJob&) = delete;
  ProductionCheckJob& operator=(const ProductionCheckJob&) = delete;

  check::CheckSequence& Sequence() { return sequence_; }
  const check::CheckSequence& Sequence() const { return sequence_; }

  // A tag connected: the start of its check is recorded.
  void RegisterStart();
  // The firmware's and the bootloader's versions came in (the engine has taken them in).
  void FirmwareRead();
  void LoaderRead();
  // The answer wait gave up on the request of the step that runs: the check ends there.
  void Unanswered();
  // The tag went (the user's disconnect, the link lost, the adapter gone or closed): its
  // indicators go back to not passed, and a check under way ends.
  void TagGone();
  // The tag's settings came in: the measuring circuit's and the Bluetooth link's verdicts, then
  // the NFC check is asked for.
  void SettingsRead(const tag::TagSettings& settings);
  // The tag answered a check (NFC, lying still, moved): the next one is asked for; after the
  // last, a tag that passed everything is recorded and let go (the driver's connect button).
  void Answered(tag::AnswerKind kind);
  // Asks the tag for the sequence's step (tags below firmware 2.00 have no self-checks).
  void RequestStep();

 private:
  void Complete();
  // The check ended without passing: the result line, once in the log.
  void SayEnded();

  Engine& engine_;
  ProductionCheckListener& listener_;
  check::CheckSequence sequence_;
};

}  // namespace vx::jobs
