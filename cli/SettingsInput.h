// What `write` is given, and the form it sends. A settings file (.atc as the window keeps and
// takes them, .json as `read -o` writes them) fills the form as the window's drop fills it; the
// tag's own settings, read on connecting, fill it as the window's read does; each --set
// KEY=VALUE then changes one field as a user would change it in the window, and is refused
// where the window would not let the user change it for this tag. The window's checks and
// record (jobs::SettingsJob::Plan) decide the rest.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <span>
#include <vector>

#include "tag/SettingsRules.h"
#include "tag/TagSettings.h"

namespace vx::cli {

enum class SettingKey {
  Period,
  MotionPeriod,  // a number of seconds, or off (the period alone)
  Duration,
  TiltMode,
  Out1Mode,
  Out1Upper,
  Out1Lower,
  Out2Mode,
  Out2Upper,
  Out2Lower,
  Axis,  // 0..5: X, Y, Z, -X, -Y, -Z
  Tolerance,
  TriggerTime,
  RadioPower,
  Sensitivity,
  AngleMode,    // 0 always, 1 only while moving
  Temperature,  // 0 or 1
};

struct SettingEdit {
  SettingKey key = SettingKey::Period;
  int value = 0;  // MotionPeriod: kMotionPeriodOff for off
  QString text;   // as given, for messages ("tilt-mode=3")
};
inline constexpr int kMotionPeriodOff = -1;

struct SettingsInput {
  QString file;                            // empty: none
  std::optional<tag::TagSettings> record;  // what the file holds
  std::vector<SettingEdit> edits;          // in the order given
  bool Empty() const { return !record && edits.empty(); }
};

// Reads the file (when named) and the --set texts. The message says what is wrong with them
// (empty when they can be used); nothing is asked of a tag for that.
QString ReadSettingsInput(const QString& file, const QStringList& sets, SettingsInput& input);

// The key's name as --set takes it ("motion-period").
QString SettingKeyName(SettingKey key);

// The --set keys and what each takes, for the help.
QString SettingKeysHelp();

// The form the window shows for `record` on a tag of `firmware` (0: not known): read from the
// tag, or (fromFile) dropped on the window as a settings file.
tag::SettingsForm FormFromRecord(const tag::TagSettings& record, uint16_t firmware, bool fromFile);

// The form `write` sends to a tag of `firmware` whose own settings are `current`: the file's,
// or the tag's, then the edits. An edit the window would not let the user make on this tag
// (a field this firmware does not offer, or one the other fields switch off) gives the message
// that refuses the write.
struct FormToWrite {
  tag::SettingsForm form;
  QString refused;  // empty when the form may go to the window's checks
  QString note;     // what the window's form did not keep of the file, in words
};
FormToWrite BuildFormToWrite(const SettingsInput& input, const tag::TagSettings& current,
                             uint16_t firmware);

// A settings answer as `read -o FILE.atc` keeps it: the frame up to its checksum, as the window
// archives one and takes one dropped on it.
QByteArray SettingsFileBytes(const tag::TagAnswer& answer, std::span<const uint8_t> frame);

// The tilt mode's entry as the window's list shows it ("10 измерений в секунду, ...").
QString TiltModeEntry(int mode);

}  // namespace vx::cli
