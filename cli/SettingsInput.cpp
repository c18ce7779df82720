/*
 * Turns a settings file and the --set options into a filled settings form that keeps the rules of
 * the window's form. ReadSettingsInput comes first and needs no tag: it parses and range-checks
 * the file and the edits into a SettingsInput. BuildFormToWrite runs once the tag's firmware is
 * known: it fills a form from the file's record, or from the tag's present settings, and applies
 * the edits in a fixed order. Errors travel as text, an empty QString meaning success. One key
 * table serves parsing, ranges, help and messages.
 */
#include "cli/SettingsInput.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/Text.h"
#include "cli/Cli.h"
#include "jobs/SettingsArchive.h"
#include "tag/TagFeatures.h"
#include "tag/TiltModes.h"

namespace vx::cli {

using tag::SettingsForm;
using tag::TagSettings;

namespace {

constexpr int kPositionSensor = tag::kPositionSensorMode;
// The position is the stored value: "X" is 0 and "-Z" is 5. Reordering the names would change what
// is written to the tag.
const char* const kAxisNames[] = {"X", "Y", "Z", "-X", "-Y", "-Z"};

// One setting as --set knows it. Both limits are inclusive, and `takes` is the wording that the
// help and the error messages share.
struct KeyInfo {
  const char* name;
  SettingKey key;
  int min;
  int max;
  const char* takes;
};

// The help lists the keys in this order. ReadJsonFile looks rows up by name and uses the result
// without a null test, so the names it asks for have to stay here.
const KeyInfo kKeys[] = {
    {"period", SettingKey::Period, 0, 1000000, "seconds, 0 to 1000000"},
    {"motion-period", SettingKey::MotionPeriod, 0, 1000000,
     "seconds while the tag moves, 0 to 1000000, or off"},
    {"duration", SettingKey::Duration, 0, 10, "seconds of one broadcast, 0 to 10"},
    {"tilt-mode", SettingKey::TiltMode, 0, 16, "0 (off) to 15, 16 (position sensor)"},
    {"out1-mode", SettingKey::Out1Mode, 0, 1, "0 not used, 1 out of range"},
    {"out1-upper", SettingKey::Out1Upper, -32768, 32767, "degrees"},
    {"out1-lower", SettingKey::Out1Lower, -32768, 32767, "degrees"},
    {"out2-mode", SettingKey::Out2Mode, 0, 1, "0 not used, 1 out of range"},
    {"out2-upper", SettingKey::Out2Upper, -32768, 32767, "degrees"},
    {"out2-lower", SettingKey::Out2Lower, -32768, 32767, "degrees"},
    {"axis", SettingKey::Axis, 0, 5, "X, Y, Z, -X, -Y or -Z"},
    {"tolerance", SettingKey::Tolerance, 10, 60, "degrees, 10 to 60"},
    {"trigger-time", SettingKey::TriggerTime, 40, 1000, "ms, 40 to 1000"},
    {"radio-power", SettingKey::RadioPower, 1, 9, "step, 1 (-40 dbm) to 9 (4 dbm)"},
    {"sensitivity", SettingKey::Sensitivity, 0, 8, "0 to 8"},
    {"angle-mode", SettingKey::AngleMode, 0, 1, "always or moving"},
    {"temperature", SettingKey::Temperature, 0, 1, "yes or no"},
};

// The comparison is exact, case included: "Period" is not found. The pointer returned is into the
// static table and stays valid.
const KeyInfo* KeyNamed(const QString& name) {
  for (const KeyInfo& k : kKeys)
    if (name == QLatin1String(k.name)) return &k;
  return nullptr;
}

// A whole decimal number, the whole text of it.
std::optional<int> WholeNumber(const QString& text) {
  bool ok = false;
  // toInt fails on text such as "12s" or "1.5" and also on a number too large for an int, so
  // 2147483648 gives nothing instead of a wrapped value.
  const int n = text.toInt(&ok, 10);
  if (!ok) return std::nullopt;
  return n;
}

// The value of one --set, or nothing when the key does not take it.
std::optional<int> EditValue(const KeyInfo& k, const QString& text) {
  const QString word = text.toLower();
  switch (k.key) {
    case SettingKey::Axis:
      for (int axis = 0; axis < 6; ++axis)
        if (text.compare(QLatin1String(kAxisNames[axis]), Qt::CaseInsensitive) == 0) return axis;
      // An axis is taken by its name alone. axis=2 is refused, although 2 is how "Z" is stored.
      return std::nullopt;
    case SettingKey::AngleMode:
      if (word == QLatin1String("always")) return 0;
      if (word == QLatin1String("moving")) return 1;
      // Text that is none of the words goes on to the number check below, where the row allows 0
      // and 1: angle-mode=1 means the same as angle-mode=moving.
      break;
    case SettingKey::Temperature:
      if (word == QLatin1String("yes") || word == QLatin1String("on")) return 1;
      if (word == QLatin1String("no") || word == QLatin1String("off")) return 0;
      break;
    case SettingKey::MotionPeriod:
      // Returned before the range check, because "off" is a marker and not a number of seconds.
      // ApplyEdit compares with the same constant.
      if (word == QLatin1String("off")) return kMotionPeriodOff;
      break;
    default:
      break;
  }
  const auto n = WholeNumber(text);
  if (!n || *n < k.min || *n > k.max) return std::nullopt;
  return n;
}

std::string Text(int64_t value) {
  return std::to_string(value);
}

// --- settings files

// A JSON number that is a whole number from min to max, into `out`.
bool WholeField(const QJsonObject& object, const char* key, double min, double max, int64_t& out,
                QString& why) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (value.isUndefined()) {
    why = QStringLiteral("'%1' is missing").arg(QLatin1String(key));
    return false;
  }
  // A string or a boolean is no JSON number and gives NaN here. 3.0 passes as 3, 3.5 fails on
  // floor. `out` is written only when every test has passed.
  const double n = value.toDouble(std::nan(""));
  if (!value.isDouble() || std::floor(n) != n || n < min || n > max) {
    why = QStringLiteral("'%1' is not a whole number from %2 to %3")
              .arg(QLatin1String(key))
              .arg(static_cast<qint64>(min))
              .arg(static_cast<qint64>(max));
    return false;
  }
  out = static_cast<int64_t>(n);
  return true;
}

bool OutputField(const QJsonObject& object, const char* key, tag::OutputSettings& out,
                 QString& why) {
  const QJsonValue value = object.value(QLatin1String(key));
  if (!value.isObject()) {
    why =
        QStringLiteral("'%1' is not an object with mode, upper and lower").arg(QLatin1String(key));
    return false;
  }
  const QJsonObject o = value.toObject();
  // A misspelt field is named as such instead of being skipped unseen.
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.key() != QLatin1String("mode") && it.key() != QLatin1String("upper") &&
        it.key() != QLatin1String("lower")) {
      why = QStringLiteral("'%1' has an unknown field '%2'").arg(QLatin1String(key), it.key());
      return false;
    }
  int64_t mode = 0, upper = 0, lower = 0;
  if (!WholeField(o, "mode", 0, 255, mode, why) ||
      !WholeField(o, "upper", -32768, 32767, upper, why) ||
      !WholeField(o, "lower", -32768, 32767, lower, why)) {
    // WholeField names just the inner field; the prefix makes it "out1: 'mode' is missing".
    why = QLatin1String(key) + QStringLiteral(": ") + why;
    return false;
  }
  // Assigned once all three fields are good. The limits given to WholeField are those of the
  // target types, so the casts lose nothing.
  out = {static_cast<uint8_t>(mode), static_cast<int16_t>(upper), static_cast<int16_t>(lower)};
  return true;
}

