#include "SettingsRules.h"

#include <algorithm>
#include <cctype>

#include "base/Text.h"
#include "tag/TagFeatures.h"

namespace vx::tag {

namespace {

constexpr int32_t kLongestPeriod = 1000000;
constexpr int32_t kOldFirmwareLongestPeriod = 1000;

bool Missing(std::string_view text) { return !ReadNumber(text); }
int32_t NumberOr(std::string_view text, int32_t fallback) {
  return ReadNumber(text).value_or(fallback);
}

// The checks of one threshold output, when it is in use.
void CheckOutput(const std::string& upper, const std::string& lower, const char* noUpper,
                 const char* noLower, const char* notAbove, std::vector<std::string>& failed) {
  if (Missing(upper)) failed.emplace_back(noUpper);
  if (Missing(lower)) failed.emplace_back(noLower);
  if (NumberOr(upper, 0) <= NumberOr(lower, 0)) failed.emplace_back(notAbove);
}

// A number read back from the tag against the number the form holds in a text.
bool Same(std::string_view text, int32_t value) {
  const auto number = ReadNumber(text);
  return number && *number == value;
}

// One number from the start of `text` as scanf's %d reads it: blanks, an optional sign, at
// least one digit; `text` keeps what follows. A long run of digits is held at a bound far above
// any version, so it never reads as a small number.
std::optional<int64_t> ScanWhole(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  constexpr int64_t kHeld = int64_t{1} << 40;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value >= kHeld ? kHeld : value * 10 + (text[i] - '0');
  text.remove_prefix(i);
  return negative ? -value : value;
}

std::string Sanitized(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '/' || c == '\\'; }, '.');
  return out;
}

}  // namespace

std::optional<int32_t> ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), int64_t{1} << 32);
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

bool IsMeasuringMode(int tiltMode) { return tiltMode >= 1 && tiltMode <= 15; }

std::vector<std::string> CheckSettingsForm(const SettingsForm& f, uint16_t firmware) {
  std::vector<std::string> failed;
  if (Missing(f.duration)) failed.emplace_back("Не введена длительность рассылки");
  const int32_t duration = NumberOr(f.duration, 0);
  if (duration > 10) failed.emplace_back("Длительность рассылки не может превышать 10 с.");
  if (Missing(f.period)) failed.emplace_back("Не введен период рассылки");
  const int32_t period = NumberOr(f.period, 0);
  if (f.useMotionPeriod) {
    if (Missing(f.motionPeriod))
      failed.emplace_back("Не введен период рассылки при использовании акселерометра");
    const int32_t motion = NumberOr(f.motionPeriod, 0);
    if (motion >= period)
      failed.emplace_back(
          "Период рассылки в движении должен быть меньше чем период рассылки без движения");
    if (motion <= duration)
      failed.emplace_back("Период рассылки в движении должен быть больше чем длительность рассылки");
  }
  if (period <= duration)
    failed.emplace_back("Период рассылки должен быть больше чем длительность рассылки");

  if (IsMeasuringMode(f.tiltMode) && f.out1Mode > 0)
    CheckOutput(f.out1Upper, f.out1Lower, "Не введен верхний порог для первого выхода",
                "Не введен нижний порог для первого выхода",
                "Для первого выхода верхний порог меньше или равен нижнему", failed);
  if (IsMeasuringMode(f.tiltMode) && f.out2Mode > 0)
    CheckOutput(f.out2Upper, f.out2Lower, "Не введен верхний порог для второго выхода",
                "Не введен нижний порог для второго выхода",
                "Для второго выхода верхний порог меньше или равен нижнему", failed);

  if (f.tiltMode == kPositionSensorMode) {
    if (f.axis < 0 || f.axis > 5) failed.emplace_back("Не введена ось детекции положения");
    if (Missing(f.tolerance)) {
      failed.emplace_back("Не введен допустимый угол отклонения");
    } else {
      const int32_t tolerance = NumberOr(f.tolerance, 10);
      if (tolerance < 10)
        failed.emplace_back("Допустимый угол отклонения не может быть меньше 10 градусов");
      if (tolerance > 60)
        failed.emplace_back("Допустимый угол отклонения не может быть больше 60 градусов");
    }
    if (Missing(f.triggerTime)) {
      failed.emplace_back("Не введено время сработки");
    } else {
      const int32_t time = NumberOr(f.triggerTime, 160);
      if (time < 40) failed.emplace_back("Время сработки не может быть меньше 40 мс");
      if (time > 1000) failed.emplace_back("Время сработки не может быть больше 1000 мс");
    }
  }
  // The tilt list can be left without a selection (a remembered mode the tag's firmware does
  // not offer); such a form must not reach the tag as a mode byte of 0xFF. Below firmware 201
  // the write puts zeros where the mode would be, and the list is disabled: asking for a
  // selection there would refuse every write, with nothing the user could pick.
  if (FeaturesOf(firmware).tiltSensor && (f.tiltMode < 0 || f.tiltMode > kPositionSensorMode))
    failed.emplace_back("Не выбран режим работы датчика угла наклона");
  return failed;
}

