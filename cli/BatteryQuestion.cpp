/*
 * Finds the tilt mode a command line names, words the battery warning and reads the reply.
 */
#include "cli/BatteryQuestion.h"

#include <unistd.h>

namespace vx::cli {

int NamedTiltMode(const SettingsInput& input) {
  // The first tilt-mode edit in the list is taken, ahead of the file's record; with neither, -1.
  for (const SettingEdit& edit : input.edits)
    if (edit.key == SettingKey::TiltMode) return edit.value;
  return input.record ? input.record->tiltMode : -1;
}

bool CanAsk() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
}

QString BatteryCost(int mode, int factor) {
  return QStringLiteral("tilt-mode %1 (%2) may shorten the battery's life up to %3 times")
      .arg(mode)
      .arg(TiltModeEntry(mode))
      .arg(factor);
}

bool AnsweredYes(const QByteArray& line) {
  const QByteArray word = line.trimmed().toLower();
  return word == "y" || word == "yes";
}

}  // namespace vx::cli