// The fields `read -o FILE.json` writes; tag, firmware and voltage are what the tag said and
// are not written.
QString ReadJsonFile(const QString& path, TagSettings& s) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot read it");
  constexpr qint64 kLargest = 64 * 1024;
  // One byte more than the limit is asked for: 65537 bytes read prove the file too large without
  // loading the rest of it.
  const QByteArray bytes = file.read(kLargest + 1);
  if (bytes.size() > kLargest) return QStringLiteral("it is too large for a settings file");
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  if (error.error != QJsonParseError::NoError)
    return QStringLiteral("it is not JSON (%1 at byte %2)")
        .arg(error.errorString())
        .arg(error.offset);
  if (!doc.isObject()) return QStringLiteral("it is not a JSON object");
  const QJsonObject o = doc.object();
  static const char* const kKnown[] = {"period",      "motion-period", "duration",    "tilt-mode",
                                       "out1",        "out2",          "radio-power", "flags",
                                       "sensitivity", "tag",           "firmware",    "voltage"};
  // Unknown names are refused, so a typing error cannot leave a setting out unnoticed.
  for (auto it = o.begin(); it != o.end(); ++it) {
    bool known = false;
    for (const char* k : kKnown) known = known || it.key() == QLatin1String(k);
    if (!known) return QStringLiteral("unknown field '%1'").arg(it.key());
  }
  constexpr double kInt32Max = std::numeric_limits<int32_t>::max();
  constexpr double kInt32Min = std::numeric_limits<int32_t>::min();
  int64_t period = 0, motion = 0, duration = 0, tilt = 0, power = 0, flags = 0, sensitivity = 0;
  QString why;
  // The first failure stops the chain, and `why` tells of that field alone. out1 and out2 go
  // straight into `s`, so after an error `s` may be part filled; ReadSettingsInput then drops the
  // record.
  if (!WholeField(o, "period", kInt32Min, kInt32Max, period, why) ||
      !WholeField(o, "motion-period", kInt32Min, kInt32Max, motion, why) ||
      !WholeField(o, "duration", kInt32Min, kInt32Max, duration, why) ||
      !WholeField(o, "tilt-mode", 0, 255, tilt, why) || !OutputField(o, "out1", s.out1, why) ||
      !OutputField(o, "out2", s.out2, why) || !WholeField(o, "radio-power", 0, 255, power, why) ||
      !WholeField(o, "flags", 0, 255, flags, why) ||
      !WholeField(o, "sensitivity", 0, 255, sensitivity, why))
    return why;
  // The fields take what --set takes: a value past it is refused, never replaced, one line
  // a field. With the position sensor output 1 holds its axis, tolerance and trigger time.
  const bool position = tilt == kPositionSensor;
  // `field` is the name shown to the user and `key` the row whose limits apply. A null `field`
  // marks a row that does not apply to this tilt mode. Ordinary output thresholds are not listed,
  // since WholeField has already held them to the same limits as their rows.
  const struct {
    const char* field;
    const char* key;
    int64_t value;
  } ranged[] = {
      {"period", "period", period},
      {"motion-period", "motion-period", motion},
      {"duration", "duration", duration},
      {"tilt-mode", "tilt-mode", tilt},
      {position ? "out1.mode (axis)" : "out1.mode", position ? "axis" : "out1-mode", s.out1.mode},
      {position ? "out1.upper (tolerance)" : nullptr, "tolerance", s.out1.upper},
      {position ? "out1.lower (trigger time)" : nullptr, "trigger-time", s.out1.lower},
      {"out2.mode", "out2-mode", s.out2.mode},
      {"radio-power", "radio-power", power},
      {"sensitivity", "sensitivity", sensitivity},
  };
  QStringList outside;
  // Unlike the type checks above, this loop gathers each value outside its range, so the user sees
  // them together.
  for (const auto& r : ranged) {
    if (!r.field) continue;
    const KeyInfo& k = *KeyNamed(QLatin1String(r.key));
    if (r.value >= k.min && r.value <= k.max) continue;
    // The file holds numbers where --set takes words, so two rows need their own wording: an axis
    // of 7 reads "out1.mode (axis) is 7, not 0 to 5 (X, Y, Z, -X, -Y, -Z)".
    const QString takes = k.key == SettingKey::Axis ? QStringLiteral("0 to 5 (X, Y, Z, -X, -Y, -Z)")
                          : k.key == SettingKey::MotionPeriod
                              ? QStringLiteral("seconds, 0 to 1000000")
                              : QString::fromUtf8(k.takes);
    outside << QStringLiteral("%1 is %2, not %3").arg(QLatin1String(r.field)).arg(r.value).arg(takes);
  }
  if (!outside.isEmpty()) return outside.join(QLatin1Char('\n'));
  // Each value has passed the limits of its field by now, so none of these casts can change it.
  s.period = static_cast<int32_t>(period);
  s.motionPeriod = static_cast<int32_t>(motion);
  s.duration = static_cast<int32_t>(duration);
  s.tiltMode = static_cast<uint8_t>(tilt);
  s.radioPower = static_cast<uint8_t>(power);
  s.flags = static_cast<uint8_t>(flags);
  s.sensitivity = static_cast<uint8_t>(sensitivity);
  return {};
}

