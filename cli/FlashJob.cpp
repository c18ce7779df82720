/*
 * Updates a tag's firmware, or recovers a tag that sits in its bootloader, by starting the
 * engine's job and following it. Begin starts the job and sets the deadline; UpdateChanged then
 * passes each change to Progressed until the session has no bootloader job left, when Ended gives
 * the result. phase_ keeps callbacks from acting before the start and after the end. If the work
 * fails or is interrupted, the messages depend on whether the engine says the tag was erased,
 * because an erased tag needs the recovery command. CheckFirmwareFile vets the image beforehand.
 */
#include "cli/FlashJob.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include "base/Text.h"
#include "cli/Cli.h"
#include "cli/Output.h"
#include "dfu/FirmwareImage.h"
#include "jobs/Engine.h"

namespace vx::cli {

namespace {

// The engine ends an update that has stalled (FirmwareUpdateJob::kStallMs); this only guards the
// link against an update that never ends.
constexpr int kGuardMs = 30 * 60 * 1000;
// How long a recovery looks for a tag in its bootloader when --seconds does not say.
constexpr int kFindBootloaderSeconds = 60;

const char* StageWord(dfu::DfuStage stage) {
  switch (stage) {
    // Idle is what the engine reports while the tag is still on its way to the bootloader, hence
    // the wording.
    case dfu::DfuStage::Idle:
      return "to the bootloader";
    case dfu::DfuStage::Starting:
      return "starting";
    case dfu::DfuStage::Initialising:
      return "initialising";
    case dfu::DfuStage::Preparing:
      return "preparing";
    case dfu::DfuStage::Transferring:
      return "transferring";
    case dfu::DfuStage::Validating:
      return "validating";
    case dfu::DfuStage::Activating:
      return "activating";
    case dfu::DfuStage::Finished:
      return "finished";
    case dfu::DfuStage::Failed:
      return "failed";
  }
  return "";
}

QString Bar(int percent) {
  constexpr int kWidth = 10;
  // The division rounds down: 47 percent gives 4 marks, "[####......]", and the bar is full only
  // at 100.
  const int filled = percent * kWidth / 100;
  return QLatin1Char('[') + QString(filled, QLatin1Char('#')) +
         QString(kWidth - filled, QLatin1Char('.')) + QLatin1Char(']');
}

}  // namespace

// Builds a line the user can paste into a shell. A path with other than the plain characters is
// put in single quotes, and a quote inside it becomes '\'': it's.bin is written 'it'\''s.bin'. An
// empty path does not match either and becomes ''.
QString RecoverCommand(int adapter, const QString& image) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./+:=@%,-]+$"));
  QString quoted = image;
  if (!plain.match(image).hasMatch())
    quoted = QLatin1Char('\'') + QString(image).replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
             QLatin1Char('\'');
  return QStringLiteral("vxorial-cli --adapter %1 recover %2").arg(adapter).arg(quoted);
}

void SayFlashed(JobLink& link, const QString& version) {
  if (link.Out().Json())
    link.Out().Object("flashed", {{"tag", link.Tag()},
                                  {"adapter", link.AdapterNumber()},
                                  {"flashed", true},
                                  {"firmware", version}});
  else
    link.Out().Line(QStringLiteral("%1: flashed %2").arg(link.Tag(), version));
}

QString CheckFirmwareFile(const QString& path) {
  const QString& name = path;  // as given
  QFile file(path);
  if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return UnreadableFile(path);
  // One byte more than the limit is read, enough for the parser to see that a file is too large
  // without loading all of it.
  const QByteArray bytes = file.read(static_cast<qint64>(dfu::kMaxFileSize) + 1);
  const auto image = dfu::ParseFirmwareImage(
      std::span(reinterpret_cast<const uint8_t*>(bytes.constData()), size_t(bytes.size())));
  if (!image)
    return name + QStringLiteral(
                      ": not a firmware image (its header does not read as one, or "
                      "it is larger than 1 MiB)");
  // An image of 1022 bytes is refused, since 2 bytes are left over after 255 words; 1024 bytes
  // pass. An empty result means the file can be used.
  if (!dfu::WholeWords(image->size))
    return QStringLiteral(
               "%1: the image is %2 bytes; the tag's bootloader takes only images of "
               "whole 4-byte words")
        .arg(name)
        .arg(image->size);
  return {};
}

// Begin looks at the tag's versions for an update, so they have to be read first; a recovery
// starts without consulting them.
TagJob::Reads FlashJob::NeedsRead() const {
  return link_.Opts().command == Command::Recover ? Reads::Nothing : Reads::Versions;
}

