#include "LiveValuesView.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

#include "FormWidgets.h"
#include "LiveChart.h"
#include "Text.h"
#include "jobs/Engine.h"
#include "jobs/LiveValuesJob.h"
#include "tag/SettingsRules.h"
#include "tag/TagSettings.h"
#include "ui_MainForm.h"

namespace vx::app {

namespace {

const QString kLiveStopped = QStringLiteral("Получать параметры");
const QString kLiveRunning = QStringLiteral("Не получать параметры");

void SetBold(QPushButton* button, bool bold) {
  QFont font = button->font();
  font.setBold(bold);
  button->setFont(font);
}

}  // namespace

LiveValuesView::LiveValuesView(ViewContext& context, const Ui::MainForm& ui)
    : context_(context),
      group_(ui.LiveValuesGroup),
      angle_(ui.AngleValue),
      temperature_(ui.TemperatureValue),
      out1_(ui.Out1Value),
      out2_(ui.Out2Value),
      motion_(ui.MotionShape),
      motionCaption_(ui.MotionCaption),
      run_(ui.LiveValuesBtn),
      zero_(ui.ZeroAngleBtn),
      presetZero_(ui.PresetZeroAngleBtn),
      chartButton_(ui.LiveChartBtn) {
  connect(run_, &QPushButton::clicked, this, [this] { PressLiveValues(); });
  connect(zero_, &QPushButton::clicked, this, [this] { PressZeroAngle(); });
  connect(presetZero_, &QPushButton::clicked, this, [this] { PressPresetZeroAngle(); });
  connect(chartButton_, &QPushButton::clicked, this, [this] { PressChart(); });
}

LiveValuesView::~LiveValuesView() = default;

void LiveValuesView::PressChart() {
  if (!chart_) {
    Clock& clock = context_.clock;
    Dialogs& dialogs = context_.dialogs;
    QWidget& window = context_.window;
    chart_ = std::make_unique<LiveChart>(
        context_.engine.LiveHistory(), [&clock] { return clock.TickCount(); },
        [&dialogs, &window](const QString& title, const QString& filter) {
          return dialogs.SaveFileName(&window, title, filter);
        },
        &window);
    // A window of its own beside the main one, which it closes with.
    chart_->setWindowFlag(Qt::Window);
    // Beside the main window where there is room, not over the values it charts, and always on
    // its screen and wholly inside it ("Сохранить CSV..." at its right end stays reachable). Its
    // frame is taken to be as thick as the main window's.
    const QSize decoration = window.frameGeometry().size() - window.geometry().size();
    const QRect screen = window.screen() ? window.screen()->availableGeometry()
                                         : QRect(QPoint(0, 0), QSize(1280, 720));
    const QRect place =
        PlaceChartWindow(screen, window.frameGeometry(), QSize(720, 360) + decoration);
    chart_->resize(place.size() - decoration);
    chart_->move(place.topLeft());
    chart_->SetReport(
        [this](const QString& line) { context_.Log(LogError, "%s", line.toUtf8().constData()); });
    // The chart calls the motion band what the window calls it.
    chart_->Plot().SetMotionName(TriggerName());
  }
  const std::string tag = context_.engine.TagName();
  chart_->setWindowTitle(tag.empty() ? QStringLiteral("График угла наклона")
                                     : QStringLiteral("График угла наклона: %1")
                                           .arg(FromCp1251(tag)));
  chart_->show();
  chart_->raise();
  chart_->activateWindow();
  chart_->Refresh();
}

void LiveValuesView::PressLiveValues() {
  jobs::Engine& engine = context_.engine;
  engine.NoteStateChange();
  if (!engine.LiveValuesRun()) {
    if (engine.Live().Stopping()) {
      // Pressed while the last stop waits for the answer on its way: it starts after that.
      engine.Live().AfterStop([this] { PressLiveValues(); });
      return;
    }
    engine.StartLiveValues();
    return;
  }
  motion_->setVisible(true);
  motion_->setBrushColor(Qt::white);
  engine.StopLiveValues();  // the state drawn next shows the display stopped
}

void LiveValuesView::Reset() {
  context_.engine.HaltLiveValues();  // the state drawn next shows the display stopped
}

void LiveValuesView::ShowStopped() {
  QPalette pal = group_->palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  group_->setPalette(pal);
  run_->setText(kLiveStopped);
  blinkBold_ = false;
  SetBold(run_, blinkBold_);
  for (QLineEdit* e : {angle_, temperature_, out1_, out2_}) e->clear();
}

void LiveValuesView::PressZeroAngle() {
  context_.engine.SetZeroAngle();  // stops the display first
}

void LiveValuesView::PressPresetZeroAngle() {
  // Where the button beside the values could be pressed now.
  if (groupOpen_ && context_.engine.State().allows.zeroAngle)
    PressZeroAngle();
  else
    context_.Log(LogError, "Подключите устройство и выберите конфигурацию");
}

void LiveValuesView::Show(const tag::LiveValues& live) {
  // The engine has asked for the next set; an answer that came after the display stopped is
  // not shown.
  if (!context_.engine.LiveAnswerShown()) return;
  angle_->setText(QString::number(tag::ShownAngle(live.angle)));
  if (live.temperature == tag::kNoTemperature)
    temperature_->clear();
  else
    temperature_->setText(QString::number(live.temperature));
  out1_->setText(QString::number(live.out1));
  out2_->setText(QString::number(live.out2));
  if (context_.engine.Features().motion) {
    motion_->setVisible(true);
    motion_->setBrushColor(live.motion ? Qt::green : Qt::white);
  } else {
    motion_->setVisible(false);
  }
  blinkBold_ = !blinkBold_;
  SetBold(run_, blinkBold_);
  if (chart_ && chart_->isVisible()) chart_->Refresh();
}

void LiveValuesView::EnableGroup(bool on) {
  groupOpen_ = on;
  if (on)
    context_.groups.Enable(group_);
  else
    context_.groups.Disable(group_);
  // The walk switched the group's buttons by their class: they are drawn again.
  DrawCommands();
}

void LiveValuesView::ShowTriggerCaption(bool positionSensor) {
  positionSensor_ = positionSensor;
  motionCaption_->setText(TriggerName());
  if (chart_) chart_->Plot().SetMotionName(TriggerName());
}

QString LiveValuesView::TriggerName() const {
  return positionSensor_ ? QStringLiteral("Сработка") : QStringLiteral("Движение");
}

void LiveValuesView::Draw(const jobs::EngineState& state) {
  allows_ = state.allows;
  // A display that does not run shows its button at rest and its fields blank, whoever stopped
  // it (the user, a settings read or write, the zero angle, the tag or session gone).
  if (state.jobs.liveValues)
    run_->setText(kLiveRunning);
  else
    ShowStopped();
  DrawCommands();
}

void LiveValuesView::DrawCommands() {
  run_->setEnabled(groupOpen_ && (allows_.startLiveValues || allows_.stopLiveValues));
  zero_->setEnabled(groupOpen_ && allows_.zeroAngle);
  chartButton_->setEnabled(groupOpen_ && allows_.liveChart);
  presetZero_->setEnabled(allows_.presetZeroAngle);
}

void LiveValuesView::HideCommands() {
  // The production check never offers them (the engine's state says so too).
  for (QPushButton* b : {zero_, run_, chartButton_}) b->setVisible(false);
}

}  // namespace vx::app
