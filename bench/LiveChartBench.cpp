// One frame of the live chart with ten minutes of answers (12,000 at the 50 ms poll) kept, at
// the spans a user picks: the frame must cost a small part of the poll's 50 ms, so drawing each
// answer never slows the poll.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdlib>

#include "app/LiveChart.h"

namespace {

vx::tag::LiveHistory TenMinutes() {
  vx::tag::LiveHistory history;
  vx::tag::TagSettings settings;
  settings.tiltMode = 3;
  settings.out1 = {1, 20, -10};
  settings.out2 = {1, 40, -40};
  history.SetSettings(settings);
  for (uint32_t t = 0; t <= vx::tag::LiveHistory::kDefaultKeepMs; t += 50) {
    vx::tag::LiveValues v;
    v.angle = static_cast<int16_t>(45 * std::sin(t / 4000.0));
    v.out1 = v.angle > 20 || v.angle < -10;
    v.out2 = v.angle > 40 || v.angle < -40;
    v.motion = (t / 30000) % 2;
    history.Add(t, v);
    if (t % 120000 == 0) history.MarkZero(t);
  }
  return history;
}

void BM_ChartFrame(benchmark::State& state) {
  static const vx::tag::LiveHistory history = TenMinutes();
  const uint32_t span = static_cast<uint32_t>(state.range(0)) * 60000;
  const uint32_t end = vx::tag::LiveHistory::kDefaultKeepMs;
  QImage image(600, 260, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&image);
    vx::app::PaintLiveChart(p, image.rect(), history, end - span, end);
  }
  state.counters["samples"] = static_cast<double>(history.Samples().size());
  state.counters["minutes shown"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ChartFrame)->Arg(1)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
