// The engineer's two waits through each back-end, with the program's real threads and timers and
// the virtual adapter's honest timing: from pressing "Подключиться" to the settings shown (link,
// firmware and bootloader versions, settings), and a settings round trip (write, then read). Each
// is set against the virtual hardware's own delays on its path, taken from the model's settings:
//
//   connect    = module connect + USB + tag connect + 3 x (tag answer + USB + FTDI tail)
//   round trip = 2 x (tag answer + USB + FTDI tail)
//
// where USB is the round trip of the poll that fetches the answer, and the FTDI tail the chip's
// latency timer (an answer's last, part-filled packet waits for it), nothing through the maker's
// driver. What is left is what the program adds: its answer
// polling, its pauses between requests and the hand-overs between its threads.
//
//   bench_connect [ROUND_TRIPS]      (default 5)
#include <QApplication>
#include <QListWidget>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "RealThreads.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every question is answered "Yes" (the write's warning about the tilt sensor).
class YesDialogs : public vx::Dialogs {
  vx::DialogResult MessageBox(QWidget*, const QString&, const QString&, vx::DialogIcon,
                              vx::DialogButtons buttons) override {
    return buttons == vx::DialogButtons::YesNo ? vx::DialogResult::Yes : vx::DialogResult::Ok;
  }
  QString OpenFileName(QWidget*) override { return {}; }
};

bool WaitFor(const std::function<bool()>& pred, int ms) { return vxtest::WaitReal(pred, ms, 1); }

size_t Count(TMainForm& form, const QString& text) { return vxtest::LoggedCount(form, text); }

double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void Report(const char* what, const char* backend, double ms, double hardwareMs) {
  std::printf("%-7s %-11s %7.0f ms  hardware %5.0f ms  program %5.0f ms (%.0f %%)\n", backend,
              what, ms, hardwareMs, ms - hardwareMs, 100.0 * (ms - hardwareMs) / ms);
}

int Run(vxsim::Backend backend, int roundTrips) {
  const char* name = backend == vxsim::Backend::Ftdi ? "FTDI" : "maker's";
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = vxtest::AddRadioAdapter(bus, backend);
  vxsim::DadiTagConfig config;
  config.number = 42;
  config.firmware = "ZARO-2.09";
  auto tag = std::make_shared<vxsim::DadiTag>(config);
  adapter->AddTag(tag);

  const vxsim::AdapterSettings hw = adapter->Settings();
  const double tail = backend == vxsim::Backend::Ftdi ? hw.latencyMs : 0;
  const double usb = adapter->TurnaroundMs();
  const double answer = config.answerDelayMs + usb + tail;
  const double connectFloor = hw.module.connectMs + usb + config.connectDelayMs + 3 * answer;
  const double roundTripFloor = 2 * answer;

  QTemporaryDir folder;
  vxtest::FixedUserNames user("bench");
  YesDialogs dialogs;
  TMainForm form({}, vxtest::RealThreadSeams(folder.path(), &user, &dialogs));
  form.show();

  if (!WaitFor([&] { return form.SelectedAdapter != nullptr; }, 10000)) return 1;
  form.btnOpenClick(form.ui->btnOpen);
  if (!WaitFor([&] { return form.ui->lbLabels->count() > 0; }, 20000)) return 1;
  form.ui->lbLabels->setCurrentRow(0);

  const QString read = QStringLiteral("Настройки считаны из устройства");
  const QString written = QStringLiteral("Настройки записаны в устройство");
  auto start = Clock::now();
  form.btnConnectClick(form.ui->btnConnect);
  if (!WaitFor([&] { return Count(form, read) == 1; }, 20000)) return 1;
  Report("connect", name, Ms(start), connectFloor);

  std::vector<double> trips;
  for (int i = 0; i < roundTrips; ++i) {
    form.ui->TransferPeriod->setText(QString::number(700 + i));
    start = Clock::now();
    form.btnSendClick(form.ui->btnSend);
    if (!WaitFor([&] { return Count(form, written) == static_cast<size_t>(i + 1); }, 20000)) return 1;
    form.btnReadClick(form.ui->btnRead);
    if (!WaitFor([&] { return Count(form, read) == static_cast<size_t>(i + 2); }, 20000)) return 1;
    trips.push_back(Ms(start));
  }
  std::sort(trips.begin(), trips.end());
  Report("round trip", name, trips[trips.size() / 2], roundTripFloor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int roundTrips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  for (vxsim::Backend backend : {vxsim::Backend::Ftdi, vxsim::Backend::Vendor}) {
    if (const int rc = Run(backend, roundTrips)) {
      std::fprintf(stderr, "the %s back-end did not get there\n",
                   backend == vxsim::Backend::Ftdi ? "FTDI" : "maker's");
      return rc;
    }
  }
  return 0;
}
