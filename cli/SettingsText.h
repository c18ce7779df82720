// A tag's settings in the words `write --set` takes: `read` prints them so that what it printed
// can be fed back, and `write` says what it changes besides the fields the user named.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "cli/SettingsInput.h"
#include "tag/TagSettings.h"

namespace vx::cli {

// The fields the window's form uses for `record` on a tag of `firmware`, each as KEY and the
// VALUE --set takes, in the order of `write --help`. A field the form does not use for it (the
// position sensor's outside tilt-mode 16, an output's thresholds while the output is off, a
// field the firmware does not offer) is left out: --set would refuse it.
std::vector<std::pair<SettingKey, QString>> SettingsAsSets(const tag::TagSettings& record,
                                                           uint16_t firmware);
// The same as lines of KEY=VALUE.
QStringList SettingsLinesAsSets(const tag::TagSettings& record, uint16_t firmware);

// What a write of `after` changes of `before` (the tag's settings, or the file's) in the fields
// `edits` do not name, as "motion-period from 60 to 600": the window's form moves some fields
// with others (a motion period equal to the period follows it).
QStringList UnnamedChanges(const tag::TagSettings& before, const tag::TagSettings& after,
                           const std::vector<SettingEdit>& edits, uint16_t firmware);

}  // namespace vx::cli
