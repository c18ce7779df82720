// vxorial-cli's run: the driver libraries loaded once, then the command on one adapter or, for
// the commands that take several tags, on every adapter at once.
#include "cli/Cli.h"

#include <unistd.h>

#include <QTextStream>
#include <iostream>
#include <string>

#include "base/Clock.h"
#include "ProgramVersion.h"
#include "cli/Batch.h"
#include "cli/BatteryQuestion.h"
#include "cli/Decode.h"
#include "cli/Output.h"
#include "cli/SingleRun.h"
#include "usb/Drivers.h"
#include "tag/SettingsRules.h"
#include "usb/LibraryLoader.h"

namespace vx::cli {

namespace {

int RunCommand(const Options& options, Output& output) {
  // A tilt mode the command line names that costs battery life is asked about (or refused)
  // before an adapter is opened.
  Options run = options;
  if (run.command == Command::Write && !run.yes) {
    const int mode = NamedTiltMode(run.settings);
    const int factor = tag::BatteryFactor(mode);
    if (factor > 0) {
      if (!CanAsk()) {
        output.Message(BatteryCost(mode, factor) +
                       QStringLiteral(": give --yes to write it; nothing was written"));
        return kExitFailed;
      }
      output.Ask(BatteryCost(mode, factor) + QStringLiteral(". Write it all the same? [y/N] "));
      std::string line;
      std::getline(std::cin, line);
      if (!AnsweredYes(QByteArray::fromStdString(line))) {
        output.Message(QStringLiteral("not confirmed; nothing was written"));
        return kExitFailed;
      }
      run.yes = true;
    }
  }
  DriverBackends drivers(SystemClock(), SystemLibraryLoader());
  // The capture begins before the driver libraries are asked anything.
  if (!options.capture.isEmpty()) {
    const std::string why =
        drivers.Capture().Start(options.capture.toStdString(), "vxorial-cli", VX_PROGRAM_VERSION);
    if (!why.empty()) {
      output.Message(QStringLiteral("--capture: cannot write %1: %2")
                         .arg(options.capture, QString::fromLocal8Bit(why.c_str())));
      return kExitBadInput;
    }
  }
  const bool ftdi = drivers.LoadFtdiDriver() != nullptr;
  const bool vendor = drivers.LoadVendorDriver() != nullptr;
  if (!ftdi && !vendor) {
    output.Message(
        QStringLiteral("no adapter driver library could be loaded (libftd2xx.so, libpbusb.so)"));
    return kExitNoAdapter;
  }
  // The commands that look for a tag (or list them) look on every adapter present.
  switch (options.command) {
    case Command::Scan:
    case Command::Info:
    case Command::Write:
    case Command::Flash:
    case Command::Recover:
      return RunOnEveryAdapter(run, output, drivers);
    default:
      break;
  }
  return RunOnOneAdapter(run, output, drivers);
}

}  // namespace

int Run(const Options& options, QTextStream& out, QTextStream& err) {
  if (options.command == Command::Decode)
    return DecodeCaptureFile(options.captureFile, options.json, options.gapMs, out, err);
  Output output(out, err, options.json, options.verbose, isatty(STDERR_FILENO) == 1);
  output.SetQuiet(options.quiet);
  const int status = RunCommand(options, output);
  // With --json the run ends with its result, a failure's reason in it.
  output.Result(status);
  return status;
}

}  // namespace vx::cli
