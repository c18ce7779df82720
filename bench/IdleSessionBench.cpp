// CPU cost of an open adapter session, measured over real time with the program's threads:
// first with nothing to send at all, then scanning (one "BLE_SCAN_READ" poll a second).
// Prints the share of one core the whole process used.
#include <sys/resource.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "RealThreads.h"
#include "sim/VirtualBus.h"
#include "usb/LibraryLoader.h"
#include "usb/Structs.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the event loop for `ms` and returns the process's CPU share of one core meanwhile.
double Measure(int ms) {
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  QTimer::singleShot(ms, [] { QApplication::quit(); });
  QApplication::exec();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return 100.0 * (CpuSeconds() - cpu0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;

  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  vxsim::UsbPort port;
  port.serial = "1001";
  bus.AddAdapter(port);

  QTemporaryDir folder;
  vxtest::FixedUserNames user("bench");
  TMainForm form({}, vxtest::RealThreadSeams(folder.path(), &user));
  form.show();
  Measure(1000);  // discovery finds and identifies the adapter
  if (!form.SelectedAdapter) {
    std::fprintf(stderr, "no adapter found\n");
    return 1;
  }

  form.btnOpenClick(&form);
  form.RestartBLETimer.SetEnabled(false);  // nothing at all to send
  Measure(500);
  const double idle = Measure(seconds * 1000);

  form.RestartBLETimer.SetEnabled(true);  // the scan preparation, then one poll a second
  Measure(9000);
  const double scanning = Measure(seconds * 1000);

  std::printf("open session, nothing to send: %.2f %% of one core\n", idle);
  std::printf("open session, scanning:        %.2f %% of one core\n", scanning);
  return 0;
}
