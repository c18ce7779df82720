// `flash` and `recover`: the window's firmware update of a running tag (jobs::FirmwareUpdateJob:
// the tag asked into its bootloader, one pass or two as the bootloader needs) and the flashing
// of a tag that sits erased in its bootloader ("Зашить стертую метку"), with their progress
// and, however they end, what they leave on the tag.
#pragma once

#include <QElapsedTimer>
#include <QString>

#include "cli/TagJob.h"
#include "dfu/DfuSession.h"

namespace vx::cli {

// The command that brings a tag left erased in its bootloader back with `image`, through the
// adapter that saw it, quoted for a shell.
QString RecoverCommand(int adapter, const QString& image);
// "DADI42: flashed ZARO-2.12", or its object with --json: a tag that runs the image.
void SayFlashed(JobLink& link, const QString& version);

// What is wrong with a firmware file the bootloader would refuse (unreadable, not an image, not
// whole 4-byte words), in words; empty when it can be flashed.
QString CheckFirmwareFile(const QString& path);

class FlashJob final : public TagJob {
 public:
  using TagJob::TagJob;
  // The running tag's versions decide one pass or two; a recovery needs none.
  Reads NeedsRead() const override;
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;
  void UpdateChanged() override;
  void Logged(int level, const QString& text) override;
  void DeadlinePassed() override;
  bool TagLost() override { return Running(); }
  bool SessionEnded() override { return Running(); }
  void Interrupted() override;
  bool LeftErased() const override;

 private:
  enum class Phase {
    Starting,  // the versions read; the update not yet under way
    Running,   // the update or recovery runs: bootloader entry, passes, the restart wait
    Over,
  };
  bool Running() const { return phase_ == Phase::Running; }
  // The update's news: its progress shown, its end turned into the result.
  void Progressed(const dfu::DfuProgress& progress);
  void Ended();
  // What an end leaves on the tag that did not get its new firmware.
  QString WhatIsLeft() const;

  Phase phase_ = Phase::Starting;
  dfu::DfuProgress shown_;
  bool anyShown_ = false;
  QElapsedTimer transfer_;  // since this pass's transfer began
  QString version_;         // the image's
};

}  // namespace vx::cli