QString ReadFile(const QString& path, TagSettings& record) {
  // Messages name the file as it was given.
  const QString& name = path;
  // Stops a missing path or a directory before either reader is tried.
  if (!QFileInfo(path).isFile()) return UnreadableFile(path);
  if (path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive)) {
    // Each line of what is wrong names the file.
    QStringList lines = ReadJsonFile(path, record).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // On success the text is empty, and SkipEmptyParts makes no line of it, so the join stays
    // empty. If one empty line were kept, it would get the file's name in front and look like an
    // error.
    for (QString& line : lines) line.prepend(name + QStringLiteral(": "));
    return lines.join(QLatin1Char('\n'));
  }
  const jobs::SettingsFile file = jobs::ReadSettingsFile(path);
  switch (file.problem) {
    case jobs::SettingsFileProblem::None:
      record = file.settings;
      return {};
    case jobs::SettingsFileProblem::NotAFile:
    case jobs::SettingsFileProblem::Unreadable:
      return UnreadableFile(path);
    default:
      return FromUtf8(jobs::SettingsFileMessage(file.problem, ToUtf8(name)));
  }
}

// --- the window's form

// How many modes the tilt list offers a tag: every one while its firmware is not known.
int TiltModeCount(const TagFeatures& has) {
  // Modes count from 0, so the number is one past the highest offered: 8 covers 0 to 7, 16 adds
  // the motion modes up to 15, and 17 adds the position sensor's 16.
  return 8 + (!has.known || has.motion ? 8 : 0) + (!has.known || has.positionSensor ? 1 : 0);
}

