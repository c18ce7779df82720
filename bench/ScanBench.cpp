// The engineer's wait from "Начать поиск" to the first tag listed, through each back-end, with
// the program's real threads and timers and the virtual adapter's default (honest) timing; and
// the wait from "Отключить Адаптер" until "Начать поиск" can be pressed again.
//
// The radio preparation takes its fixed steps: module off, on, target service, scan command,
// one tick of 2000 ms each, so the scan command goes out 8 s after the click. What comes after is
// set against the virtual hardware's own delays, taken from the model's settings:
//
//   first tag = 4 x 2000 ms (fixed steps) + the tag heard (found_after from the scan command)
//               + USB + FTDI tail of the scan list's answer
//   close     = 500 ms (the fixed pause after "DISCONNECT") + the module's power-off delay
//
// where USB is the round trip of the poll that fetches the answer and the FTDI tail the chip's
// latency timer in force (the scan list, a part-filled packet, waits for it), nothing through
// the maker's driver. The program's share is what it adds beyond the fixed steps: its scan
// list polling (once a second), the reads that keep the worker from the next command and the
// hand-overs between its threads.
//
//   bench_scan [ROUNDS]      (default 3, each in a fresh window; the median is reported)
#include <QApplication>
#include <QListWidget>
#include <QPushButton>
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

// One round in a window of its own, as the engineer's first search after starting the program
// (a later search in the same window meets the scan list's poll at whatever phase its timer
// has kept since the last search, which spreads the figure over a second).
struct Round {
  double firstTagMs = 0, closeMs = 0;  // measured
  double heardMs = 0, powerOffMs = 0;  // the hardware's own
  double fixedStepsMs = 0;
};

bool RunRound(vxsim::Backend backend, Round& r) {
  vxsim::VirtualBus bus(vx::SystemClock());
  bus.MakeCurrent();
  auto adapter = vxtest::AddRadioAdapter(bus, backend);
  vxsim::DadiTagConfig config;
  config.number = 42;
  auto tag = std::make_shared<vxsim::DadiTag>(config);
  adapter->AddTag(tag);

  BenchWindow window;
  TMainForm& form = window.form;
  if (!WaitForAdapter(form)) return false;
  r.fixedStepsMs = 4 * form.Link().RestartBLETimer.Interval();

  auto start = Clock::now();
  form.LinkView().PressSessionButton(vx::app::By::User);
  if (!WaitForState(
          form, [&] { return form.ui->TagList->count() > 0; }, "the first tag"))
    return false;
  r.firstTagMs = MsSince(start);
  // The scan list, a part-filled packet through FTDI, waits for the latency timer in force.
  const double tailMs = backend == vxsim::Backend::Ftdi ? adapter->LatencyMs() : 0;
  r.heardMs = config.foundAfterMs + adapter->TurnaroundMs() + tailMs;
  r.powerOffMs = adapter->Settings().module.powerOffMs;

  start = Clock::now();
  form.LinkView().PressSessionButton(vx::app::By::User);
  if (!WaitForState(
          form,
          [&] {
            return !form.Link().Worker() && form.ui->SessionBtn->isEnabled() &&
                   form.ui->SessionBtn->text() == QStringLiteral("Начать поиск");
          },
          "\"Начать поиск\" after the close"))
    return false;
  r.closeMs = MsSince(start);
  return true;
}

int Run(vxsim::Backend backend, int rounds) {
  std::vector<double> firstTag, closing;
  Round r;
  for (int round = 0; round < rounds; ++round) {
    if (!RunRound(backend, r)) return 1;
    firstTag.push_back(r.firstTagMs);
    closing.push_back(r.closeMs);
  }
  const double closePauseMs = 500;
  const double first = Median(firstTag);
  const char* name = BackendName(backend);
  std::printf("%-7s %-24s %8.0f ms  fixed steps %5.0f ms\n", name, "open to the first tag", first,
              r.fixedStepsMs);
  Report(name, "  after the fixed steps", first - r.fixedStepsMs, r.heardMs);
  const double close = Median(closing);
  std::printf("%-7s %-24s %8.0f ms  fixed pause %5.0f ms\n", name, "close to open again", close,
              closePauseMs);
  Report(name, "  after the fixed pause", close - closePauseMs, r.powerOffMs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vxbench::RunThroughBothBackends(argc, argv, 3, Run); }
