// The part of a command that works on one tag once its link has reached it: reading, writing,
// flashing, checking. The link (LinkRun) finds the adapter, opens the session, scans, connects
// the tag and reads what the job needs; then it hands the job the tag's answers and the
// engine's news until the job says it is done.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <span>

#include "tag/TagSettings.h"

namespace vx::jobs {
class Engine;
}

namespace vx::cli {

class Output;
struct Options;

// How one tag's job ended, for the run's status and the summary of several tags.
struct TagResult {
  QString tag = {};
  int adapter = 0;
  int status = 0;           // an ExitCode
  QString detail = {};      // what it came to, in words ("ZARO-2.10", "not found", ...)
  double seconds = 0;       // from the connection's start to the end
  QJsonObject fields = {};  // more for --json (the archive's name, the versions)
  bool erased = false;      // the tag is left erased in its bootloader ('recover' brings it back)
};

// What the job may use of its link.
class JobLink {
 public:
  virtual jobs::Engine& Engine() = 0;
  virtual Output& Out() = 0;
  virtual const Options& Opts() const = 0;
  virtual const QString& Tag() const = 0;
  virtual int AdapterNumber() const = 0;
  // The link's thread's object: calls posted to it run after what runs now.
  virtual QObject* Context() = 0;
  // The job's own deadline: DeadlinePassed when it runs out (a new one replaces it).
  virtual void SetDeadline(int ms) = 0;
  // The job is over: the link goes on with the next tag or ends.
  virtual void Done(TagResult result) = 0;

 protected:
  ~JobLink() = default;
};

class TagJob {
 public:
  // What the link reads after the connection before the job begins.
  enum class Reads {
    Nothing,   // the job begins once the tag is connected
    Versions,  // the firmware's version, and the bootloader's where the firmware has one
    Settings,  // the versions, then the settings
  };

  explicit TagJob(JobLink& link) : link_(link) {}
  virtual ~TagJob() = default;
  TagJob(const TagJob&) = delete;
  TagJob& operator=(const TagJob&) = delete;

  virtual Reads NeedsRead() const { return Reads::Settings; }
  // The reads are done; `settings` is the tag's answer (and `frame` its bytes) when the
  // settings were read.
  virtual void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) = 0;
  // The tag's answers, once the job runs.
  virtual void Answered(const tag::TagAnswer&, std::span<const uint8_t>) {}
  // The engine's firmware update moved on, or began or ended.
  virtual void UpdateChanged() {}
  // The production check's indicators changed.
  virtual void CheckChanged() {}
  // An event-log line while the job runs.
  virtual void Logged(int, const QString&) {}
  // The wait for an answer was given up ("Нет ответа").
  virtual void AnswerWaitGaveUp() {}
  virtual void DeadlinePassed() {}
  // The tag went out of reach while the job ran; true when the job handles it.
  virtual bool TagLost() { return false; }
  // The session ended while the job ran; true when the job expects it (an update closes and
  // opens the session by itself).
  virtual bool SessionEnded() { return false; }
  // The run ends before the job did (Ctrl+C, the adapter gone): what it leaves, in words. The
  // session is closed next, as the window's button closes it.
  virtual void Interrupted() {}
  // The tag sits erased in its bootloader, as the job leaves it now.
  virtual bool LeftErased() const { return false; }

 protected:
  JobLink& link_;
};

}  // namespace vx::cli