// A control gated by a feature is usable while the firmware is not known, or has the feature.
bool Allows(const TagFeatures& has, bool TagFeatures::*feature) {
  return !has.known || has.*feature;
}

// An output's threshold fields are empty unless it is in mode 1 (output 1's third entry, the
// position sensor, has none).
void ClearUnusedThresholds(SettingsForm& f) {
  if (f.out1Mode != 1) {
    f.out1Upper.clear();
    f.out1Lower.clear();
  }
  if (f.out2Mode <= 0) {
    f.out2Upper.clear();
    f.out2Lower.clear();
  }
}

// What the tilt list's change does to the rest of the form (the window's AccModeChange);
// `picked`: the user picked the mode, so the position sensor starts from its usual trigger.
void TiltModeChanged(SettingsForm& f, const TagFeatures& has, bool picked) {
  // Works on the form as it stands, so the new mode must already be in f.tiltMode. ApplyEdit sets
  // it before the call and FormFromRecord calls this last.
  const int previous = f.tiltMode;
  const int count = TiltModeCount(has);
  const bool oldFirmware = has.known && !has.motion;
  // Firmware known to lack motion falls back to 0 from a mode above 7, so 12 becomes 0. For other
  // firmware a mode beyond the list becomes -1, no selection: 16 does so when motion is offered
  // but the position sensor is not.
  const int wanted = oldFirmware && previous > 7 ? 0 : previous;
  f.tiltMode = wanted < count ? wanted : -1;
  const int selected = f.tiltMode;
  // With the tilt sensor off or absent neither output can be in use, and ClearUnusedThresholds
  // below then empties their fields.
  if (selected == 0 || (has.known && !has.tiltSensor)) {
    f.out1Mode = f.out2Mode = 0;
    f.angleMode = 0;
  } else if (!Allows(has, &TagFeatures::motionModes)) {
    f.angleMode = 0;
  }
  if (selected == kPositionSensor) {
    // Not done when the form is filled from a record: that would replace the axis, tolerance and
    // trigger time just read.
    if (picked) {
      f.axis = 0;
      f.tolerance = "45";
      f.triggerTime = "160";
    }
    // The position sensor works with neither of these. ApplyEdit refuses edits of them in this
    // mode for the same reason.
    f.useMotionPeriod = false;
    f.angleMode = 0;
  } else {
    f.axis = -1;
  }
  // Output 1 shows "Датчик положения" (its third entry) in position-sensor mode and loses it
  // otherwise; its thresholds are used only in mode 1, output 2's in mode 1.
  if (selected == kPositionSensor)
    f.out1Mode = 2;
  else if (f.out1Mode == 2)
    f.out1Mode = 0;
  // Has to follow the output modes set above, since it goes by them: entry 2 of output 1 counts as
  // having no thresholds.
  ClearUnusedThresholds(f);
}

