// The tilt sensor's live values as a chart: the angle over the last minutes against the two
// thresholds of each output, the outputs' states and the motion as bands beneath, the moments
// the zero angle was set. It draws the engine's history (jobs::LiveValuesJob::History) and
// keeps none of its own but the span shown and whether it is paused.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

#include "tag/LiveHistory.h"

class QPainter;
class QPushButton;
class QComboBox;

namespace vx::app {

// The colours a chart paints with, so that a test can find what it drew.
struct LiveChartColors {
  static QColor Angle();
  static QColor Output1();
  static QColor Output2();
  static QColor Motion();
  static QColor Off();
  static QColor Zero();
};

// Paints the history from `from` to `to` (clock ticks) into `area`: the plot on top, three
// bands (output 1, output 2, motion) at the bottom.
void PaintLiveChart(QPainter& painter, const QRect& area, const tag::LiveHistory& history,
                    uint32_t from, uint32_t to);
// The same, with the motion band named as the window names it ("Сработка" for the position
// sensor).
void PaintLiveChart(QPainter& painter, const QRect& area, const tag::LiveHistory& history,
                    uint32_t from, uint32_t to, const QString& motionName);

// Where in `area` PaintLiveChart draws the band of output 1, output 2 and the motion (0, 1, 2).
QRect LiveChartBand(const QRect& area, int band);

// Where the chart's window (its frame, `frame` big) goes: on the screen of the main window
// (`screen`, its available area) and wholly inside it; beside the main window (`mainFrame`) on
// the right where there is room, else on its left, else as far right as the screen allows, level
// with the main window's top where it fits. A screen smaller than `frame` gets a smaller window.
QRect PlaceChartWindow(const QRect& screen, const QRect& mainFrame, QSize frame);

class LiveChartPlot : public QWidget {
 public:
  // `now`: the clock's tick when drawn.
  LiveChartPlot(const tag::LiveHistory& history, std::function<uint32_t()> now,
                QWidget* parent = nullptr);
  void SetSpanMs(uint32_t ms);
  uint32_t SpanMs() const { return spanMs_; }
  // Paused, the chart keeps showing the moment it was paused at while answers still come.
  void SetPaused(bool paused);
  bool Paused() const { return paused_; }
  // The span shown ends here.
  uint32_t End() const;
  // What the motion band is called: the window's caption for it.
  void SetMotionName(const QString& name);
  const QString& MotionName() const { return motionName_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const tag::LiveHistory& history_;
  std::function<uint32_t()> now_;
  uint32_t spanMs_ = 2 * 60 * 1000;
  bool paused_ = false;
  uint32_t pausedAt_ = 0;
  QString motionName_;
};

// The chart with its controls: the span, pause, and saving as PNG and CSV.
class LiveChart : public QWidget {
 public:
  // `saveAs(title, filter)`: the file the user picks to save into, empty for none.
  LiveChart(const tag::LiveHistory& history, std::function<uint32_t()> now,
            std::function<QString(const QString&, const QString&)> saveAs,
            QWidget* parent = nullptr);
  LiveChartPlot& Plot() { return *plot_; }
  // Where a file that could not be written is told (the event log).
  void SetReport(std::function<void(const QString&)> report) { report_ = std::move(report); }
  // A new answer: drawn unless paused.
  void Refresh();
  // Saves what is shown as a picture / the whole history as CSV; false (and why) when it could
  // not be written.
  bool SavePng(const QString& path, QString* why);
  bool SaveCsv(const QString& path, QString* why);

  QPushButton* PauseButton() const { return pause_; }
  QPushButton* PngButton() const { return png_; }
  QPushButton* CsvButton() const { return csv_; }
  QComboBox* SpanList() const { return span_; }

 private:
  const tag::LiveHistory& history_;
  std::function<QString(const QString&, const QString&)> saveAs_;
  std::function<void(const QString&)> report_;
  LiveChartPlot* plot_;
  QPushButton* pause_;
  QPushButton* png_;
  QPushButton* csv_;
  QComboBox* span_;
};

}  // namespace vx::app
