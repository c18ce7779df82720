// vxorial-cli: the engine's jobs from a terminal or a script, on the engine alone (no window, no
// display). One command a run; its arguments are read and checked before anything is sent.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "cli/SettingsInput.h"

class QTextStream;

namespace vx::cli {

// The exit status of a run (the manual page lists them).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailed = 1,       // the job did not succeed (no answer, a refused write, a failed check)
  kExitNoAdapter = 2,    // no driver library, no adapter, or the one named is not there
  kExitTagNotFound = 3,  // the tag was not seen, or not reached, in the time given
  kExitBadInput = 4,     // the command line, or a file it names
  kExitInterrupted = 130,
};

enum class Command { Adapters, Scan, Info, Read, Live, Zero, Write, Flash, Recover, Check, Decode };

struct Options {
  Command command = Command::Adapters;
  QStringList tags;        // the tags' names ("DADI42"): one for info, read, live, zero, write
  int seconds = -1;        // scan: how long to listen; the others: how long to look for the tag
  int adapter = 0;         // the adapter's number; 0: the only one present
  bool json = false;       // one JSON object a line on standard output
  bool verbose = false;    // the event log's lines on standard error
  bool quiet = false;      // no progress and no notes: results and errors alone
  QString output;          // read: the file to write (.atc or .json)
  SettingsInput settings;  // write: the settings file and the --set edits, read and checked
  bool yes = false;        // write: a tilt mode that costs battery life is written all the same
  QString image;
  QString capture;         // every command but decode: record the exchange with the adapters
  QString captureFile;     // decode: the capture to read
  int gapMs = 2000;        // decode: quiet between two calls shown as a gap           // flash, recover: the firmware file, checked
  QString server;          // check: the registration server (--server), checked
};

// What the command line asks for: options to run, or a text to print (help: status 0; an
// error: status kExitBadInput, the text says why).
struct Parsed {
  std::optional<Options> options;
  QString text;
  QString why;  // an error's reason alone
  int status = kExitOk;
};

// `args` without the program's name.
Parsed ParseArguments(const QStringList& args);

// "PATH: cannot read it: REASON" for a file named on the command line: the path as given, and
// why (no such file, a folder, the system's reason).
QString UnreadableFile(const QString& path);

// The command's jobs begin with the tag's settings, read after its versions.
bool CommandReadsSettings(Command command);

// Runs the command against the adapters the driver libraries find, in the running
// QCoreApplication; results go to `out`, messages to `err`. Returns the exit status.
int Run(const Options& options, QTextStream& out, QTextStream& err);

}  // namespace vx::cli
