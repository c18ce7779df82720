#include "jobs/ProductionCheckJob.h"

#include "base/LogLevel.h"
#include "base/Text.h"
#include "jobs/Engine.h"
#include "jobs/TagRequests.h"
#include "tag/SettingsRules.h"
#include "tag/TagFrame.h"

namespace vx::jobs {

ProductionCheckJob::ProductionCheckJob(Engine& engine, ProductionCheckListener& listener)
    : engine_(engine), listener_(listener) {}

void ProductionCheckJob::RegisterStart() {
  sequence_.Connected(ToUtf8(FromCp1251(engine_.Link().TagName())));
  listener_.CheckChanged();
  if (listener_.RegisterOnServer(false, true)) return;
  engine_.Link().Log(LogInfo, "Попытка добавить в базу 2");
  if (!listener_.RegisterOnServer(true, true))
    engine_.Link().Log(LogError, "Не удалось добавить в базу запись о начале проверки");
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
  bool registered = listener_.RegisterOnServer(false, false);
  if (!registered) {
    engine_.Link().Log(LogInfo, "Попытка добавить в базу 2");
    registered = listener_.RegisterOnServer(true, false);
  }
  if (!registered) {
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
