// `check`: the production check of one tag, run by the engine's check job as in the window's
// check mode: the start recorded on the registration server, the settings' verdicts, the NFC,
// still and moved checks with the operator's prompts, and a tag that passed every check recorded
// as checked. The registration is the engine's, as in the window; its lines, warnings and wait
// line are printed instead of shown.
#pragma once

#include <QString>
#include <array>
#include <memory>
#include <optional>

#include "check/CheckSequence.h"
#include "check/ServerSettings.h"
#include "cli/TagJob.h"

namespace vx::jobs {
class Engine;
}

namespace vx::cli {

struct Options;
class Output;

// Where the check's records go: the server, who checks, and the request log in the working
// folder, handed to the engine's registration.
class CheckRegistration final {
 public:
  // `server`: from --server, else VX_REGISTRATION_SERVER, else the window's settings file.
  CheckRegistration(check::ServerSettings server, Output& output);

  // What check mode says of the server at its start: a red line when there is none to use.
  void SayWhereItGoes();
  // The engine's check job records through libcurl to this server, in this folder's log.
  void Configure(jobs::Engine& engine) const;
  const check::ServerSettings& Server() const { return server_; }

 private:
  check::ServerSettings server_;
  Output& out_;
  QString executor_;
};

// The server the window's check mode would use: VX_REGISTRATION_SERVER when set, else [SERVER]
// of the window's settings file (beside the window's program when its user may write there,
// else $XDG_CONFIG_HOME/vxorial/).
check::ServerSettings WindowRegistrationServer();
// That settings file (VXOrialConf.ini), which the tool reads for the link's settings too.
QString WindowSettingsFile();
// The server --server names; `why` says what is wrong when it names none that can be used.
check::ServerSettings ServerOption(const QString& text, QString& why);
// The server `check` registers on, settled before any adapter is touched: the one --server
// names when it is given (`option`; empty names none), else the window's. `why` says what
// leaves no server to use: none named anywhere, or one that cannot be reached by its name.
check::ServerSettings CheckServer(const std::optional<QString>& option, QString& why);

class CheckJob final : public TagJob {
 public:
  using TagJob::TagJob;
  Reads NeedsRead() const override { return Reads::Nothing; }
  void Begin(const tag::TagAnswer* settings, std::span<const uint8_t> frame) override;
  void Answered(const tag::TagAnswer& answer, std::span<const uint8_t> frame) override;
  void CheckChanged() override;
  void Logged(int level, const QString& text) override;
  void AnswerWaitGaveUp() override;
  void DeadlinePassed() override;
  bool TagLost() override;
  void Interrupted() override;

 private:
  enum class Phase {
    Checking,  // the engine's check runs
    Over,
  };
  // After the moved answer the engine completes the check: passed and recorded, or not.
  void Judge();
  void Fail(const QString& why);
  QStringList NotPassed() const;

  Phase phase_ = Phase::Checking;
  std::array<check::IndicatorState, check::kIndicatorCount> shown_{};
};

}  // namespace vx::cli