BuiltRecord BuildSettingsRecord(const SettingsForm& f, uint16_t firmware) {
  BuiltRecord built;
  TagSettings& s = built.settings;
  const TagFeatures has = FeaturesOf(firmware);
  const bool oldFirmware = !has.longPeriods;  // an unknown firmware counts as old here

  // Compared without sign: a negative period would go out as a huge one.
  const uint32_t period = static_cast<uint32_t>(NumberOr(f.period, 0));
  if (period > kLongestPeriod) {
    built.error = "Период рассылки задан неверно";
    return built;
  }
  if (oldFirmware && period > kOldFirmwareLongestPeriod) {
    built.error = "Период рассылки для данной версии прошивки не может превышать 1000 с";
    return built;
  }
  s.period = static_cast<int32_t>(period);
  s.duration = NumberOr(f.duration, 0);
  if (s.duration < 0) {
    built.error = "Длительность рассылки задана неверно";
    return built;
  }
  s.motionPeriod = f.useMotionPeriod ? NumberOr(f.motionPeriod, 0) : s.period;
  const uint32_t motion = static_cast<uint32_t>(s.motionPeriod);
  if (motion > kLongestPeriod || motion > period) {
    built.error = "Период рассылки при движении задан неверно";
    return built;
  }
  if (oldFirmware && motion > kOldFirmwareLongestPeriod) {
    built.error = "Период рассылки в движении для данной версии прошивки не может превышать 1000 с";
    return built;
  }

  s.reserved = kReservedWord;
  s.voltage = 0;
  if (has.tiltSensor) {
    s.tiltMode = static_cast<uint8_t>(f.tiltMode);
    auto output = [](int mode, const std::string& upper, const std::string& lower) {
      return OutputSettings{static_cast<uint8_t>(mode), static_cast<int16_t>(NumberOr(upper, 0)),
                            static_cast<int16_t>(NumberOr(lower, 0))};
    };
    s.out1 = output(f.out1Mode, f.out1Upper, f.out1Lower);
    s.out2 = output(f.out2Mode, f.out2Upper, f.out2Lower);
    if (has.motion && f.angleMode == 1) s.flags |= FlagAngleOnlyWhileMoving;
    if (has.temperature && f.measureTemperature) s.flags |= FlagMeasureTemperature;
    if (has.positionSensor && f.angleMode == 2) s.flags |= FlagThirdAngleMode;
    if (has.positionSensor && f.tiltMode == kPositionSensorMode) {
      s.out1.mode = static_cast<uint8_t>(f.axis);
      s.out1.upper = static_cast<int16_t>(NumberOr(f.tolerance, 0));
      s.wideTriggerTime = static_cast<uint32_t>(NumberOr(f.triggerTime, 0));
    }
  }
  s.radioPower = static_cast<uint8_t>(f.radioPower);
  s.sensitivity = static_cast<uint8_t>(f.sensitivity);
  return built;
}

int BatteryFactor(int tiltMode) {
  static constexpr int kFactor[16] = {0, 3, 3, 4, 5, 6, 5, 6, 5, 5, 6, 6, 7, 7, 10, 10};
  return IsMeasuringMode(tiltMode) ? kFactor[tiltMode] : 0;
}

std::string BatteryWarningText(std::string_view modeEntry, int factor) {
  return "Выбор режима работы акселерометра \n" + std::string(modeEntry) +
         ".\nМожет сократить время жизни батареи\n" + Format("до %d раз!!!", factor) +
         "\n\nВсе равно продолжить?";
}

