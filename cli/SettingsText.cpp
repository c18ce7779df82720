/*
 * Turns a settings record into key and value texts: it builds the form for the record, then puts
 * out a field only where the firmware's features and the form's other fields leave it in use. The
 * printed lines join these pairs with the key names. The comparison of two records runs the same
 * conversion on both and matches the texts key by key, so a changed condition in the conversion
 * alters both what is printed and which changes are reported.
 */
#include "cli/SettingsText.h"

#include <algorithm>

#include "tag/SettingsRules.h"
#include "tag/TagFeatures.h"

namespace vx::cli {

namespace {

// Indexed by the form's axis number, so the order matters: 4 gives "-Y".
const char* const kAxisNames[] = {"X", "Y", "Z", "-X", "-Y", "-Z"};

QString Number(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

std::vector<std::pair<SettingKey, QString>> SettingsAsSets(const tag::TagSettings& record,
                                                           uint16_t firmware) {
  const tag::SettingsForm f = FormFromRecord(record, firmware, false);
  const TagFeatures has = FeaturesOf(firmware);
  // What the form lets a user change, as --set lets them (a firmware not known offers all).
  auto allows = [&](bool TagFeatures::*feature) { return !has.known || has.*feature; };
  const bool position = f.tiltMode == tag::kPositionSensorMode;
  const bool tilt = allows(&TagFeatures::tiltSensor);
  std::vector<std::pair<SettingKey, QString>> sets;
  auto put = [&](SettingKey key, const QString& value) { sets.emplace_back(key, value); };
  put(SettingKey::Period, Number(f.period));
  if (!position)
    put(SettingKey::MotionPeriod,
        f.useMotionPeriod ? Number(f.motionPeriod) : QStringLiteral("off"));
  put(SettingKey::Duration, Number(f.duration));
  // A negative tilt mode has no value to put out, and the outputs below are then left out with it.
  if (tilt && f.tiltMode >= 0) put(SettingKey::TiltMode, QString::number(f.tiltMode));
  if (tilt && !position && f.tiltMode >= 0) {
    put(SettingKey::Out1Mode, QString::number(f.out1Mode));
    // Thresholds go out only for output mode 1; with any other mode the output's mode stands
    // alone.
    if (f.out1Mode == 1) {
      put(SettingKey::Out1Upper, Number(f.out1Upper));
      put(SettingKey::Out1Lower, Number(f.out1Lower));
    }
    put(SettingKey::Out2Mode, QString::number(f.out2Mode));
    if (f.out2Mode == 1) {
      put(SettingKey::Out2Upper, Number(f.out2Upper));
      put(SettingKey::Out2Lower, Number(f.out2Lower));
    }
  }
  if (position) {
    // The range check keeps the index inside the six names; an axis outside 0 to 5 is left out.
    if (f.axis >= 0 && f.axis <= 5) put(SettingKey::Axis, QLatin1String(kAxisNames[f.axis]));
    put(SettingKey::Tolerance, Number(f.tolerance));
    put(SettingKey::TriggerTime, Number(f.triggerTime));
  }
  if (allows(&TagFeatures::radioPower)) put(SettingKey::RadioPower, QString::number(f.radioPower));
  if (allows(&TagFeatures::motion) && !position)
    put(SettingKey::Sensitivity, QString::number(f.sensitivity));
  // Only 0 and 1 have a word here, so another angle mode is left out rather than shown as
  // "always".
  if (allows(&TagFeatures::motionModes) && tag::IsMeasuringMode(f.tiltMode) &&
      (f.angleMode == 0 || f.angleMode == 1))
    put(SettingKey::AngleMode, f.angleMode == 1 ? QStringLiteral("moving") : QStringLiteral("always"));
  if (allows(&TagFeatures::temperature))
    put(SettingKey::Temperature, f.measureTemperature ? QStringLiteral("yes") : QStringLiteral("no"));
  return sets;
}

QStringList SettingsLinesAsSets(const tag::TagSettings& record, uint16_t firmware) {
  QStringList lines;
  for (const auto& [key, value] : SettingsAsSets(record, firmware))
    lines << SettingKeyName(key) + QLatin1Char('=') + value;
  return lines;
}

QStringList UnnamedChanges(const tag::TagSettings& before, const tag::TagSettings& after,
                           const std::vector<SettingEdit>& edits, uint16_t firmware) {
  auto named = [&](SettingKey key) {
    return std::any_of(edits.begin(), edits.end(), [&](const SettingEdit& e) { return e.key == key; });
  };
  const auto old = SettingsAsSets(before, firmware);
  const auto now = SettingsAsSets(after, firmware);
  QStringList changes;
  for (const auto& [key, value] : now) {
    if (named(key)) continue;
    QString was;
    // With period and motion period both going from 60 to 600, the text is "off" on both sides and
    // a comparison of texts would miss the change.
    if (key == SettingKey::MotionPeriod) {
      // "off" is a motion period equal to the period, which moves with it: the seconds say it.
      if (before.motionPeriod == after.motionPeriod) continue;
      changes << QStringLiteral("%1 from %2 to %3")
                     .arg(SettingKeyName(key))
                     .arg(before.motionPeriod)
                     .arg(after.motionPeriod);
      continue;
    }
    const auto it = std::find_if(old.begin(), old.end(), [&](const auto& p) { return p.first == key; });
    // A field that only the new settings use has no earlier text and is passed over: when
    // out1-mode goes from 0 to 1, the mode is reported but its thresholds are not.
    if (it == old.end() || it->second == value) continue;
    changes << QStringLiteral("%1 from %2 to %3").arg(SettingKeyName(key), it->second, value);
  }
  return changes;
}

}  // namespace vx::cli
