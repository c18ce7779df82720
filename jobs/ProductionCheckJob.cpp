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
  if (listener_.RegisterOnServer(false, true)) return;
  engine_.Link().Log(LogInfo, "Попытка добавить в базу 2");
  if (!listener_.RegisterOnServer(true, true))
    engine_.Link().Log(LogError, "Не удалось добавить в базу запись о начале проверки");
}

void ProductionCheckJob::SettingsRead(const tag::TagSettings& s) {
  const tag::TagVersions& versions = engine_.Versions();
  sequence_.SettingsRead(
      tag::MeasuringCircuitPasses(s.voltage),
      tag::BluetoothPasses(versions.firmwareText, engine_.Link().TagName(), versions.loaderText,
                           s.period, s.motionPeriod, versions.firmware));
  listener_.CheckChanged();
  RequestStep();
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
  if (!registered) return;  // the indicators stay green, the tag stays connected
  sequence_.Recorded();
  listener_.CheckChanged();
  // Disconnecting closes and reopens the session for the next tag.
  engine_.Driver().ToggleConnection();
}

}  // namespace vx::jobs
