// `write`: the form built from the file or the tag's own settings and the edits, the window's
// checks and record (jobs::SettingsJob::Plan), the battery warning (refused unless --yes), the
// write, and its confirmation by the tag's echo, which the settings job also archives as the
// window does (CONF/<tag>/...).
#pragma once

#include <QByteArray>
#include <QSocketNotifier>
#include <QStringList>
#include <memory>

#include "cli/TagJob.h"
#include "jobs/Engine.h"
#include "tag/SettingsRules.h"

namespace vx::cli {

class WriteJob final : public TagJob {
 public:
  using TagJob::TagJob;
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;
  void Answered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override;
  void AnswerWaitGaveUp() override;
  void DeadlinePassed() override;
  bool TagLost() override;
  void Interrupted() override;

 private:
  enum class Phase {
    Planning,  // the connection's reads; the form and its checks
    Asking,    // the battery question is on the terminal
    Sent,      // the record went out; the tag's echo has not come
    Over,
  };
  void Refuse(const QString& why, const QString& detail);
  void Ask(int batteryFactor);
  void AnswerTyped();
  // What the engine's write came to: sent, its echo awaited, or refused.
  void Sent(jobs::WriteOutcome outcome);
  // The write was sent, its confirmation never came.
  void Unconfirmed(const QString& why);
  // The newest file of the tag's archive folder.
  QString ArchiveFile() const;

  Phase phase_ = Phase::Planning;
  tag::SettingsForm form_;
  QStringList alsoChanged_;
  std::unique_ptr<QSocketNotifier> answer_;  // standard input, while the question waits
  QByteArray typed_;  // the fields not named that the write changes, in words
};

}  // namespace vx::cli
