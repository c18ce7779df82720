// The window's warning before a tilt mode that costs battery life is written, as the tool asks
// it: on a terminal a question answered y or N, otherwise a refusal unless --yes was given. A
// mode the command line names (by --set, or in the settings file) is asked about before an
// adapter is opened; the tag's own mode, once its settings are read.
#pragma once

#include <QByteArray>
#include <QString>

#include "cli/SettingsInput.h"

namespace vx::cli {

// The tilt mode `write` names before a tag is reached: the --set's, else the file's; -1: none.
int NamedTiltMode(const SettingsInput& input);

// Standard input and standard error are a terminal: the user can be asked.
bool CanAsk();

// "tilt-mode 14 (<the window's entry>) may shorten the battery's life up to 10 times".
QString BatteryCost(int mode, int factor);

// The user's answer to a y/N question: yes only for y or yes.
bool AnsweredYes(const QByteArray& line);

}  // namespace vx::cli
