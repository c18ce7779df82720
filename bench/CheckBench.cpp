// One production check through each back-end, with the program's real threads and timers and the
// virtual adapter's default (honest) timing: from pressing "Подключиться" to "Проверка Завершена".
// The virtual operator does at once what the prompts ask (NFC reader, rest, movement: their
// waits are zero in the tag's bench settings), and the registration server takes each record at
// once, so what is measured is the tag, the adapter and the program. The wait is set against the
// virtual hardware's own delays on its path, taken from the model's settings:
//
//   check = link up + USB + FTDI tail + 6 x (tag answer + USB + FTDI tail)
//
// for the firmware version, the bootloader version, the settings and the three checks (NFC, at
// rest, moved). The link is up the tag's connect delay after "BLE_CONNECT:" (or the module's
// "BLE_CONNECT_START", when that is later); USB is the round trip of the poll that fetches an
// answer, the FTDI tail the chip's latency timer in force (an answer's last, part-filled packet
// waits for it), nothing through the maker's driver. What is left is the program's: its answer
// polling and the hand-overs between its threads.
//
//   bench_check [CHECKS]      (default 3, one tag checked again and again; the median is reported)
#include <QApplication>
#include <QFile>
#include <QLabel>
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

int Run(vxsim::Backend backend, int checks) {
  const char* name = BackendName(backend);
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = vxtest::AddRadioAdapter(bus, backend);
  const vxsim::DadiTagConfig config = PassingCheckTag();
  auto tag = std::make_shared<vxsim::DadiTag>(config);
  adapter->AddTag(tag);

  InstantRegistry registry;
  BenchWindow window({"-startcheck"}, "[SERVER]\nHost=127.0.0.1\nPort=8080\n", &registry);
  TMainForm& form = window.form;
  if (!WaitForAdapter(form)) return 1;
  form.LinkView().PressSessionButton(vx::app::By::User);

  const QString opened = QStringLiteral("Адаптер RI Darez - USB подключен");
  const QString done = QStringLiteral("Проверка Завершена");
  double tail = 0;
  std::vector<double> times;
  for (int i = 0; i < checks; ++i) {
    // Each check closes the session and opens it again for the next tag.
    const size_t opens = static_cast<size_t>(i) + 1;
    if (!WaitForState(
            form,
            [&] {
              return vxtest::LoggedCount(form, opened) == opens && form.Link().Worker() &&
                     !form.Link().SessionClosing() && form.ui->TagList->count() > 0;
            },
            "the tag listed"))
      return 1;
    tail = backend == vxsim::Backend::Ftdi ? adapter->LatencyMs() : 0;
    form.ui->TagList->setCurrentRow(0);
    const auto start = Clock::now();
    form.LinkView().PressConnectButton();
    if (!WaitForState(
            form, [&] { return form.ui->CheckResultLabel->text() == done; }, "the check done"))
      return 1;
    times.push_back(MsSince(start));
  }

  const vxsim::AdapterSettings hw = adapter->Settings();
  const double usb = adapter->TurnaroundMs();
  const double answer = config.answerDelayMs + usb + tail;
  const double linkUp = std::max<double>(hw.module.connectMs, config.connectDelayMs) + usb + tail;
  Report(name, "check", Median(times), linkUp + 6 * answer);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vxbench::RunThroughBothBackends(argc, argv, 3, Run); }
