// Settings files: every confirmed write is kept as a settings answer frame in
// CONF/<tag>/<tag>-<date>-<hhmmss>.atc below the working folder, and such a file read back
// gives the record it holds.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tag/TagSettings.h"

namespace vx::jobs {

// Keeps an echoed write: the frame is made a settings answer (code and checksum) and written
// aside, then renamed over any file of that name, so a crash or a full disk never leaves half a
// file. The date is written in the default locale's short format.
// Nothing is kept (false) when the frame's checksum byte was not among the bytes received, or
// the folder or file cannot be made.
bool KeepSettingsAnswer(const QString& confFolder, const std::string& tagName, const QDateTime& now,
                        std::span<const uint8_t> echo);

// What a settings file held when it was read.
enum class SettingsFileProblem {
  None,        // a settings answer frame: `settings` holds its record
  NotAFile,    // missing, a folder, a pipe or a device
  Unreadable,  // it could not be opened
  Empty,
  TooLarge,   // more than one frame's 255 bytes
  Truncated,  // its frame ends past the file's end
  BadChecksum,
  NotSettings,  // a sound frame of another answer
};

struct SettingsFile {
  SettingsFileProblem problem = SettingsFileProblem::NotAFile;
  std::vector<uint8_t> frame;  // the file's bytes
  tag::TagSettings settings;
};

// Reads at most one byte past a frame's largest size: a larger file is never read whole.
SettingsFile ReadSettingsFile(const QString& path);

// The log line of a file that was not taken ("Файл настроек <name> пуст", …); empty for
// NotAFile, Unreadable and None, which the window passes over without a word.
std::string SettingsFileMessage(SettingsFileProblem problem, const std::string& fileName);

}  // namespace vx::jobs
