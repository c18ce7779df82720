// The live chart against a virtual tag whose angle swings across an output's thresholds: where
// the tag's output changes, the drawn band changes; pause holds the picture; PNG and CSV save.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPushButton>

#include "EngineFixture.h"
#include "LiveChart.h"
#include "sim/DadiTag.h"
#include "tag/SettingsRules.h"

namespace {

using vx::app::LiveChartColors;
using vx::tag::LiveSample;

struct Driver : vxtest::WindowlessDriver {
  void TagConnected() override { connected = true; }
  bool connected = false;
};

class LiveChartTest : public vxtest::EngineFixture {
 protected:
  void SetUp() override {
    auto adapter = AddRadioAdapter();
    vxsim::DadiTagConfig config;
    config.number = 42;
    config.firmware = "ZARO-2.09";
    config.live.motion = true;
    config.live.angleMin = -30;
    config.live.angleMax = 30;
    config.live.angleRate = 15;
    adapter->AddTag(std::make_shared<vxsim::DadiTag>(config));
    MakeEngine(driver);
    ASSERT_NE(OpenAndConnect("DADI42"), nullptr);
    Run(3000);
    ASSERT_TRUE(driver.connected);
    // Output 1 triggers outside -10..20 degrees; output 2 is not used.
    vx::tag::SettingsForm form;
    form.period = "600";
    form.duration = "1";
    form.tiltMode = 3;
    form.out1Mode = 1;
    form.out1Upper = "20";
    form.out1Lower = "-10";
    form.out2Mode = 0;
    // Tilt mode 3 costs battery life: the write waits for the user's yes.
    ASSERT_EQ(engine->WriteSettings(form), vx::jobs::WriteOutcome::NeedsConfirmation);
    ASSERT_EQ(engine->ConfirmWrite(), vx::jobs::WriteOutcome::Sent);
    Run(1000);
    ASSERT_TRUE(engine->Live().History().Band1().has_value());
    ASSERT_TRUE(engine->StartLiveValues());
    Run(12000);
    engine->StopLiveValues();
    Run(3000);
  }

  // The history painted over its whole run into a picture of `width` pixels.
  QImage Paint(int width, uint32_t& from, uint32_t& to) const {
    const auto& samples = engine->Live().History().Samples();
    from = samples.front().ms;
    to = samples.back().ms;
    QImage image(width, 240, QImage::Format_RGB32);
    QPainter p(&image);
    vx::app::PaintLiveChart(p, image.rect(), engine->Live().History(), from, to);
    return image;
  }

  Driver driver;
};

TEST_F(LiveChartTest, TheOutputsBandChangesWhereTheTagsOutputDoes) {
  const auto& samples = engine->Live().History().Samples();
  ASSERT_GT(samples.size(), 100u);
  uint32_t from = 0, to = 0;
  const int width = 1200;
  const QImage image = Paint(width, from, to);
  const QRect area = image.rect();
  const QRect band = vx::app::LiveChartBand(area, 0);
  auto xOf = [&](uint32_t t) {
    return band.left() + static_cast<int>(double(t - from) / (to - from) * band.width());
  };
  auto colorAt = [&](int x) { return QColor(image.pixel(x, band.center().y())); };
  int changes = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].out1 == samples[i - 1].out1) continue;
    ++changes;
    // The tag's output follows its angle against the thresholds.
    EXPECT_TRUE(samples[i].out1 ? samples[i].angle > 20 || samples[i].angle < -10
                                : samples[i].angle <= 20 && samples[i].angle >= -10)
        << "angle " << samples[i].angle;
    // A few pixels either side of the change, the band is in the state before and after.
    const int x = xOf(samples[i].ms);
    const QColor on = LiveChartColors::Output1(), off = LiveChartColors::Off();
    EXPECT_EQ(colorAt(x - 3), samples[i - 1].out1 ? on : off) << "before the change at " << x;
    EXPECT_EQ(colorAt(x + 3), samples[i].out1 ? on : off) << "after the change at " << x;
  }
  EXPECT_GE(changes, 2) << "the swing crosses the band of output 1";
  // Output 2 is not used: its band stays off, and it draws no thresholds.
  const QRect band2 = vx::app::LiveChartBand(area, 1);
  for (int x = band2.left() + 2; x < band2.right() - 2; x += 7)
    ASSERT_EQ(QColor(image.pixel(x, band2.center().y())), LiveChartColors::Off()) << x;
  // Above the bands: output 1's two thresholds, dashed lines across the plot in its colour
  // (the angle's trace crosses them here and there), and nothing at all in output 2's.
  std::vector<int> output1Rows;
  int output2Pixels = 0;
  for (int y = 0; y < band.top(); ++y) {
    int output1 = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QColor c(image.pixel(x, y));
      output1 += c == LiveChartColors::Output1();
      output2Pixels += c == LiveChartColors::Output2();
    }
    if (output1 > band.width() / 4) output1Rows.push_back(y);
  }
  EXPECT_EQ(output2Pixels, 0);
  EXPECT_EQ(output1Rows.size(), 2u) << "the upper and the lower threshold of output 1";
}

