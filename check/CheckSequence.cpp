#include "check/CheckSequence.h"

#include <utility>
#include <vector>

#include "base/Text.h"

namespace vx::check {

void CheckSequence::Reset(bool tagConnecting) {
  states_.fill(IndicatorState::NotPassed);
  step_ = tagConnecting ? CheckStep::ReadingTag : CheckStep::Idle;
  if (!tagConnecting) tagName_.clear();
  end_ = CheckEnd::None;
  connected_ = false;
  awaited_ = CheckRequest::FirmwareVersion;
  settingsKnown_ = false;
  verdict_ = SettingsVerdict{};
}

bool CheckSequence::Running() const {
  return step_ != CheckStep::Idle && step_ != CheckStep::Done && end_ == CheckEnd::None;
}

void CheckSequence::FirmwareRead(bool selfChecks, std::string firmwareText) {
  if (!Running() || step_ != CheckStep::ReadingTag) return;
  verdict_.firmwareText = std::move(firmwareText);
  if (!selfChecks) {
    EndWith(CheckEnd::NoSelfChecks);
    return;
  }
  awaited_ = CheckRequest::LoaderVersion;
}

void CheckSequence::LoaderRead() {
  if (Running() && step_ == CheckStep::ReadingTag) awaited_ = CheckRequest::Settings;
}

void CheckSequence::SettingsRead(const SettingsVerdict& verdict) {
  verdict_ = verdict;
  settingsKnown_ = true;
  if (verdict.measuringCircuitPasses) Set(Indicator::MeasuringCircuit, IndicatorState::Passed);
  if (!verdict.bluetooth.Any()) Set(Indicator::Bluetooth, IndicatorState::Passed);
  step_ = CheckStep::Nfc;
  awaited_ = CheckRequest::Nfc;
}

void CheckSequence::NfcPassed() {
  Set(Indicator::Nfc, IndicatorState::Passed);
  step_ = CheckStep::Still;
  awaited_ = CheckRequest::Still;
}

void CheckSequence::StillPassed() {
  // A passed motion check is not undone by a late still answer.
  if (State(Indicator::Accelerometer) != IndicatorState::Passed)
    Set(Indicator::Accelerometer, IndicatorState::Half);
  step_ = CheckStep::Motion;
  awaited_ = CheckRequest::Motion;
}

bool CheckSequence::MovingPassed() {
  if (State(Indicator::Accelerometer) != IndicatorState::Half) return false;
  Set(Indicator::Accelerometer, IndicatorState::Passed);
  if (AllPassed())
    step_ = CheckStep::Registering;
  else if (end_ == CheckEnd::None)
    EndWith(CheckEnd::RulesFailed);  // the last answer came: nothing more can turn green
  return true;
}

bool CheckSequence::AllPassed() const {
  for (IndicatorState s : states_)
    if (s != IndicatorState::Passed) return false;
  return true;
}

void CheckSequence::Recorded() {
  states_.fill(IndicatorState::Recorded);
  step_ = CheckStep::Done;
}

bool CheckSequence::Unanswered() {
  if (!Running() || step_ == CheckStep::Registering) return false;
  EndWith(CheckEnd::Unanswered);
  return true;
}

bool CheckSequence::TagGone() {
  if (step_ == CheckStep::Done) return false;  // the recorded pass stays shown
  states_.fill(IndicatorState::NotPassed);
  if (!Running()) return false;
  EndWith(CheckEnd::TagGone);
  return true;
}

void CheckSequence::NotRecorded() {
  if (Running()) EndWith(CheckEnd::NotRecorded);
}

// ---------------------------------------------------------------------------------------------
// The line under the indicators

namespace {

const char* Prompt(CheckRequest request) {
  switch (request) {
    case CheckRequest::Nfc:
      return "Проверяется NFC. Поднесите считываетль";
    case CheckRequest::Still:
      return "Проверяется акселерометр. НЕ шевелите устройство";
    case CheckRequest::Motion:
      return "Проверяется акселерометр. ПОШЕВЕЛИТЕ устройство";
    default:
      return nullptr;
  }
}

const char* Unanswered(CheckRequest request) {
  switch (request) {
    case CheckRequest::FirmwareVersion:
      return "нет ответа на запрос версии прошивки";
    case CheckRequest::LoaderVersion:
      return "нет ответа на запрос версии загрузчика";
    case CheckRequest::Settings:
      return "нет ответа на чтение настроек";
    case CheckRequest::Nfc:
      return "NFC — нет ответа на проверку";
    case CheckRequest::Still:
      return "акселерометр — нет ответа на проверку в покое";
    case CheckRequest::Motion:
      return "акселерометр — нет ответа на проверку в движении";
  }
  return "нет ответа";
}

std::string Quoted(const std::string& text) {
  return "«" + text + "»";
}

// Every rule of the settings answer that failed, in words.
std::vector<std::string> SettingsFaults(const SettingsVerdict& v) {
  std::vector<std::string> out;
  if (!v.measuringCircuitPasses)
    out.push_back("цепь измерения — напряжение " + v.voltage + " вне пределов от 5.51 до 7.99 В");
  const BluetoothFaults& b = v.bluetooth;
  if (b.firmwareText)
    out.push_back("Bluetooth — версия прошивки " + Quoted(v.firmwareText) + " не содержит ZARO");
  if (b.tagName) out.push_back("Bluetooth — имя метки не содержит DADI");
  if (b.loaderText)
    out.push_back("Bluetooth — версия загрузчика " + Quoted(v.loaderText) + " не содержит NRFLDR");
  if (b.periods) {
    std::string allowed = "600/60";
    if (v.hourlyAllowed) allowed += ", 3600/3600";
    if (v.dailyAllowed) allowed += ", 82800/82800";
    out.push_back(Format("Bluetooth — периоды вещания %d/%d с, для этой прошивки допустимы %s с",
                         v.period, v.motionPeriod, allowed.c_str()));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

}  // namespace

std::string CheckStatusLine(const CheckSequence& c) {
  const std::string tag = c.TagName().empty() ? std::string("Метка") : "Метка " + c.TagName();
  if (c.Step() == CheckStep::Done)
    return tag + " прошла проверку и добавлена в базу. Подключите следующую метку";
  std::vector<std::string> faults;
  switch (c.End()) {
    case CheckEnd::None:
      break;
    case CheckEnd::NotRecorded:
      return tag +
             " прошла все проверки, но запись в базу не добавлена: проверьте связь с "
             "сервером и подключите метку снова";
    case CheckEnd::NoSelfChecks:
      return tag + " не проверена: прошивка " + Quoted(c.Verdict().firmwareText) +
             " не поддерживает самопроверку (нужна 2.00 или новее)";
    case CheckEnd::Unanswered:
      faults.push_back(Unanswered(c.Awaited()));
      break;
    case CheckEnd::TagGone:
      faults.push_back("метка отключилась до конца проверки");
      break;
    case CheckEnd::RulesFailed:
      break;
  }
  if (c.End() != CheckEnd::None) {
    // The settings' rules failed before whatever ended the check: they count too.
    if (c.SettingsKnown()) {
      std::vector<std::string> rules = SettingsFaults(c.Verdict());
      faults.insert(faults.begin(), rules.begin(), rules.end());
    }
    return tag + " не прошла проверку: " + Joined(faults);
  }
  switch (c.Step()) {
    case CheckStep::Idle:
      return "Подключите метку для проверки";
    case CheckStep::ReadingTag:
      return c.TagConnected() ? "Читаются версии и настройки метки" : "Подключение метки";
    case CheckStep::Nfc:
    case CheckStep::Still:
    case CheckStep::Motion:
      return Prompt(c.Awaited());
    case CheckStep::Registering:
      return "Добавляем серийный номер " + c.TagName() + " в базу";
    case CheckStep::Done:
      break;
  }
  return std::string();
}

}  // namespace vx::check
