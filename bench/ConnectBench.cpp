// The engineer's two waits through each back-end, with the program's real threads and timers and
// the virtual adapter's default (honest) timing: from pressing "Подключиться" to the settings
// shown (link, firmware and bootloader versions, settings), and a settings round trip (write,
// then read). Each is set against the virtual hardware's own delays on its path, taken from the
// model's settings:
//
//   connect    = link up + USB + FTDI tail + 3 x (tag answer + USB + FTDI tail)
//   round trip = 2 x (tag answer + USB + FTDI tail)
//
// The link is up the tag's connect delay after "BLE_CONNECT:" (the module's own "BLE_CONNECT_START"
// comes meanwhile; the later of the two counts). USB is the round trip of the poll that fetches
// an answer, and the FTDI tail the chip's latency timer in force (an answer's last, part-filled
// packet waits for it), nothing through the maker's driver. What is left is what the program
// adds: its answer polling, its pauses between requests and the hand-overs between its threads.
//
//   bench_connect [ROUND_TRIPS]      (default 5; the median is reported)
#include <QApplication>
#include <QListWidget>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "WindowBench.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"

namespace {

using namespace vxbench;

size_t Count(TMainForm& form, const QString& text) {
  return vxtest::LoggedCount(form, text);
}

int Run(vxsim::Backend backend, int roundTrips) {
  const char* name = BackendName(backend);
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = vxtest::AddRadioAdapter(bus, backend);
  vxsim::DadiTagConfig config;
  config.number = 42;
  config.firmware = "ZARO-2.09";
  auto tag = std::make_shared<vxsim::DadiTag>(config);
  adapter->AddTag(tag);

  BenchWindow window;
  TMainForm& form = window.form;

  if (!WaitForAdapter(form)) return 1;
  form.LinkView().PressSessionButton(vx::app::By::User);
  if (!WaitForState(
          form, [&] { return form.ui->TagList->count() > 0; }, "the tag listed"))
    return 1;
  form.ui->TagList->setCurrentRow(0);

  const vxsim::AdapterSettings hw = adapter->Settings();
  // The latency timer in force: the one the session set.
  const double tail = backend == vxsim::Backend::Ftdi ? adapter->LatencyMs() : 0;
  const double usb = adapter->TurnaroundMs();
  const double answer = config.answerDelayMs + usb + tail;
  const double linkUp = std::max<double>(hw.module.connectMs, config.connectDelayMs) + usb + tail;
  const double connectFloor = linkUp + 3 * answer;
  const double roundTripFloor = 2 * answer;

  const QString read = QStringLiteral("Настройки считаны из устройства");
  const QString written = QStringLiteral("Настройки записаны в устройство");
  auto start = Clock::now();
  form.LinkView().PressConnectButton();
  if (!WaitForState(
          form, [&] { return Count(form, read) == 1; }, "the settings read"))
    return 1;
  Report(name, "connect", MsSince(start), connectFloor);

  std::vector<double> trips;
  for (int i = 0; i < roundTrips; ++i) {
    form.ui->PeriodEdit->setText(QString::number(700 + i));
    start = Clock::now();
    form.SettingsView().PressWrite();
    if (!WaitForState(
            form, [&] { return Count(form, written) == static_cast<size_t>(i + 1); },
            "the settings written"))
      return 1;
    form.SettingsView().PressRead();
    if (!WaitForState(
            form, [&] { return Count(form, read) == static_cast<size_t>(i + 2); },
            "the settings read again"))
      return 1;
    trips.push_back(MsSince(start));
  }
  Report(name, "round trip", Median(trips), roundTripFloor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vxbench::RunThroughBothBackends(argc, argv, 5, Run); }
