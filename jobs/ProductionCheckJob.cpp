#include "jobs/ProductionCheckJob.h"

#include "base/LogLevel.h"
#include "base/Text.h"
#include "jobs/Engine.h"
#include "jobs/TagRequests.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

ProductionCheckJob::ProductionCheckJob(Clock& clock, bool waitInline, Engine& engine,
                                       ProductionCheckListener& listener)
    : engine_(engine), listener_(listener), registration_(clock, waitInline, *this) {}

void ProductionCheckJob::SetRegistration(RegistrationSetup setup) {
  server_ = std::move(setup.server);
  registration_.Configure(setup.http, std::move(setup.requestLog), std::move(setup.now));
}

check::ServerSettings ProductionCheckJob::Server() const {
  return server_ ? server_() : check::ServerSettings{};
}

void ProductionCheckJob::Log(int level, const std::string& text) {
  engine_.Link().Log(level, "%s", text.c_str());
}

void ProductionCheckJob::RegisterStart() {
  sequence_.Connected(ToUtf8(FromCp1251(engine_.Link().TagName())));
  listener_.CheckChanged();
  Record(true, false);
}

void ProductionCheckJob::Record(bool startOfCheck, bool secondAttempt) {
  // The texts of the moment: the tag's name, who checks, the firmware as read (none yet at the
  // start).
  const check::RecordTexts texts{FromCp1251(engine_.Link().TagName()), executor_,
                                 FromCp1251(engine_.Versions().firmwareText)};
  registration_.Start(Server(), texts, startOfCheck, secondAttempt,
                      [this, startOfCheck, secondAttempt](bool accepted) {
                        Recorded(startOfCheck, secondAttempt, accepted);
                      });
}

void ProductionCheckJob::Recorded(bool startOfCheck, bool secondAttempt, bool accepted) {
  if (!accepted && !secondAttempt) {
    engine_.Link().Log(LogInfo, "Попытка добавить в базу 2");
    Record(startOfCheck, true);
    return;
  }
  if (!startOfCheck) {
    EndRecorded(accepted);
    return;
  }
  if (!accepted)
    engine_.Link().Log(LogError, "Не удалось добавить в базу запись о начале проверки");
  // The read chain begins once the start record is settled.
  SendTagRequest(engine_.Link(), tag::CmdReadVersion);
}

void ProductionCheckJob::FirmwareRead() {
  const tag::TagVersions& versions = engine_.Versions();
  sequence_.FirmwareRead(versions.Features().selfChecks, ToUtf8(FromCp1251(versions.firmwareText)));
  listener_.CheckChanged();
  if (sequence_.End() == check::CheckEnd::NoSelfChecks) SayEnded();
}

void ProductionCheckJob::LoaderRead() {
  sequence_.LoaderRead();
}

void ProductionCheckJob::SettingsRead(const tag::TagSettings& s) {
  const tag::TagVersions& versions = engine_.Versions();
  check::SettingsVerdict verdict;
  verdict.measuringCircuitPasses = tag::MeasuringCircuitPasses(s.voltage);
  verdict.voltage = tag::VoltageText(s.voltage);
  const tag::BluetoothFaults bluetooth =
      tag::BluetoothRule(versions.firmwareText, engine_.Link().TagName(), versions.loaderText,
                         s.period, s.motionPeriod, versions.firmware);
  verdict.bluetooth = {bluetooth.firmwareText, bluetooth.tagName, bluetooth.loaderText,
                       bluetooth.periods};
  verdict.firmwareText = ToUtf8(FromCp1251(versions.firmwareText));
  verdict.loaderText = ToUtf8(FromCp1251(versions.loaderText));
  verdict.period = s.period;
  verdict.motionPeriod = s.motionPeriod;
  const TagFeatures has = FeaturesOf(versions.firmware);
  verdict.hourlyAllowed = has.hourlyPeriod;
  verdict.dailyAllowed = has.dailyPeriod;
  sequence_.SettingsRead(verdict);
  listener_.CheckChanged();
  RequestStep();
}

void ProductionCheckJob::Unanswered() {
  if (!sequence_.Unanswered()) return;
  listener_.CheckChanged();
  SayEnded();
}

void ProductionCheckJob::TagGone() {
  // Nothing the server answers later belongs to a check that is still there.
  if (registration_.Cancel()) engine_.Link().Log(LogError, "Запрос к серверу регистрации прерван");
  const bool ended = sequence_.TagGone();
  listener_.CheckChanged();
  if (ended) SayEnded();
}

void ProductionCheckJob::SayEnded() {
  engine_.Link().Log(LogError, "%s", check::CheckStatusLine(sequence_).c_str());
}

void ProductionCheckJob::Answered(tag::AnswerKind kind) {
  switch (kind) {
    case tag::AnswerKind::NfcChecked:
      sequence_.NfcPassed();
      listener_.CheckChanged();
      RequestStep();
      break;
    case tag::AnswerKind::StillChecked:
      sequence_.StillPassed();
      listener_.CheckChanged();
      RequestStep();
      break;
    case tag::AnswerKind::MovingChecked:
      // A moved answer counts only after the still check.
      if (!sequence_.MovingPassed()) break;
      listener_.CheckChanged();
      if (sequence_.End() == check::CheckEnd::RulesFailed) SayEnded();
      Complete();
      break;
    default:
      break;
  }
}

void ProductionCheckJob::RequestStep() {
  if (!engine_.Versions().Features().selfChecks) return;
  switch (sequence_.Step()) {
    case check::CheckStep::Nfc:
      SendTagRequest(engine_.Link(), tag::CmdCheckNfc);
      break;
    case check::CheckStep::Still:
      SendTagRequest(engine_.Link(), tag::CmdCheckAccStill);
      break;
    case check::CheckStep::Motion:
      SendTagRequest(engine_.Link(), tag::CmdCheckAccMoving);
      break;
    default:
      break;
  }
}

void ProductionCheckJob::Complete() {
  if (!sequence_.AllPassed()) return;  // not every check passed: the tag stays connected
  engine_.Link().Log(LogInfo, "Добавляем серийный номер %s в базу",
                     ToUtf8(FromCp1251(engine_.Link().TagName())).c_str());
  Record(false, false);
}

void ProductionCheckJob::EndRecorded(bool accepted) {
  if (!accepted) {
    // The indicators stay green, the tag stays connected.
    sequence_.NotRecorded();
    listener_.CheckChanged();
    SayEnded();
    return;
  }
  sequence_.Recorded();
  listener_.CheckChanged();
  // Disconnecting closes and reopens the session for the next tag.
  engine_.DisconnectTag();
}

}  // namespace vx::jobs
