// Cost of appending one line to the event log when it already holds N lines. The figure
// must stay flat: the 100,000th line costs no more than the 100th.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <cstdlib>

#include "app/EventLog.h"

namespace {

void BM_AppendLogLine(benchmark::State& state) {
  QPlainTextEdit box;
  box.resize(600, 120);
  box.show();
  vx::EventLog log(&box);
  const int existing = static_cast<int>(state.range(0));
  for (int i = 0; i < existing; ++i)
    log.LogMessage(i % 3, i % 2 ? 0 : 4711, "Запрос отправлен в устройство %d", i);
  QApplication::processEvents();
  int n = 0;
  for (auto _ : state) {
    log.LogMessage(n % 3, 4711, "NO_STR %d", n);
    ++n;
  }
  state.counters["lines"] = static_cast<double>(existing + n);
}
BENCHMARK(BM_AppendLogLine)->Arg(100)->Arg(10000)->Arg(100000)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
