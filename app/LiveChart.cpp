/*
 * Paints a time window of recorded samples column by column, and wraps that painting in a widget
 * with span, pause and export controls. PaintLiveChart draws from its arguments alone, so
 * paintEvent and SavePng give the same picture for the same size, end and span. Scale converts
 * between ticks and pixels, and tick differences go through Since, so a counter wrap inside the
 * window does no harm. Refresh only requests a repaint; the samples are read when painting
 * happens, through a reference, so the history must outlive both widgets.
 */
#include "LiveChart.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

namespace vx::app {

namespace {

constexpr int kLeftMargin = 70;
constexpr int kBandHeight = 10;
constexpr int kBandGap = 3;
constexpr int kTimeAxisHeight = 14;

// Signed difference: right across the wrap of the tick counter.
int32_t Since(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The plot gets what remains after the margins, the time labels and three bands. LiveChartBand
// derives its rectangles from this one, so a column means the same time in the plot and in the
// bands.
QRect PlotRect(const QRect& area) {
  const int bands = 3 * (kBandHeight + kBandGap);
  return QRect(area.left() + kLeftMargin, area.top() + 4, area.width() - kLeftMargin - 6,
               area.height() - bands - kTimeAxisHeight - 8);
}

// Both divisors are held to at least 1, so an empty time span or angle range cannot divide by
// zero.
struct Scale {
  QRect plot;
  uint32_t from = 0, to = 0;
  int low = -10, high = 10;
  int X(uint32_t t) const {
    const double f = double(Since(t, from)) / std::max<int32_t>(1, Since(to, from));
    return plot.left() + static_cast<int>(f * plot.width());
  }
  int Y(int angle) const {
    const double f = double(angle - low) / std::max(1, high - low);
    return plot.bottom() - static_cast<int>(f * plot.height());
  }
  // The time at the left edge of a column.
  uint32_t T(int x) const {
    // Inverse of X. The column must not lie left of the plot: a negative double has no defined
    // conversion to unsigned. With a plot 224 pixels wide and a span of 120000 ms, one column
    // covers about 536 ms.
    const double f = double(x - plot.left()) / std::max(1, plot.width());
    return from + static_cast<uint32_t>(f * Since(to, from));
  }
};

// Band numbers are shared by On, BandColor, LiveChartBand and the names in PaintLiveChart; all
// four must keep the same order.
bool On(const tag::LiveSample& s, int band) {
  return band == 0 ? s.out1 != 0 : band == 1 ? s.out2 != 0 : s.motion;
}

QColor BandColor(int band) {
  return band == 0 ? LiveChartColors::Output1()
                   : band == 1 ? LiveChartColors::Output2() : LiveChartColors::Motion();
}

}  // namespace

QColor LiveChartColors::Angle() { return QColor(0x1f, 0x4e, 0xb4); }
QColor LiveChartColors::Output1() { return QColor(0xe0, 0x7b, 0x00); }
QColor LiveChartColors::Output2() { return QColor(0x8e, 0x3c, 0xc8); }
QColor LiveChartColors::Motion() { return QColor(0x1a, 0xa3, 0x3a); }
QColor LiveChartColors::Off() { return QColor(0xe4, 0xe4, 0xe4); }
QColor LiveChartColors::Zero() { return QColor(0x70, 0x70, 0x70); }

QRect LiveChartBand(const QRect& area, int band) {
  const QRect plot = PlotRect(area);
  const int top = plot.bottom() + kTimeAxisHeight + 4 + band * (kBandHeight + kBandGap);
  return QRect(plot.left(), top, plot.width(), kBandHeight);
}

QRect PlaceChartWindow(const QRect& screen, const QRect& mainFrame, QSize frame) {
  constexpr int kGap = 8;
  // Shrinking comes first: it guarantees that the lower bound of the clamp below does not exceed
  // the upper one.
  frame = frame.boundedTo(screen.size());
  int x;
  // QRect::right() is the last pixel inside, hence the + 1. On a screen 1920 wide from 0, a main
  // window at 100 and 1000 wide puts an 800 wide frame at 1108. A 900 wide frame fits on neither
  // side and goes to 1020, overlapping the main window.
  if (mainFrame.right() + 1 + kGap + frame.width() <= screen.right() + 1)
    x = mainFrame.right() + 1 + kGap;
  else if (mainFrame.left() - kGap - frame.width() >= screen.left())
    x = mainFrame.left() - kGap - frame.width();
  else
    x = screen.right() + 1 - frame.width();
  const int y = std::clamp(mainFrame.top(), screen.top(), screen.bottom() + 1 - frame.height());
  return QRect(QPoint(x, y), frame);
}

void PaintLiveChart(QPainter& p, const QRect& area, const tag::LiveHistory& history,
                    uint32_t from, uint32_t to) {
  PaintLiveChart(p, area, history, from, to, QStringLiteral("Движение"));
}

void PaintLiveChart(QPainter& p, const QRect& area, const tag::LiveHistory& history, uint32_t from,
                    uint32_t to, const QString& motionName) {
  p.fillRect(area, Qt::white);
  const auto& samples = history.Samples();
  // The half-open index range first..last bounds the scale, the angle line and the bands. The
  // loops below move one index forward through it, so the samples must be in time order.
  const size_t first = history.FirstAtOrAfter(from);
  const size_t last = history.FirstAtOrAfter(to + 1);

  Scale s;
  s.plot = PlotRect(area);
  s.from = from;
  s.to = to;
  // The angles shown and the thresholds decide the scale, with room around them.
  int low = INT_MAX, high = INT_MIN;
  for (size_t i = first; i < last; ++i) {
    low = std::min(low, samples[i].angle);
    high = std::max(high, samples[i].angle);
  }
  for (const auto& band : {history.Band1(), history.Band2()})
    if (band) {
      low = std::min(low, band->lower);
      high = std::max(high, band->upper);
    }
  // Still inverted when there were neither samples nor thresholds. The default then becomes
  // -15..15 after padding.
  if (low > high) low = -10, high = 10;
  const int pad = std::max(5, (high - low) / 10);
  s.low = low - pad;
  s.high = high + pad;

  // Frame, angle scale, time scale.
  p.setPen(QColor(0xc0, 0xc0, 0xc0));
  p.drawRect(s.plot);
  p.setPen(Qt::black);
  const QFontMetrics fm = p.fontMetrics();
  // A fifth of the range, rounded down to a multiple of 5 but at least 1. For -9..99 that is 108 /
  // 5 = 21, so 20, and the labels are 0, 20, 40, 60 and 80.
  const int step = std::max(1, (s.high - s.low) / 5 / 5 * 5);
  for (int a = (s.low / step) * step; a <= s.high; a += step) {
    // Division rounds toward zero, so with a positive low end the first multiple can fall below
    // the scale: 7 with step 5 starts at 5.
    if (a < s.low) continue;
    const int y = s.Y(a);
    p.setPen(QColor(0xee, 0xee, 0xee));
    p.drawLine(s.plot.left() + 1, y, s.plot.right() - 1, y);
    p.setPen(Qt::black);
    p.drawText(QRect(area.left(), y - fm.height() / 2, kLeftMargin - 4, fm.height()),
               Qt::AlignRight | Qt::AlignVCenter, QString::number(a));
  }
  const int32_t span = Since(to, from);
  const int32_t tick = span > 180000 ? 60000 : span > 60000 ? 30000 : 10000;
  // Labels count back from the right edge, so they stay put while time moves on. A span of two
  // minutes gives 0, -30, -60, -90 and -120.
  for (int32_t back = 0; back <= span; back += tick) {
    const int x = s.X(to - static_cast<uint32_t>(back));
    p.drawText(QRect(x - 30, s.plot.bottom() + 2, 60, kTimeAxisHeight), Qt::AlignCenter,
               back == 0 ? QStringLiteral("0") : QStringLiteral("-%1 с").arg(back / 1000));
  }

  // The thresholds of each output.
  int bandIndex = 0;
  for (const auto& band : {history.Band1(), history.Band2()}) {
    // The index advances before the skip, so output 2 keeps its own colour when output 1 has no
    // thresholds.
    const QColor color = BandColor(bandIndex++);
    if (!band) continue;
    p.setPen(QPen(color, 1, Qt::DashLine));
    for (const int level : {band->lower, band->upper})
      p.drawLine(s.plot.left(), s.Y(level), s.plot.right(), s.Y(level));
  }

  // The zero angle's moments.
  p.setPen(QPen(LiveChartColors::Zero(), 1, Qt::DashDotLine));
  for (const uint32_t z : history.ZeroMarks())
    if (Since(z, from) >= 0 && Since(to, z) >= 0) {
      const int x = s.X(z);
      p.drawLine(x, s.plot.top(), x, s.plot.bottom());
      p.drawText(x + 2, s.plot.top() + fm.ascent(), QStringLiteral("0°"));
    }

  // The angle: each column from its lowest to its highest value, joined to the next, but not
  // across a gap (the display stopped, or no answer came): nothing is known of that time.
  p.setPen(QPen(LiveChartColors::Angle(), 1.5));
  size_t i = first;
  QPoint previous;
  bool havePrevious = false;
  // The sample index carries over between columns, so each sample is visited once however wide the
  // plot is.
  for (int x = s.plot.left(); x <= s.plot.right() && i < last; ++x) {
    const uint32_t columnEnd = s.T(x + 1);
    int lo = INT_MAX, hi = INT_MIN, begin = 0, end = 0;
    bool gapFirst = false;
    for (; i < last && Since(samples[i].ms, columnEnd) < 0; ++i) {
      // True only for the column's first sample, the one a line from the previous column would
      // reach. Angles 3, 8, 5 in one column give a join to 3, a bar from 3 to 8, and a next join
      // starting at 5.
      if (lo > hi) {
        begin = samples[i].angle;
        gapFirst = samples[i].afterGap;
      }
      lo = std::min(lo, samples[i].angle);
      hi = std::max(hi, samples[i].angle);
      end = samples[i].angle;
    }
    // A column without samples leaves the previous point alone, so sparse answers are still joined
    // across it.
    if (lo > hi) continue;
    if (havePrevious && !gapFirst) p.drawLine(previous, QPoint(x, s.Y(begin)));
    p.drawLine(x, s.Y(lo), x, s.Y(hi));
    previous = QPoint(x, s.Y(end));
    havePrevious = true;
  }

  // The bands: each column in the state of the last answer before its end.
  const QString names[] = {QStringLiteral("Выход 1"), QStringLiteral("Выход 2"), motionName};
  for (int band = 0; band < 3; ++band) {
    const QRect r = LiveChartBand(area, band);
    p.setPen(Qt::black);
    p.drawText(QRect(area.left(), r.top() - 2, kLeftMargin - 4, kBandHeight + 4),
               Qt::AlignRight | Qt::AlignVCenter, names[band]);
    size_t at = first;
    int runStart = -1;
    int runState = -1;  // -1 no answer yet, 0 off, 1 on
    // Fills from the run's start up to but not including x. An unknown state paints nothing and
    // leaves the white background.
    auto flush = [&](int x) {
      if (runStart >= 0 && runState >= 0)
        p.fillRect(QRect(runStart, r.top(), x - runStart, r.height()),
                   runState ? BandColor(band) : LiveChartColors::Off());
    };
    for (int x = r.left(); x <= r.right(); ++x) {
      const uint32_t columnEnd = s.T(x + 1);
      // Without a new answer the column inherits the state before it.
      int state = runState;
      bool answered = false;
      while (at < last && Since(samples[at].ms, columnEnd) < 0) {
        state = On(samples[at++], band);
        answered = true;
      }
      // After a last answer at tick 5000, a column ending at 6000 still keeps its state; one
      // ending later is left blank.
      if (at >= last && at > first && Since(columnEnd, samples[last - 1].ms) > 1000)
        state = -1;  // no answers since: the display stopped
      if (!answered && at < last && samples[at].afterGap)
        state = -1;  // in a gap: the next answer comes after it
      // Equal columns are merged into one rectangle: off from column 100 and on at 140 fills 100
      // to 139 when 140 is reached.
      if (state != runState) {
        flush(x);
        runStart = x;
        runState = state;
      }
    }
    // The last run has no change of state to end it, so it is painted here, through the right
    // edge.
    flush(r.right() + 1);
  }
}

LiveChartPlot::LiveChartPlot(const tag::LiveHistory& history, std::function<uint32_t()> now,
                             QWidget* parent)
    : QWidget(parent),
      history_(history),
      now_(std::move(now)),
      motionName_(QStringLiteral("Движение")) {
  // At this size the plot is still 224 by 99 pixels.
  setMinimumSize(300, 160);
}

void LiveChartPlot::SetMotionName(const QString& name) {
  if (name == motionName_) return;
  motionName_ = name;
  update();
}

void LiveChartPlot::SetSpanMs(uint32_t ms) {
  // The history must keep at least 10000 ms, since std::clamp needs its lower bound not to exceed
  // the upper one.
  spanMs_ = std::clamp<uint32_t>(ms, 10000, history_.KeepMs());
  update();
}

void LiveChartPlot::SetPaused(bool paused) {
  // The moment is taken only on entering the pause; pausing again does not move it.
  if (paused && !paused_) pausedAt_ = now_();
  paused_ = paused;
  update();
}

uint32_t LiveChartPlot::End() const { return paused_ ? pausedAt_ : now_(); }

void LiveChartPlot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The clock is read once, so both edges belong to the same moment. The subtraction may wrap
  // below zero, which Since allows for.
  const uint32_t end = End();
  PaintLiveChart(p, rect(), history_, end - spanMs_, end, motionName_);
}

LiveChart::LiveChart(const tag::LiveHistory& history, std::function<uint32_t()> now,
                     std::function<QString(const QString&, const QString&)> saveAs,
                     QWidget* parent)
    : QWidget(parent), history_(history), saveAs_(std::move(saveAs)) {
  plot_ = new LiveChartPlot(history, std::move(now), this);
  span_ = new QComboBox(this);
  for (const int minutes : {1, 2, 5, 10})
    span_->addItem(QStringLiteral("%1 мин").arg(minutes), minutes * 60000);
  // Selects two minutes, matching the plot's initial span. Setting the index in code does not emit
  // activated, so the plot is not told and the two defaults must agree.
  span_->setCurrentIndex(1);
  pause_ = new QPushButton(QStringLiteral("Пауза"), this);
  png_ = new QPushButton(QStringLiteral("Сохранить PNG..."), this);
  csv_ = new QPushButton(QStringLiteral("Сохранить CSV..."), this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(span_);
  buttons->addWidget(pause_);
  buttons->addStretch();
  buttons->addWidget(png_);
  buttons->addWidget(csv_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addWidget(plot_, 1);
  layout->addLayout(buttons);

  connect(span_, &QComboBox::activated, this,
          [this](int index) { plot_->SetSpanMs(span_->itemData(index).toUInt()); });
  connect(pause_, &QPushButton::clicked, this, [this] {
    plot_->SetPaused(!plot_->Paused());
    pause_->setText(plot_->Paused() ? QStringLiteral("Продолжить") : QStringLiteral("Пауза"));
  });
  // Both buttons copy this lambda, as it must outlive the constructor. An empty path means the
  // user chose no file and ends quietly; a failure is told only if a report callback was set.
  auto save = [this](const QString& title, const QString& filter, bool png) {
    const QString path = saveAs_ ? saveAs_(title, filter) : QString();
    if (path.isEmpty()) return;
    QString why;
    if (!(png ? SavePng(path, &why) : SaveCsv(path, &why)) && report_)
      report_(QStringLiteral("Не удалось сохранить %1: %2").arg(path, why));
  };
  connect(png_, &QPushButton::clicked, this, [save] {
    save(QStringLiteral("Сохранить график"), QStringLiteral("PNG (*.png)"), true);
  });
  connect(csv_, &QPushButton::clicked, this, [save] {
    save(QStringLiteral("Сохранить значения"), QStringLiteral("CSV (*.csv)"), false);
  });
}

void LiveChart::Refresh() {
  // A paused plot needs no repaint for new answers; SetPaused repaints when the pause ends.
  if (!plot_->Paused()) plot_->update();
}

bool LiveChart::SavePng(const QString& path, QString* why) {
  // The image starts uninitialised; PaintLiveChart fills the whole area white before drawing.
  QImage image(plot_->size(), QImage::Format_RGB32);
  {
    // The inner scope ends the painter before the image is saved.
    QPainter p(&image);
    const uint32_t end = plot_->End();
    PaintLiveChart(p, image.rect(), history_, end - plot_->SpanMs(), end, plot_->MotionName());
  }
  // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed save
  // leaves an existing file as it was.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
    if (why) *why = file.errorString();
    return false;
  }
  return true;
}

bool LiveChart::SaveCsv(const QString& path, QString* why) {
  const std::string csv = history_.Csv();
  // A short write counts as failure too: returning without commit discards the partial file. The
  // file is opened without text mode, so the bytes go out exactly as Csv() built them.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
      !file.commit()) {
    if (why) *why = file.errorString();
    return false;
  }
  return true;
}

}  // namespace vx::app