TEST_F(LiveChartTest, PauseHoldsThePictureAndBothFilesAreWritten) {
  uint32_t now = engine->Live().History().Samples().back().ms;
  std::vector<QString> asked;
  QString target;
  vx::app::LiveChart chart(
      engine->Live().History(), [&] { return now; },
      [&](const QString& title, const QString&) {
        asked.push_back(title);
        return target;
      });
  chart.resize(700, 300);
  chart.PauseButton()->click();
  EXPECT_TRUE(chart.Plot().Paused());
  EXPECT_EQ(chart.PauseButton()->text(), "Продолжить");
  const uint32_t held = chart.Plot().End();
  now += 5000;
  EXPECT_EQ(chart.Plot().End(), held) << "paused, the chart stays where it was";
  chart.PauseButton()->click();
  EXPECT_EQ(chart.Plot().End(), now);

  target = folder.filePath("chart.png");
  chart.PngButton()->click();
  QImage saved(target);
  EXPECT_FALSE(saved.isNull());
  EXPECT_EQ(saved.size(), chart.Plot().size());
  target = folder.filePath("chart.csv");
  chart.CsvButton()->click();
  QFile csv(target);
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QByteArray text = csv.readAll();
  // The tag and the start first, then the header line, a line a sample, the band of output 1.
  EXPECT_TRUE(text.startsWith("# tag DADI42\n# started ")) << text.left(80).toStdString();
  EXPECT_TRUE(text.contains("\nseconds,angle,out1,out2,motion,temperature\n"));
  EXPECT_TRUE(text.contains("# out1 triggers below -10 or above 20"));
  EXPECT_EQ(text.count('\n'),
            static_cast<qsizetype>(engine->Live().History().Samples().size() + 4));
  EXPECT_EQ(asked.size(), 2u);

  QString told;
  chart.SetReport([&](const QString& why) { told = why; });
  target = folder.filePath("no/such/folder/x.csv");
  chart.CsvButton()->click();
  EXPECT_TRUE(told.startsWith("Не удалось сохранить")) << told.toStdString();
}

// Two runs of the display, 15 s apart, or one run whose tag fell silent as long: nothing is
// drawn between them, neither a line of the angle nor a state of the bands.
TEST(LiveChartGaps, NothingIsDrawnWhereNoValuesCame) {
  struct Case {
    const char* what;
    bool restarted;
  };
  for (const Case c :
       {Case{"stopped and started again", true}, Case{"the tag fell silent", false}}) {
    SCOPED_TRACE(c.what);
    vx::tag::LiveHistory history;
    vx::tag::LiveValues v;
    v.out1 = 1;
    for (uint32_t t = 0; t <= 5000; t += 50) {
      v.angle = 30;
      history.Add(t, v);
    }
    if (c.restarted) history.NewRun();
    for (uint32_t t = 20000; t <= 25000; t += 50) {
      v.angle = -30;
      history.Add(t, v);
    }
    QImage image(640, 240, QImage::Format_RGB32);
    {
      QPainter p(&image);
      vx::app::PaintLiveChart(p, image.rect(), history, 0, 25000);
    }
    const QRect band = vx::app::LiveChartBand(image.rect(), 0);
    const auto xOf = [&](uint32_t t) {
      return band.left() + static_cast<int>(double(t) / 25000 * band.width());
    };
    int angle = 0, bandOn = 0;
    for (int x = xOf(6000); x <= xOf(19000); ++x) {
      for (int y = 0; y < band.top() - 20; ++y)
        angle += QColor(image.pixel(x, y)) == LiveChartColors::Angle();
      bandOn += QColor(image.pixel(x, band.center().y())) != QColor(Qt::white);
    }
    EXPECT_EQ(angle, 0) << "the angle is not drawn across the gap";
    EXPECT_EQ(bandOn, 0) << "the output's band is empty in the gap";
    // Either side of the gap both are drawn.
    EXPECT_EQ(QColor(image.pixel(xOf(2500), band.center().y())), LiveChartColors::Output1());
    EXPECT_EQ(QColor(image.pixel(xOf(22500), band.center().y())), LiveChartColors::Output1());
  }
}

// The chart's window on the main window's screen, wholly inside it: beside the main window
// where there is room, else on its other side, else against the screen's right edge.
TEST(LiveChartPlace, TheWindowStaysOnTheScreenOfTheMainWindow) {
  struct Case {
    const char* what;
    QRect screen, main;
    QSize frame;
    QRect placed;
  };
  const QSize frame(728, 390);
  const Case cases[] = {
      {"room on the right", {0, 0, 1920, 1040}, {120, 80, 600, 680}, frame, {728, 80, 728, 390}},
      {"a 1280-pixel screen", {0, 0, 1280, 984}, {120, 80, 600, 680}, frame, {552, 80, 728, 390}},
      {"room on the left", {0, 0, 1920, 1040}, {1300, 80, 600, 680}, frame, {564, 80, 728, 390}},
      {"the second screen",
       {1920, 0, 1280, 1024},
       {2000, 100, 600, 680},
       frame,
       {2472, 100, 728, 390}},
      {"the main window low on its screen",
       {0, 0, 1280, 984},
       {100, 800, 600, 680},
       frame,
       {552, 594, 728, 390}},
      {"a screen smaller than the window",
       {0, 0, 640, 350},
       {10, 10, 600, 300},
       frame,
       {0, 0, 640, 350}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const QRect placed = vx::app::PlaceChartWindow(c.screen, c.main, c.frame);
    EXPECT_EQ(placed, c.placed);
    EXPECT_TRUE(c.screen.contains(placed));
  }
}

}  // namespace
