// CPU cost of an open adapter session, measured over real time with the program's threads:
// first with nothing to send at all, then scanning (one "BLE_SCAN_READ" poll a second, answered
// by the virtual radio).
// Prints the share of one core the whole process used, through each back-end.
//
//   bench_idle_session [SECONDS]      (default 10)
#include <sys/resource.h>

#include <QApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "WindowBench.h"
#include "sim/VirtualBus.h"

namespace {

const QString kOpened = QStringLiteral("Адаптер RI Darez - USB подключен");
const QString kScanning = QStringLiteral("Поиск меток начат");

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

// One back-end: the session idle, then scanning; false when a state never came.
bool Run(vxsim::Backend backend, int seconds) {
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  vxtest::AddRadioAdapter(bus, backend);

  QTemporaryDir folder;
  vxtest::FixedUserNames user("bench");
  TMainForm form({}, vxtest::RealThreadSeams(folder.path(), &user));
  form.show();
  if (!vxbench::WaitForAdapter(form)) return false;

  form.LinkView().PressSessionButton(vx::app::By::User);
  form.Link().RestartBLETimer.SetEnabled(false);  // nothing at all to send
  if (!vxbench::WaitForState(
          form, [&] { return vxtest::LoggedCount(form, kOpened) == 1; }, "the session open"))
    return false;
  Measure(500);
  const double idle = Measure(seconds * 1000);

  form.Link().RestartBLETimer.SetEnabled(true);  // the scan preparation, then one poll a second
  if (!vxbench::WaitForState(
          form, [&] { return vxtest::LoggedCount(form, kScanning) == 1; }, "the scan started"))
    return false;
  Measure(1500);  // the first scan list polls
  const double scanning = Measure(seconds * 1000);

  const char* name = vxbench::BackendName(backend);
  std::printf("%-7s open session, nothing to send: %.2f %% of one core\n", name, idle);
  std::printf("%-7s open session, scanning:        %.2f %% of one core\n", name, scanning);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  for (vxsim::Backend backend : {vxsim::Backend::Ftdi, vxsim::Backend::Vendor})
    if (!Run(backend, seconds)) return 1;
  return 0;
}
