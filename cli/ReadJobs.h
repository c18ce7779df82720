// The jobs that read a tag: info (versions, voltage, what the firmware offers), read (the
// settings, to the terminal and to a file), live (the tilt sensor's live values) and zero (the
// present angle made the zero).
#pragma once

#include "cli/TagJob.h"

namespace vx::cli {

// info and read: everything is there once the settings came.
class InfoJob final : public TagJob {
 public:
  using TagJob::TagJob;
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;

 private:
  void PrintInfo(const tag::TagSettings& settings);
  bool PrintSettings(const tag::TagAnswer& answer, std::span<const uint8_t> frame);
  // The settings to the file -o names: the answer frame as the window keeps it (.atc) or the
  // fields (.json); written aside and renamed, so no half file is left.
  bool WriteOutput(const tag::TagAnswer& answer, std::span<const uint8_t> frame,
                   const QJsonObject& fields);
};

// After a recovery: a tag heard since is connected and its firmware read; the one that runs the
// image flashed is the tag brought back, named in the result.
class NameJob final : public TagJob {
 public:
  NameJob(JobLink& link, QString version) : TagJob(link), version_(std::move(version)) {}
  Reads NeedsRead() const override { return Reads::Versions; }
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;

 private:
  QString version_;
};

// live and zero.
class LiveJob final : public TagJob {
 public:
  using TagJob::TagJob;
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;
  void Answered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override;
  void AnswerWaitGaveUp() override;
  void DeadlinePassed() override;
  bool TagLost() override;

 private:
  enum class Phase {
    Waiting,   // the connection's reads
    Showing,   // live values shown, or the zero angle asked for
    Stopping,  // the display stopped; the answer on its way is given its time
  };
  void PrintLive(const tag::LiveValues& live);

  Phase phase_ = Phase::Waiting;
};

}  // namespace vx::cli
