// The engine's intents: each does every step of its operation and logs its lines, so that the
// window and the command-line tool, which both call them, cannot drift apart.
#include "base/LogLevel.h"
#include "jobs/Engine.h"
#include "usb/ReadThread.h"
#include "usb/Structs.h"

namespace vx::jobs {

// ---------------------------------------------------------------------------------------------
// The session

SessionStep Engine::ToggleSession(SessionCause cause) {
  NoteStateChange();
  const bool open = link_.SessionOpen();
  // The program opens nothing once its front end is going.
  if (!open && cause != SessionCause::User && retired_) return SessionStep::NotOpened;
  // The tag-related state always starts afresh.
  live_.Halt();
  SessionChanging();
  live_.StopDisplay();
  SessionChange change;
  change.cause = cause;
  if (open) {
    change.step = SessionStep::Closing;
    change.updateEnded = cause == SessionCause::User && dfu_.Job() == dfu::BootloaderJob::Update;
    CloseSession(cause == SessionCause::User);
  } else {
    change.step = OpenSession() ? SessionStep::Opened : SessionStep::NotOpened;
  }
  events_.SessionChanged(change);
  return change.step;
}

// ---------------------------------------------------------------------------------------------
// The tag

void Engine::ForgetTag() {
  NoteStateChange();
  live_.Halt();
  link_.Poller().Stop();
  versions_.ForgetTag();
  live_.StopDisplay();
  link_.ResetNotConnectedCount();
  link_.ResetNoStringCount();
  settings_.WithdrawZeroAngle();
  events_.TagForgotten();
}

bool Engine::ConnectTag(const std::string& name) {
  NoteStateChange();
  ForgetTag();
  if (!link_.SessionOpen() || link_.TagConnected()) return false;
  // The production check of this tag starts with its indicators red: nothing of the last
  // tag's check carries over.
  if (runMode_ == RunModeCheck) {
    checkJob_.Sequence().Reset(true);
    versions_.ForgetTexts();
  }
  events_.TagConnecting();
  link_.ConnectTag(name);
  return true;
}

void Engine::DisconnectTag() {
  NoteStateChange();
  if (live_.Stopping()) {
    // Let go once the answer on its way had its time.
    live_.AfterStop([this] { DisconnectTag(); });
    return;
  }
  ForgetTag();
  if (link_.SessionOpen()) {
    link_.Disconnect();
    events_.TagReleasing();
  }
  // Also without a session: a record still on its way to the server is broken off.
  if (runMode_ == RunModeCheck) checkJob_.TagGone();
}

// ---------------------------------------------------------------------------------------------
// The settings

bool Engine::ReadSettings() {
  NoteStateChange();
  if (live_.Stopping()) {
    // Asked once the answer on its way had its time.
    live_.AfterStop([this] { ReadSettings(); });
    return true;
  }
  live_.Halt();
  link_.Poller().Stop();
  live_.StopDisplay();
  events_.LiveValuesStopped();
  const bool asked = settings_.Read();
  events_.SettingsReadAsked();
  return asked;
}

WriteOutcome Engine::WriteSettings(const tag::SettingsForm& form) {
  NoteStateChange();
  live_.StopDisplay();
  live_.Halt();
  link_.Poller().Stop();
  events_.LiveValuesStopped();
  pendingWrite_.reset();
  lastForm_ = form;
  SettingsWrite write = settings_.Plan(form, versions_.firmware);
  if (!write.Allowed()) return WriteOutcome::Refused;
  if (write.batteryFactor) {
    pendingWrite_ = std::move(write);
    return WriteOutcome::NeedsConfirmation;
  }
  return settings_.Send(write, AdapterFirmware()) ? WriteOutcome::Sent : WriteOutcome::NotSent;
}

WriteOutcome Engine::ConfirmWrite() {
  if (!pendingWrite_) return WriteOutcome::NotSent;
  const SettingsWrite write = std::move(*pendingWrite_);
  pendingWrite_.reset();
  return settings_.Send(write, AdapterFirmware()) ? WriteOutcome::Sent : WriteOutcome::NotSent;
}

void Engine::DeclineWrite() {
  pendingWrite_.reset();
  settings_.Decline();
}

int32_t Engine::AdapterFirmware() const {
  // The length field follows the firmware of the adapter the session runs on: a pass that
  // identifies another adapter meanwhile sets the last identified number to that one's.
  const TReadThread* worker = link_.Worker();
  return worker && worker->Device ? worker->Device->UsbVersion.Number : adapters_.Numbers().usb;
}

// ---------------------------------------------------------------------------------------------
// Live values and the zero angle

bool Engine::StartLiveValues() {
  NoteStateChange();
  liveShown_ = false;
  return live_.Start();
}

void Engine::HaltLiveValues() {
  NoteStateChange();
  live_.Halt();
  live_.StopDisplay();
  events_.LiveValuesStopped();
}

void Engine::StopLiveValues() {
  NoteStateChange();
  live_.Stop();
  events_.LiveValuesStopped();
}

void Engine::SetZeroAngle() {
  NoteStateChange();
  live_.SetZeroAngle();
  events_.LiveValuesStopped();
}

// ---------------------------------------------------------------------------------------------
// The link's settings

void Engine::SetAnswerPoll(const std::string& value, const std::string& where) {
  const QString setting = QString::fromUtf8(value).trimmed().toLower();
  const bool fixed = setting == QLatin1String("fixed");
  link_.Poller().SetSchedule(fixed ? adapter::PollSchedule::Fixed : adapter::PollSchedule::Ready);
  if (!setting.isEmpty() && !fixed && setting != QLatin1String("ready"))
    link_.Log(LogError,
              "[LINK] AnswerPoll=%s в %s не распознано: ответы опрашиваются по готовности "
              "(AnswerPoll=ready). Для прежнего опроса раз в секунду укажите AnswerPoll=fixed",
              value.c_str(), where.c_str());
}

}  // namespace vx::jobs