QString FirmwareName(uint16_t firmware) {
  // 305 becomes "firmware 3.05"; the part after the point always has two digits.
  return QStringLiteral("firmware %1.%2")
      .arg(firmware / 100)
      .arg(firmware % 100, 2, 10, QLatin1Char('0'));
}

// One edit on the form of a tag whose firmware offers `has`; the message when the window would
// not let the user make it.
QString ApplyEdit(SettingsForm& f, const SettingEdit& e, const TagFeatures& has,
                  uint16_t firmware) {
  // Each case tests before it changes anything, so a refused edit leaves the form as it was.
  // Firmware that is not known passes the feature tests.
  const bool tiltSensor = Allows(has, &TagFeatures::tiltSensor);
  const bool position = f.tiltMode == kPositionSensor;
  auto notOffered = [&] {
    return QStringLiteral("%1: %2 does not offer it").arg(e.text, FirmwareName(firmware));
  };
  auto needs = [&](const char* what) { return QStringLiteral("%1: %2").arg(e.text, what); };
  switch (e.key) {
    case SettingKey::Period:
      f.period = Text(e.value);
      break;
    case SettingKey::Duration:
      f.duration = Text(e.value);
      break;
    case SettingKey::MotionPeriod:
      if (position) return needs("not used with the position sensor (tilt-mode=16)");
      // "off" clears the text as well as the switch, so no old number stays behind in the form.
      f.useMotionPeriod = e.value != kMotionPeriodOff;
      f.motionPeriod = f.useMotionPeriod ? Text(e.value) : std::string();
      break;
    case SettingKey::TiltMode:
      if (!tiltSensor) return notOffered();
      if (e.value >= TiltModeCount(has)) return notOffered();
      // Naming the mode the tag already has changes nothing. Without this test tilt-mode=16 would
      // put the usual trigger values over the tag's own axis, tolerance and trigger time.
      if (e.value != f.tiltMode) {
        f.tiltMode = e.value;
        TiltModeChanged(f, has, true);
      }
      break;
    case SettingKey::Out1Mode:
    case SettingKey::Out2Mode:
      if (!tiltSensor) return notOffered();
      if (position) return needs("the outputs are not used with the position sensor");
      (e.key == SettingKey::Out1Mode ? f.out1Mode : f.out2Mode) = e.value;
      // Turning an output off empties its thresholds. Turning one on leaves them as they are, and
      // they may be empty until edits of a later rank fill them.
      ClearUnusedThresholds(f);
      break;
    case SettingKey::Out1Upper:
    case SettingKey::Out1Lower:
      // Looks at the mode in the form by now, which may come from the tag, from the file or from
      // an out1-mode edit of an earlier rank.
      if (f.out1Mode != 1) return needs("output 1 is not in use (out1-mode=1)");
      (e.key == SettingKey::Out1Upper ? f.out1Upper : f.out1Lower) = Text(e.value);
      break;
    case SettingKey::Out2Upper:
    case SettingKey::Out2Lower:
      if (f.out2Mode != 1) return needs("output 2 is not in use (out2-mode=1)");
      (e.key == SettingKey::Out2Upper ? f.out2Upper : f.out2Lower) = Text(e.value);
      break;
    case SettingKey::Axis:
    case SettingKey::Tolerance:
    case SettingKey::TriggerTime:
      // These three share their storage with output 1, so they have a meaning in mode 16 alone.
      if (!position) return needs("used only with the position sensor (tilt-mode=16)");
      if (e.key == SettingKey::Axis) f.axis = e.value;
      if (e.key == SettingKey::Tolerance) f.tolerance = Text(e.value);
      if (e.key == SettingKey::TriggerTime) f.triggerTime = Text(e.value);
      break;
    case SettingKey::RadioPower:
      if (!Allows(has, &TagFeatures::radioPower)) return notOffered();
      f.radioPower = e.value;
      break;
    case SettingKey::Sensitivity:
      if (!Allows(has, &TagFeatures::motion)) return notOffered();
      if (position) return needs("not used with the position sensor (tilt-mode=16)");
      f.sensitivity = e.value;
      break;
    case SettingKey::AngleMode:
      if (!Allows(has, &TagFeatures::motionModes)) return notOffered();
      // Covers 0, the sensor off, and -1, no mode selected.
      if (f.tiltMode <= 0 || position)
        return needs("used only with a measuring tilt mode (tilt-mode=1 to 15)");
      f.angleMode = e.value;
      break;
    case SettingKey::Temperature:
      if (!Allows(has, &TagFeatures::temperature)) return notOffered();
      f.measureTemperature = e.value != 0;
      break;
  }
  return {};
}