void FlashJob::Begin(const tag::TagAnswer*, std::span<const uint8_t>) {
  jobs::Engine& engine = link_.Engine();
  const QString& image = link_.Opts().image;
  if (link_.Opts().command == Command::Recover) {
    engine.ToggleRecovery(image);
  } else {
    const tag::TagVersions& versions = engine.Versions();
    // Both are needed: firmware that can be updated over the air and a bootloader that gave its
    // version.
    if (!versions.Features().updateOverTheAir || versions.loaderText.empty()) {
      link_.Out().Message(link_.Tag(), QStringLiteral("%1 has no bootloader to take an update")
                                           .arg(FromCp1251(versions.firmwareText)));
      phase_ = Phase::Over;
      link_.Done({.status = kExitFailed, .detail = QStringLiteral("no bootloader")});
      return;
    }
    engine.ToggleUpdate(image);
  }
  // The toggle returns no result, so a refusal is seen by the job still being idle afterwards.
  if (engine.UpdateState() == jobs::FirmwareUpdateState::Idle) {
    // The job said why in red (the file, or the eraser an old bootloader needs first).
    phase_ = Phase::Over;
    link_.Done({.status = kExitFailed, .detail = QStringLiteral("not started")});
    return;
  }
  version_ = FromCp1251(engine.UpdateImage().version);
  phase_ = Phase::Running;
  // A given 0 is kept; only the unset -1 becomes 60. For a recovery, --seconds 20 sets a deadline
  // of 20000 ms for finding the tag, which Progressed replaces with the long guard once the stage
  // leaves Idle. An update has the long guard from the start.
  const int seconds = link_.Opts().seconds >= 0 ? link_.Opts().seconds : kFindBootloaderSeconds;
  link_.SetDeadline(link_.Opts().command == Command::Recover ? seconds * 1000 : kGuardMs);
  Progressed(engine.UpdateProgress());
}

void FlashJob::UpdateChanged() {
  if (!Running()) return;
  // An update and a recovery both end with the session's job back to none.
  if (link_.Engine().CurrentBootloaderJob() == dfu::BootloaderJob::None) {
    Ended();
    return;
  }
  Progressed(link_.Engine().UpdateProgress());
}

// The restart wait's count, as it goes.
void FlashJob::Logged(int, const QString&) {
  if (!Running()) return;
  jobs::FirmwareUpdateJob& update = link_.Engine().Update();
  // Log lines serve as the clock here: each one that arrives during the restart wait redraws the
  // count, and at other times they are ignored.
  if (update.State() != jobs::FirmwareUpdateState::WaitingForRestart) return;
  if (!link_.Out().Json() && !link_.Out().Quiet()) {
    const QString text =
        QStringLiteral("%1 erased, its restart awaited: %2 s left")
            .arg(link_.Tag())
            .arg(jobs::FirmwareUpdateJob::kRestartWaitSeconds - update.RestartWaitSeconds());
    if (link_.Out().Terminal())
      link_.Out().Progress(link_.Tag(), text);
    else
      link_.Out().ProgressLine(text);
  }
}

// Shows one state of the transfer, in the form the output asks for, and remembers it in shown_ for
// the next comparison.
void FlashJob::Progressed(const dfu::DfuProgress& p) {
  // The eraser and the firmware go through the same stages, so a change of pass counts as a new
  // stage even when the stage's name is the same.
  const bool stageChanged =
      !anyShown_ || p.stage != shown_.stage || p.erasePass != shown_.erasePass;
  // Bytes that do not move the percentage print nothing, which keeps JSON output to about one line
  // a percent.
  if (!stageChanged && p.percent == shown_.percent) return;
  // The clock starts anew with each transfer, so the time spent on the eraser does not lower the
  // firmware's rate or stretch its estimate.
  if (p.stage == dfu::DfuStage::Transferring && (stageChanged || !transfer_.isValid()))
    transfer_.start();
  const bool transferring = p.stage == dfu::DfuStage::Transferring;
  const dfu::TransferEstimate estimate =
      transferring ? dfu::EstimateTransfer(p.bytesSent, p.totalBytes, transfer_.elapsed())
                   : dfu::TransferEstimate{};
  const QString stage = (p.erasePass ? QStringLiteral("eraser, ") : QString()) +
                        QString::fromLatin1(StageWord(p.stage));
  Output& out = link_.Out();
  if (out.Quiet()) {
    // -q: the end alone is said.
  } else if (out.Json()) {
    QJsonObject line{
        {"tag", link_.Tag()},   {"adapter", link_.AdapterNumber()}, {"stage", stage},
        {"percent", p.percent}, {"bytes", int(p.bytesSent)},        {"total", int(p.totalBytes)}};
    if (transferring) line.insert(QStringLiteral("bytes-per-second"), estimate.bytesPerSecond);
    if (estimate.secondsLeft)
      line.insert(QStringLiteral("seconds-left"), int(*estimate.secondsLeft));
    out.Object("progress", line);
  } else {
    QString text = QStringLiteral("%1 %2").arg(link_.Tag(), stage);
    // Only these two stages show a percentage and bytes in the full line.
    if (transferring || p.stage == dfu::DfuStage::Validating)
      text += QStringLiteral(" %1 %2% %3/%4 bytes")
                  .arg(out.Terminal() ? Bar(p.percent) : QString())
                  .arg(p.percent)
                  .arg(p.bytesSent)
                  .arg(p.totalBytes);
    if (transferring && estimate.bytesPerSecond > 0)
      text += QStringLiteral(" %1 B/s").arg(estimate.bytesPerSecond, 0, 'f', 0);
    if (estimate.secondsLeft) text += QStringLiteral(" %1 s left").arg(*estimate.secondsLeft);
    // Away from a terminal the bar is an empty string and leaves two spaces in a row; this joins
    // them.
    text.replace(QStringLiteral("  "), QStringLiteral(" "));
    // Progress goes to standard error, where a terminal redraws one line, which holds every
    // tag's in short when several run; a file or a pipe gets a line at each stage and each
    // tenth.
    if (out.Terminal() && link_.Opts().tags.size() > 1)
      out.Progress(link_.Tag(), QStringLiteral("%1 %2 %3%").arg(link_.Tag(), stage).arg(p.percent));
    else if (out.Terminal())
      out.Progress(link_.Tag(), text);
    else if (stageChanged || p.percent / 10 != shown_.percent / 10)
      out.ProgressLine(text);
  }
  // Stored even when nothing was printed, so tenths are compared with the previous state and not
  // with the last printed one: 39 to 40 prints a line, 40 to 41 does not.
  shown_ = p;
  anyShown_ = true;
  // Under way: the engine watches it now.
  if (p.stage != dfu::DfuStage::Idle) link_.SetDeadline(kGuardMs);
}

