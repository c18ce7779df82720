/*
 * Runs the production check of one tag from the terminal and settles where its records go.
 * WindowSettingsFile locates the window's settings, CheckServer picks a server from them, the
 * variable or --server, and CheckRegistration hands that server to the engine. The engine does the
 * checking; CheckJob turns its callbacks into printed lines and a verdict. Judge and Fail give the
 * verdict and set phase_ to Over, after which late answers, log lines and check changes are
 * ignored. Judge is queued through the event loop, so the engine finishes its own handling before
 * it is judged.
 */
#include "cli/CheckJob.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <vector>

#include "base/LogLevel.h"
#include "base/Text.h"
#include "check/HttpClient.h"
#include "check/Registration.h"
#include "check/RequestLog.h"
#include "check/ServerSettings.h"
#include "cli/Cli.h"
#include "cli/Output.h"
#include "jobs/Engine.h"

namespace vx::cli {

using check::Indicator;
using check::IndicatorState;

namespace {

constexpr const char* kWindowProgram = "vxorial";
constexpr const char* kSettingsFileName = "VXOrialConf.ini";
// Each step's answer is waited for a minute ("Нет ответа"), each record up to twice 30 s per
// step of its request: this only guards against a check that never ends.
constexpr int kCheckMs = 15 * 60 * 1000;

const char* IndicatorName(Indicator which) {
  switch (which) {
    case Indicator::Bluetooth:
      return "bluetooth";
    case Indicator::Nfc:
      return "nfc";
    case Indicator::Accelerometer:
      return "accelerometer";
    case Indicator::MeasuringCircuit:
      return "measuring-circuit";
  }
  return "";
}

const char* StateName(IndicatorState state) {
  switch (state) {
    case IndicatorState::NotPassed:
      return "not passed";
    case IndicatorState::Half:
      return "lay still";
    case IndicatorState::Passed:
      return "passed";
    case IndicatorState::Recorded:
      return "recorded";
  }
  return "";
}

// The display name of the user, as the window takes it for EXECUTOR: the account's full name.
QString UserDisplayName() {
  // sysconf gives -1 when the system names no size; the buffer is then 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the account has no entry, so both are tested. The
  // strings of `pw` lie in `buf`, so the name is copied into a QString before the buffer goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_gecos)
    return {};
  // The field may hold more than the name, separated by commas: "Full Name,Room 5,123" gives "Full
  // Name".
  return QString::fromUtf8(found->pw_gecos).section(QLatin1Char(','), 0, 0).trimmed();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The registration

QString WindowSettingsFile() {
  // The window's program: beside this one when installed, one folder up in a build tree.
  const QString here = QCoreApplication::applicationDirPath();
  QString program = here;
  const QString up = QFileInfo(here + QStringLiteral("/..")).canonicalFilePath();
  // The upper folder is taken only when the window's program is missing here and present there.
  // When it is in neither, this program's own folder stands.
  if (!QFileInfo(here + QLatin1Char('/') + QLatin1String(kWindowProgram)).isExecutable() &&
      QFileInfo(up + QLatin1Char('/') + QLatin1String(kWindowProgram)).isExecutable())
    program = up;
  // As the window chooses its settings folder: beside it when its user may write there (never
  // for a program in /usr), else the user's configuration folder.
  QString folder = program;
  // A program in /usr/bin with XDG_CONFIG_HOME unset and HOME=/home/u gives
  // /home/u/.config/vxorial/VXOrialConf.ini. Only absolute values count; when neither variable
  // holds one, the folder stays the program's own.
  if (program.startsWith(QLatin1String("/usr/")) || !QFileInfo(program).isWritable()) {
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString home = qEnvironmentVariable("HOME");
    if (xdg.startsWith(QLatin1Char('/')))
      folder = xdg + QStringLiteral("/vxorial");
    else if (home.startsWith(QLatin1Char('/')))
      folder = home + QStringLiteral("/.config/vxorial");
  }
  return folder + QLatin1Char('/') + QLatin1String(kSettingsFileName);
}

check::ServerSettings WindowRegistrationServer() {
  return check::RegistrationServer(ToUtf8(WindowSettingsFile()));
}

// `why` is written only on a failure, and the server is returned in either case, so the caller has
// to look at `why` before using it.
check::ServerSettings ServerOption(const QString& text, QString& why) {
  check::ServerSettings server = check::ServerFromVariable(ToUtf8(text), {});
  if (!server.problem.empty() || server.host.empty()) {
    why = QStringLiteral("--server '%1': %2")
              .arg(text, server.problem.empty() ? QStringLiteral("no server named")
                                                : FromUtf8(server.problem));
    return server;
  }
  // Named on the command line, not by the variable.
  server.variable.clear();
  return server;
}

check::ServerSettings CheckServer(const std::optional<QString>& option, QString& why) {
  // A --server given with an empty value still goes this way: it is reported as naming no server
  // and does not fall back to the window's.
  if (option) return ServerOption(*option, why);
  check::ServerSettings server = WindowRegistrationServer();
  const QString file = FromUtf8(server.file);
  // The order of the tests decides the message. A variable that is set but wrong is reported with
  // its own text before the general "no registration server", which would hide the cause. The
  // host's form is tested last and only for the settings file, since the variable's faults arrive
  // in `problem`.
  if (server.FromVariable() && !server.problem.empty())
    why = QStringLiteral("%1 '%2': %3")
              .arg(QLatin1String(check::kServerVariable), FromUtf8(server.variable),
                   FromUtf8(server.problem));
  else if (server.host.empty())
    why = QStringLiteral(
              "no registration server: give --server HOST:PORT, set %1, or write Host= (and "
              "Port=) in [SERVER] of %2")
              .arg(QLatin1String(check::kServerVariable), file);
  else if (!server.FromVariable() && !check::ValidUrlHost(check::AddressOf(server).host))
    why = QStringLiteral("[SERVER] of %1: Host '%2' is not a server's name")
              .arg(file, FromUtf8(server.host));
  return server;
}

CheckRegistration::CheckRegistration(check::ServerSettings server, Output& output)
    : server_(std::move(server)), out_(output), executor_(UserDisplayName()) {}

// A missing user name or server is only logged here; neither stops the run at this point.
void CheckRegistration::SayWhereItGoes() {
  if (executor_.isEmpty()) out_.Log(LogError, QStringLiteral("Error get user name"));
  if (!server_.Configured())
    out_.Log(LogError, FromUtf8(check::NotConfiguredLine(server_)));
  else
    out_.Log(LogInfo,
             QStringLiteral("Сервер регистрации: ") + FromUtf8(check::DisplayServer(server_)));
}

void CheckRegistration::Configure(jobs::Engine& engine) const {
  jobs::RegistrationSetup setup;
  // The lambda holds its own copy of the server, so the engine may ask for it after this object is
  // gone.
  setup.server = [server = server_] { return server; };
  // The path is made absolute now, so a later change of the working folder does not move the log.
  setup.requestLog = ToUtf8(QDir::current().filePath(QLatin1String(check::kRequestLogName)));
  engine.ProductionCheck().SetRegistration(std::move(setup));
  engine.ProductionCheck().SetExecutor(executor_);
}

// ---------------------------------------------------------------------------------------------
// The check

void CheckJob::Begin(const tag::TagAnswer*, std::span<const uint8_t>) {
  // The engine recorded the start and asked for the versions as the tag connected.
  link_.SetDeadline(kCheckMs);
}

void CheckJob::Answered(const tag::TagAnswer& answer, std::span<const uint8_t>) {
  if (phase_ != Phase::Checking) return;
  const tag::TagVersions& versions = link_.Engine().Versions();
  // The firmware's features are known only once its version answer is in, so this is the earliest
  // moment to turn away a tag without self-checks.
  if (answer.kind == tag::AnswerKind::FirmwareVersion && !versions.Features().selfChecks) {
    Fail(QStringLiteral("%1 takes no self-checks: nothing was checked")
             .arg(FromCp1251(versions.firmwareText)));
    return;
  }
  // The engine completes the check after this answer is told: judged once it has (a check
  // that passed is judged once its end record is settled).
  if (answer.kind == tag::AnswerKind::MovingChecked)
    QMetaObject::invokeMethod(
        link_.Context(), [this] { Judge(); }, Qt::QueuedConnection);
}

// Prints only what changed since the last call, by comparing each indicator with shown_. The
// engine can report a change that alters one indicator or none.
void CheckJob::CheckChanged() {
  if (phase_ != Phase::Checking) return;
  const check::CheckSequence& sequence = link_.Engine().Check();
  for (int i = 0; i < check::kIndicatorCount; ++i) {
    // The loop index is cast to the indicator, so the enum's values have to run from 0 without
    // gaps up to kIndicatorCount.
    const auto which = static_cast<Indicator>(i);
    const IndicatorState state = sequence.State(which);
    // Recorded is neither printed nor stored: the operator has already read "passed" for that
    // indicator, and the record's outcome is told by Judge.
    if (state == shown_[i] || state == IndicatorState::Recorded) continue;
    shown_[i] = state;
    if (link_.Out().Json())
      link_.Out().Object("indicator", {{"tag", link_.Tag()},
                          {"indicator", QLatin1String(IndicatorName(which))},
                          {"state", QLatin1String(StateName(state))}});
    else
      link_.Out().Line(QStringLiteral("%1: %2 %3")
                           .arg(link_.Tag(), QLatin1String(IndicatorName(which)),
                                QLatin1String(StateName(state))));
  }
  // Passed and recorded (the engine lets the tag go next), or passed and not recorded.
  if (sequence.Finished() || sequence.End() == check::CheckEnd::NotRecorded)
    QMetaObject::invokeMethod(
        link_.Context(), [this] { Judge(); }, Qt::QueuedConnection);
}

void CheckJob::Logged(int, const QString& text) {
  // A prompt is recognised by the opening word of the engine's log line. If that wording changes
  // in the engine, the operator no longer sees prompts here.
  if (phase_ != Phase::Checking || !text.startsWith(QStringLiteral("Проверяется"))) return;
  // The operator reads the prompt on the terminal whatever becomes of standard output.
  link_.Out().Prompt(link_.Tag(), text);
  if (link_.Out().Json())
    link_.Out().Object("prompt", {{"tag", link_.Tag()}, {"prompt", text}});
}

// Has three outcomes: recorded, passed but not recorded, and not passed. It can be queued more
// than once, by the moved answer and by a change of the check; the phase test lets only the first
// verdict through.
void CheckJob::Judge() {
  if (phase_ != Phase::Checking) return;
  const check::CheckSequence& sequence = link_.Engine().Check();
  if (sequence.Finished()) {
    phase_ = Phase::Over;
    if (link_.Out().Json())
      link_.Out().Object("check", {{"tag", link_.Tag()},
                          {"adapter", link_.AdapterNumber()},
                          {"passed", true},
                          {"registered", true}});
    else
      link_.Out().Line(QStringLiteral("%1: check passed, the tag is registered").arg(link_.Tag()));
    link_.Done({.status = kExitOk, .detail = QStringLiteral("passed")});
    return;
  }
  // While the record is still being sent this returns with the phase left at Checking, so the
  // CheckChanged that brings the record's outcome can queue Judge again. Setting Over here would
  // lose the verdict.
  if (sequence.AllPassed()) {
    // The end record's request still runs: its outcome judges the check.
    if (sequence.End() != check::CheckEnd::NotRecorded) return;
    Fail(
        QStringLiteral("every check passed, but the record did not reach the server: the tag "
                       "is not registered"));
    return;
  }
  // With only the accelerometer outstanding this reads "not passed: accelerometer".
  Fail(QStringLiteral("not passed: ") + NotPassed().join(QStringLiteral(", ")));
}

// The step the sequence stands at tells which answer was missing; a step without its own wording
// gets the general one.
void CheckJob::AnswerWaitGaveUp() {
  if (phase_ != Phase::Checking) return;
  switch (link_.Engine().Check().Step()) {
    case check::CheckStep::Nfc:
      Fail(QStringLiteral("the NFC check got no answer"));
      break;
    case check::CheckStep::Still:
      Fail(QStringLiteral("the check of the tag lying still got no answer"));
      break;
    case check::CheckStep::Motion:
      Fail(QStringLiteral("the check of the tag being moved got no answer"));
      break;
    default:
      Fail(QStringLiteral("the tag did not answer"));
      break;
  }
}

void CheckJob::DeadlinePassed() {
  Fail(QStringLiteral("the check did not end in time"));
}

bool CheckJob::TagLost() {
  // Losing the tag counts as a failure only while the check runs. After the verdict it is
  // expected, as the engine lets a registered tag go.
  if (phase_ == Phase::Checking) Fail(QStringLiteral("the tag went out of reach"));
  return true;
}

// Unlike Fail, this reports nothing through Done and prints no "check" object; it only leaves the
// user a message.
void CheckJob::Interrupted() {
  if (phase_ != Phase::Checking) return;
  phase_ = Phase::Over;
  link_.Out().Message(
      link_.Tag(), QStringLiteral("interrupted: the check did not end, the tag is not registered"));
}

// The phase is set first, so a Judge still waiting in the event loop finds the check over and does
// not report a second result.
void CheckJob::Fail(const QString& why) {
  phase_ = Phase::Over;
  link_.Out().Message(link_.Tag(), why);
  if (link_.Out().Json())
    link_.Out().Object("check", {{"tag", link_.Tag()},
                        {"adapter", link_.AdapterNumber()},
                        {"passed", false},
                        {"not-passed", QJsonArray::fromStringList(NotPassed())}});
  link_.Done({.status = kExitFailed, .detail = why});
}

// Lists names in indicator order. An indicator at Half, where the tag has only lain still, counts
// as not passed; Recorded counts as passed.
QStringList CheckJob::NotPassed() const {
  QStringList names;
  const check::CheckSequence& sequence = link_.Engine().Check();
  for (int i = 0; i < check::kIndicatorCount; ++i) {
    const auto which = static_cast<Indicator>(i);
    const IndicatorState state = sequence.State(which);
    if (state != IndicatorState::Passed && state != IndicatorState::Recorded)
      names << QLatin1String(IndicatorName(which));
  }
  return names;
}

}  // namespace vx::cli