bool WriteConfirmed(const SettingsForm& f, const TagSettings& e, uint16_t firmware) {
  if (!Same(f.duration, e.duration) || !Same(f.period, e.period)) return false;
  if (f.useMotionPeriod && !Same(f.motionPeriod, e.motionPeriod)) return false;
  const bool measuring = IsMeasuringMode(f.tiltMode);
  const TagFeatures has = FeaturesOf(firmware);
  if (has.tiltSensor) {
    if (f.tiltMode != e.tiltMode) return false;
    if (measuring) {
      if (f.out1Mode != e.out1.mode || f.out2Mode != e.out2.mode) return false;
      if (e.out1.mode > 0 && (!Same(f.out1Upper, e.out1.upper) ||
                              !Same(f.out1Lower, e.out1.lower)))
        return false;
      if (e.out2.mode > 0 && (!Same(f.out2Upper, e.out2.upper) ||
                              !Same(f.out2Lower, e.out2.lower)))
        return false;
    }
  }
  if (has.radioPower && f.radioPower != e.radioPower) return false;
  if (has.motion) {
    if (f.sensitivity != e.sensitivity) return false;
    // Both ways: a flag the tag dropped is as much a failed write as one it added.
    const bool wantMoving = f.angleMode == 1;
    const bool wantThird = has.positionSensor && f.angleMode == 2;
    if (measuring && ((e.flags & FlagAngleOnlyWhileMoving) != 0) != wantMoving) return false;
    if (measuring && ((e.flags & FlagThirdAngleMode) != 0) != wantThird) return false;
  }
  if (has.temperature && f.measureTemperature != ((e.flags & FlagMeasureTemperature) != 0))
    return false;
  if (has.positionSensor && f.tiltMode == kPositionSensorMode) {
    if (!Same(f.tolerance, e.Tolerance()) || !Same(f.triggerTime, e.TriggerTime()) ||
        f.axis != e.Axis())
      return false;
  }
  return true;
}

std::optional<uint16_t> VersionNumber(std::string_view text, std::string_view name) {
  if (!text.starts_with(name) || text.substr(name.size(), 1) != "-") return std::nullopt;
  text.remove_prefix(name.size() + 1);
  const auto major = ScanWhole(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  const auto minor = ScanWhole(text);
  if (!minor || *major < 0 || *minor < 0) return std::nullopt;
  const int64_t number = *major * 100 + *minor;
  if (number > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(number);
}

std::string VoltageText(uint32_t hundredths) {
  return Format("%u.%02u В", hundredths / 100, hundredths % 100);
}

int ShownAngle(int16_t angle) { return angle > 40 ? angle + 1 : angle; }

bool MeasuringCircuitPasses(uint32_t voltage) { return voltage > 550 && voltage < 800; }

BluetoothFaults BluetoothRule(std::string_view firmwareText, std::string_view tagName,
                              std::string_view loaderText, int32_t period, int32_t motionPeriod,
                              uint16_t firmware) {
  BluetoothFaults f;
  f.firmwareText = firmwareText.find("ZARO") == std::string_view::npos;
  f.tagName = tagName.find("DADI") == std::string_view::npos;
  f.loaderText = loaderText.find("NRFLDR") == std::string_view::npos;
  const TagFeatures has = FeaturesOf(firmware);
  f.periods = !((period == 600 && motionPeriod == 60) ||
                (period == 3600 && motionPeriod == 3600 && has.hourlyPeriod) ||
                (period == 82800 && motionPeriod == 82800 && has.dailyPeriod));
  return f;
}

bool BluetoothPasses(std::string_view firmwareText, std::string_view tagName,
                     std::string_view loaderText, int32_t period, int32_t motionPeriod,
                     uint16_t firmware) {
  return !BluetoothRule(firmwareText, tagName, loaderText, period, motionPeriod, firmware).Any();
}

std::string ArchiveFolderName(std::string_view tagName) {
  std::string name = Sanitized(tagName);
  // A fresh string, not an assignment of "_": GCC 12 at -O3 warns wrongly (-Wrestrict) about
  // assigning a one-character literal.
  if (name.find_first_not_of('.') == std::string::npos) return std::string(1, '_');
  return name;
}

std::string ArchiveFileName(std::string_view tagName, std::string_view date, int hour,
                            int minute, int second) {
  return Sanitized(tagName) + "-" + Sanitized(date) + "-" +
         Format("%02d%02d%02d", hour, minute, second) + ".atc";
}

}  // namespace vx::tag