// Reached when the bootloader job is gone, whatever the reason. Success needs the stage Finished
// outside the eraser's pass: a finished eraser alone means the new firmware is not on the tag yet.
void FlashJob::Ended() {
  phase_ = Phase::Over;
  link_.Out().EndProgress(link_.Tag());
  const dfu::DfuProgress p = link_.Engine().UpdateProgress();
  if (p.stage == dfu::DfuStage::Finished && !p.erasePass &&
      link_.Opts().command == Command::Recover) {
    // The tag comes back under its own name, which a fresh scan finds (NameJob).
    link_.Done({.status = kExitOk, .detail = version_, .fields = {{"firmware", version_}}});
    return;
  }
  if (p.stage == dfu::DfuStage::Finished && !p.erasePass) {
    SayFlashed(link_, version_);
    link_.Done({.status = kExitOk, .detail = version_, .fields = {{"firmware", version_}}});
    return;
  }
  // The same text goes into the message and into the summary's detail, so an erased tag's recovery
  // command stands in both.
  const QString left = WhatIsLeft();
  link_.Out().Message(link_.Tag(), QStringLiteral("the update did not finish: ") + left);
  link_.Done({.status = kExitFailed,
              .detail = QStringLiteral("failed: ") + left,
              .erased = LeftErased()});
}

// The command names this link's adapter and the image as given, so it repeats the work where it
// stopped.
QString FlashJob::WhatIsLeft() const {
  if (LeftErased())
    return QStringLiteral(
               "the bootloader has erased the tag's firmware, the tag sits in its bootloader; "
               "it comes back with: %1")
        .arg(RecoverCommand(link_.AdapterNumber(), link_.Opts().image));
  return QStringLiteral("the tag's firmware is unchanged");
}

bool FlashJob::LeftErased() const {
  return link_.Engine().TagErased();
}

// Tells two cases apart: a recovery still at Idle has met no tag and ends as not found, while work
// already under way is stopped and ends as a failure or success through Ended.
void FlashJob::DeadlinePassed() {
  if (!Running()) return;
  jobs::Engine& engine = link_.Engine();
  if (link_.Opts().command == Command::Recover &&
      engine.UpdateProgress().stage == dfu::DfuStage::Idle) {
    // Set before EndBootloaderWork, so the change that call brings does not run Ended and report a
    // failed update on top of "not found". The other path keeps the phase for the opposite reason:
    // it relies on Ended.
    phase_ = Phase::Over;
    link_.Out().Message(QStringLiteral("adapter %1 found no tag in its bootloader")
                            .arg(link_.AdapterNumber()));
    engine.EndBootloaderWork();
    link_.Done({.status = kExitTagNotFound, .detail = QStringLiteral("not found")});
    return;
  }
  link_.Out().Message(link_.Tag(), QStringLiteral("the update has not ended in %1 minutes; it is "
                                                  "ended as the window's button ends it")
                                       .arg(kGuardMs / 60000));
  // The end arrives as the job's change (Ended).
  engine.EndBootloaderWork();
}

// Gives no result through Done. The progress line is closed first so that the message starts on a
// line of its own.
void FlashJob::Interrupted() {
  if (!Running()) return;
  phase_ = Phase::Over;
  link_.Out().EndProgress(link_.Tag());
  link_.Out().Message(link_.Tag(),
                      QStringLiteral("interrupted; ") +
                          (link_.Engine().TagErased()
                               ? WhatIsLeft()
                               : QStringLiteral("the tag had not been erased: its firmware is "
                                                "unchanged")));
}

}  // namespace vx::cli
