// vxorial-cli's run: the driver libraries loaded once, then the command on one adapter or, for
// the commands that take several tags, on every adapter at once.
#include "cli/Cli.h"

#include <unistd.h>

#include <QTextStream>

#include "base/Clock.h"
#include "ProgramVersion.h"
#include "cli/Batch.h"
#include "cli/Decode.h"
#include "cli/Output.h"
#include "cli/SingleRun.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace vx::cli {

int Run(const Options& options, QTextStream& out, QTextStream& err) {
  if (options.command == Command::Decode)
    return DecodeCaptureFile(options.captureFile, options.json, options.gapMs, out, err);
  Output output(out, err, options.json, options.verbose, isatty(STDERR_FILENO) == 1);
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
  if (options.command == Command::Write || options.command == Command::Flash)
    return RunOnEveryAdapter(options, output, drivers);
  return RunOnOneAdapter(options, output, drivers);
}

}  // namespace vx::cli
