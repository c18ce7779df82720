#include "cli/WriteJob.h"

#include <unistd.h>

#include <QDir>
#include <QJsonArray>

#include "base/LogLevel.h"
#include "base/Text.h"
#include "cli/BatteryQuestion.h"
#include "cli/Cli.h"
#include "cli/Output.h"
#include "cli/SettingsInput.h"
#include "cli/SettingsText.h"
#include "jobs/Engine.h"
#include "tag/SettingsRules.h"

namespace vx::cli {

namespace {

// The echo's limit is the engine's answer wait (10 s, "Нет ответа"); this only guards it.
constexpr int kEchoMs = 15000;

}  // namespace

void WriteJob::Begin(const tag::TagAnswer* settings, std::span<const uint8_t>) {
  const uint16_t firmware = link_.Engine().Versions().firmware;
  const FormToWrite built = BuildFormToWrite(link_.Opts().settings, settings->settings, firmware);
  if (!built.note.isEmpty()) link_.Out().Note(link_.Tag(), built.note);
  if (!built.refused.isEmpty()) {
    Refuse(built.refused, QStringLiteral("refused: ") + built.refused);
    return;
  }
  form_ = built.form;
  // The window's form moves some fields with others: what the user did not name is said of a
  // write that passes the checks, before it goes.
  const tag::BuiltRecord record = tag::BuildSettingsRecord(form_, firmware);
  if (tag::CheckSettingsForm(form_, firmware).empty() && record.error.empty()) {
    const SettingsInput& input = link_.Opts().settings;
    alsoChanged_ = UnnamedChanges(input.record ? *input.record : settings->settings,
                                  record.settings, input.edits, firmware);
    if (!alsoChanged_.isEmpty())
      link_.Out().Note(link_.Tag(), QStringLiteral("the write also changes ") +
                                           alsoChanged_.join(QStringLiteral(", ")) +
                                           QStringLiteral(", as the window's form does"));
  }
  // As the window's button: the live values stop, the form is checked, and a write that needs
  // no confirmation goes out at once.
  jobs::Engine& engine = link_.Engine();
  const jobs::WriteOutcome outcome = engine.WriteSettings(form_);
  if (outcome == jobs::WriteOutcome::Refused) {
    // The engine logged each failed check in red.
    Refuse(QStringLiteral("the settings do not pass the checks for %1")
               .arg(FromCp1251(engine.Versions().firmwareText)),
           QStringLiteral("refused by the checks"));
    return;
  }
  if (outcome == jobs::WriteOutcome::NeedsConfirmation) {
    const int factor = engine.PendingWrite()->batteryFactor;
    if (link_.Opts().yes) {
      Sent(engine.ConfirmWrite());
    } else if (CanAsk() && link_.Opts().tags.size() == 1) {
      // The tag's own mode, kept by the write: asked on the terminal, the tag held meanwhile.
      Ask(factor);
    } else {
      const std::string warning =
          tag::BatteryWarningText(ToUtf8(TiltModeEntry(form_.tiltMode)), factor);
      link_.Out().Log(LogError, FromUtf8(warning).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                      link_.Tag());
      engine.DeclineWrite();
      Refuse(QStringLiteral("tilt-mode %1 may shorten the battery's life up to %2 times: give "
                            "--yes to write it")
                 .arg(form_.tiltMode)
                 .arg(factor),
             QStringLiteral("refused: battery warning"));
    }
    return;
  }
  Sent(outcome);
}

void WriteJob::Ask(int batteryFactor) {
  phase_ = Phase::Asking;
  link_.Out().Ask(link_.Tag() + QStringLiteral(": ") + BatteryCost(form_.tiltMode, batteryFactor) +
                  QStringLiteral(". Write it all the same? [y/N] "));
  // The answer is read when it comes; the link goes on meanwhile.
  answer_ = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(answer_.get(), &QSocketNotifier::activated, link_.Context(),
                   [this] { AnswerTyped(); });
}

void WriteJob::AnswerTyped() {
  char bytes[256];
  const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
  if (got > 0) typed_.append(bytes, static_cast<qsizetype>(got));
  // A line, or the end of the input (which answers no).
  if (got > 0 && !typed_.contains('\n')) return;
  answer_.reset();
  if (phase_ != Phase::Asking) return;
  if (AnsweredYes(typed_.left(typed_.indexOf('\n')))) {
    Sent(link_.Engine().ConfirmWrite());
    return;
  }
  link_.Engine().DeclineWrite();
  Refuse(QStringLiteral("not confirmed"), QStringLiteral("refused: battery warning"));
}

void WriteJob::Sent(jobs::WriteOutcome outcome) {
  if (outcome != jobs::WriteOutcome::Sent) {
    Refuse(QStringLiteral("the settings could not be sent"), QStringLiteral("not sent"));
    return;
  }
  phase_ = Phase::Sent;
  link_.SetDeadline(kEchoMs);
}

void WriteJob::Answered(const tag::TagAnswer& answer, std::span<const uint8_t>) {
  if (phase_ != Phase::Sent || answer.kind != tag::AnswerKind::WriteEcho) return;
  phase_ = Phase::Over;
  // The engine has held the echo to the form it sent (and archived a confirmed write).
  if (link_.Engine().LastEcho() != jobs::EchoResult::Confirmed) {
    link_.Out().Message(link_.Tag(),
                        QStringLiteral("the tag's answer differs from the settings written: "
                                       "they are not written"));
    link_.Done({.status = kExitFailed, .detail = QStringLiteral("not taken by the tag")});
    return;
  }
  const QString archive = ArchiveFile();
  if (link_.Out().Json()) {
    link_.Out().Object("written", {{"tag", link_.Tag()},
                        {"adapter", link_.AdapterNumber()},
                        {"written", true},
                        {"archive", archive},
                        {"also-changed", QJsonArray::fromStringList(alsoChanged_)}});
  } else {
    link_.Out().Line(QStringLiteral("%1: settings written%2")
                         .arg(link_.Tag(), archive.isEmpty()
                                               ? QString()
                                               : QStringLiteral(", kept in ") + archive));
  }
  link_.Done({.status = kExitOk,
              .detail = QStringLiteral("settings written"),
              .fields = {{"archive", archive}}});
}

void WriteJob::Refuse(const QString& why, const QString& detail) {
  phase_ = Phase::Over;
  answer_.reset();
  link_.Out().Message(link_.Tag(), why + QStringLiteral("; nothing was written"));
  link_.Done({.status = kExitFailed, .detail = detail});
}

void WriteJob::Unconfirmed(const QString& why) {
  phase_ = Phase::Over;
  link_.Out().Message(link_.Tag(),
                      why + QStringLiteral(": the settings were sent but not confirmed; read "
                                           "them to see what the tag holds"));
  link_.Done({.status = kExitFailed, .detail = QStringLiteral("not confirmed")});
}

void WriteJob::AnswerWaitGaveUp() {
  if (phase_ == Phase::Sent) Unconfirmed(QStringLiteral("the tag did not answer"));
}

void WriteJob::DeadlinePassed() {
  if (phase_ == Phase::Sent) Unconfirmed(QStringLiteral("the tag did not answer"));
}

bool WriteJob::TagLost() {
  answer_.reset();
  if (phase_ == Phase::Sent) {
    Unconfirmed(QStringLiteral("the tag went out of reach"));
    return true;
  }
  return false;
}

void WriteJob::Interrupted() {
  if (phase_ == Phase::Sent)
    link_.Out().Message(link_.Tag(),
                        QStringLiteral("interrupted before the tag confirmed the write: it may "
                                       "hold the new settings or the old ones; read them to see"));
  else if (phase_ == Phase::Planning || phase_ == Phase::Asking)
    link_.Out().Message(link_.Tag(), QStringLiteral("interrupted: nothing was written"));
  phase_ = Phase::Over;
  answer_.reset();
}

QString WriteJob::ArchiveFile() const {
  const QString folder =
      QStringLiteral("CONF/") + FromUtf8(tag::ArchiveFolderName(ToUtf8(link_.Tag())));
  const QFileInfoList files =
      QDir(folder).entryInfoList({QStringLiteral("*.atc")}, QDir::Files, QDir::Time);
  return files.isEmpty() ? QString() : folder + QLatin1Char('/') + files.first().fileName();
}

}  // namespace vx::cli