// The edits in the order the window's form needs them: the tilt mode first (it switches the
// other fields on and off), then the outputs' modes, then the rest as given.
int EditRank(SettingKey key) {
  // Given as out1-upper=30, out1-mode=1, tilt-mode=3, the edits run in the reverse order. Taken as
  // typed, the threshold would be refused while output 1 is still off.
  if (key == SettingKey::TiltMode) return 0;
  if (key == SettingKey::Out1Mode || key == SettingKey::Out2Mode) return 1;
  return 2;
}

}  // namespace

QByteArray SettingsFileBytes(const tag::TagAnswer& answer, std::span<const uint8_t> frame) {
  // The checksum sits at the offset the frame's length field gives.
  const size_t size = std::min<size_t>(frame.size(), size_t{answer.length} + 1);
  // A length of 40 puts the checksum at offset 40 and gives 41 bytes; the minimum keeps the copy
  // within a shorter frame. QByteArray makes its own copy, so the result outlives `frame`.
  return QByteArray(reinterpret_cast<const char*>(frame.data()), static_cast<qsizetype>(size));
}

QString TiltModeEntry(int mode) {
  // A string_view need not end in a zero byte, so its size is passed along.
  const std::string_view name = tag::TiltModeName(mode);
  return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// The reverse of KeyNamed. A key without a row gives a null string.
QString SettingKeyName(SettingKey key) {
  for (const KeyInfo& k : kKeys)
    if (k.key == key) return QLatin1String(k.name);
  return {};
}

QString SettingKeysHelp() {
  QString help;
  // Names are padded to 16 columns. The longest, "motion-period", has 13 characters, so the
  // descriptions line up.
  for (const KeyInfo& k : kKeys)
    help += QStringLiteral("  %1%2\n")
                .arg(QString::fromLatin1(k.name).leftJustified(16), QString::fromUtf8(k.takes));
  return help;
}

QString ReadSettingsInput(const QString& file, const QStringList& sets, SettingsInput& input) {
  // Clears what an earlier call left. After an error `input` may be part filled, so the returned
  // text has to be looked at first.
  input = {};
  input.file = file;
  if (!file.isEmpty()) {
    TagSettings record;
    const QString why = ReadFile(file, record);
    if (!why.isEmpty()) return why;
    // Settings the window's checks refuse for every tag can never be written: said now.
    const SettingsForm form = FormFromRecord(record, kNewestTagFirmware, true);
    // Checked as for the newest firmware, which rules out what no tag would accept; the real
    // firmware comes in with BuildFormToWrite. The record is built only from a form that passed.
    // The edits are not applied yet, so a file that fails here is refused even if a --set would
    // replace the bad value.
    std::vector<std::string> failed = tag::CheckSettingsForm(form, kNewestTagFirmware);
    if (failed.empty()) {
      const tag::BuiltRecord built = tag::BuildSettingsRecord(form, kNewestTagFirmware);
      if (!built.error.empty()) failed.push_back(built.error);
    }
    if (!failed.empty()) {
      QStringList lines;
      for (const std::string& line : failed) lines << FromUtf8(line);
      return file + QStringLiteral(": the settings do not pass the checks: ") +
             lines.join(QStringLiteral("; "));
    }
    // Set only after the checks. Without a file it stays empty, and BuildFormToWrite starts from
    // the tag's present settings.
    input.record = record;
  }
  for (const QString& set : sets) {
    // Splits at the first '='. Without one the whole text is looked up as a key, so an unknown
    // name is reported as unknown before the missing value is.
    const qsizetype eq = set.indexOf(QLatin1Char('='));
    const QString key = eq < 0 ? set : set.left(eq);
    const KeyInfo* info = KeyNamed(key);
    if (!info)
      return QStringLiteral("--set: unknown setting '%1' ('vxorial-cli write --help' lists them)")
          .arg(key);
    // The same key given twice is an error even with equal values, so no rule is needed for which
    // of them wins.
    for (const SettingEdit& e : input.edits)
      if (e.key == info->key) return QStringLiteral("--set: %1 given twice").arg(key);
    if (eq < 0) return QStringLiteral("--set %1: give it as KEY=VALUE").arg(key);
    // "period=" leaves an empty value, which is no number and is refused.
    const auto value = EditValue(*info, set.mid(eq + 1));
    if (!value)
      return QStringLiteral("--set %1: '%2' is not %3").arg(key, set.mid(eq + 1), info->takes);
    // The option is kept as typed, because ApplyEdit quotes it when it refuses the edit.
    input.edits.push_back({info->key, *value, set});
  }
  return {};
}

SettingsForm FormFromRecord(const TagSettings& s, uint16_t firmware, bool fromFile) {
  // Two feature sets are in play: `has` decides which fields of the record are shown, while
  // `tagHas` decides which tilt modes the list holds. For settings read from the tag they are the
  // same.
  const TagFeatures tagHas = FeaturesOf(firmware);
  // A settings file shows all it holds, whichever tag is connected.
  const TagFeatures has = fromFile ? TagFeatures::All() : tagHas;
  SettingsForm f;  // a fresh window's form
  f.tolerance = "30";
  f.triggerTime = "160";
  f.duration = Text(s.duration);
  f.period = Text(s.period);
  // Equal periods mean that no separate one is in use: 60 and 60 leave the switch off, 60 and 10
  // turn it on with "10".
  f.useMotionPeriod = s.motionPeriod != s.period;
  if (f.useMotionPeriod) f.motionPeriod = Text(s.motionPeriod);
  if (!has.tiltSensor) {
    f.tiltMode = f.out1Mode = f.out2Mode = f.angleMode = 0;
    f.measureTemperature = false;
  } else {
    // A mode the list does not hold leaves it without a selection.
    f.tiltMode = s.tiltMode < TiltModeCount(tagHas) ? s.tiltMode : -1;
    f.angleMode = 0;
    // A mode above 1 becomes 0 while the threshold texts are still filled; TiltModeChanged at the
    // end empties them through ClearUnusedThresholds.
    auto output = [](const tag::OutputSettings& out, int& mode, std::string& upper,
                     std::string& lower) {
      // An output mode the tag cannot have shows as "not used".
      mode = out.mode <= 1 ? out.mode : 0;
      upper = out.mode > 0 ? Text(out.upper) : std::string();
      lower = out.mode > 0 ? Text(out.lower) : std::string();
    };
    output(s.out1, f.out1Mode, f.out1Upper, f.out1Lower);
    output(s.out2, f.out2Mode, f.out2Upper, f.out2Lower);
    // A power outside 1 to 9 has no entry in the list, so the highest step is shown. The same goes
    // for sensitivity below, where a value above 8 becomes 6.
    f.radioPower = has.radioPower && s.radioPower >= 1 && s.radioPower <= 9 ? s.radioPower : 9;
    if (has.motion) {
      if (s.flags & tag::FlagAngleOnlyWhileMoving) f.angleMode = 1;
      f.sensitivity = s.sensitivity <= 8 ? s.sensitivity : 6;
    } else {
      f.sensitivity = 6;
    }
    // The third angle mode is tested after the moving-only flag on purpose: with both flags set,
    // no selection wins.
    f.measureTemperature = has.temperature && (s.flags & tag::FlagMeasureTemperature) != 0;
    // The angle list has no third entry: the mode shows as no selection.
    if (has.positionSensor && (s.flags & tag::FlagThirdAngleMode)) f.angleMode = -1;
    if (has.positionSensor && s.tiltMode == kPositionSensor) {
      // The record keeps these three in output 1's fields, and its accessors read them from there.
      // An axis above 5 shows as no selection.
      f.axis = s.Axis() <= 5 ? s.Axis() : -1;
      f.tolerance = Text(s.Tolerance());
      f.triggerTime = Text(s.TriggerTime());
    } else {
      f.axis = -1;
      f.tolerance.clear();
      f.triggerTime.clear();
    }
  }
  // Runs last, as it reads the fields filled above and brings them in line with the tilt mode this
  // tag offers. `false` keeps the record's own trigger values.
  TiltModeChanged(f, tagHas, false);
  return f;
}

FormToWrite BuildFormToWrite(const SettingsInput& input, const TagSettings& current,
                             uint16_t firmware) {
  FormToWrite out;
  const TagFeatures has = FeaturesOf(firmware);
  const bool fromFile = input.record.has_value();
  // Either the file or the tag supplies the whole starting form; the two are not mixed field by
  // field.
  out.form = FormFromRecord(fromFile ? *input.record : current, firmware, fromFile);
  // The file's mode may not survive on this tag: 12 on firmware without motion ends as 0, and the
  // note says so. It is no refusal, so the edits still run and may pick another mode.
  if (fromFile && has.tiltSensor && out.form.tiltMode != input.record->tiltMode)
    out.note =
        QStringLiteral("tilt-mode %1 of %2 is not offered by %3: the window's form %4")
            .arg(input.record->tiltMode)
            .arg(QFileInfo(input.file).fileName(), FirmwareName(firmware),
                 out.form.tiltMode < 0 ? QStringLiteral("leaves the mode unselected")
                                       : QStringLiteral("shows mode %1").arg(out.form.tiltMode));
  // Three passes over the edits, one for each rank, keep the order given within a rank. The first
  // refusal ends them all and leaves the form part edited, so `refused` has to be tested before
  // the form is used.
  for (int rank = 0; rank <= 2 && out.refused.isEmpty(); ++rank)
    for (const SettingEdit& edit : input.edits)
      if (EditRank(edit.key) == rank && out.refused.isEmpty())
        out.refused = ApplyEdit(out.form, edit, has, firmware);
  return out;
}

}  // namespace vx::cli
