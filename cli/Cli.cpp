// vxorial-cli's run: the driver libraries loaded once, then the command on one adapter or, for
// the commands that take several tags, on every adapter at once.
#include "cli/Cli.h"

#include <unistd.h>

#include <QTextStream>

#include "base/Clock.h"
#include "cli/Batch.h"
#include "cli/Output.h"
#include "cli/SingleRun.h"
#include "usb/Drivers.h"
#include "usb/LibraryLoader.h"

namespace vx::cli {

int Run(const Options& options, QTextStream& out, QTextStream& err) {
  Output output(out, err, options.json, options.verbose, isatty(STDOUT_FILENO) == 1);
  DriverBackends drivers(SystemClock(), SystemLibraryLoader());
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
