/*
 * Sizes and paints the design's custom controls with QPainter. Their setters share one pattern: an
 * unchanged value returns early, a new one is stored and a repaint is requested, so callers may
 * set the same value repeatedly at little cost. The paint events then work from the stored values
 * and the current size alone. TPie and TShape both fit their circle through CentredSquare, and
 * InitResources registers the design's pictures.
 */
#include "FormWidgets.h"

#include <QPaintEvent>
#include <QPainter>
#include <QtGlobal>
#include <algorithm>

// Q_INIT_RESOURCE must not stand inside a namespace.
static void InitDesignResources() {
  Q_INIT_RESOURCE(resources);
}

namespace vx {
void InitResources() {
  InitDesignResources();
}
}  // namespace vx

namespace {
constexpr int kCaptionPadding = 4;  // room between a panel's frame and its caption

// The largest centred square inside a rectangle, less one pixel so the pen stays inside.
QRectF CentredSquare(const QRect& rect) {
  // A 17 by 17 widget gets a circle 15 across; below 2 pixels the side stops at 0 instead of going
  // negative.
  const int side = std::max(0, std::min(rect.width(), rect.height()) - 2);
  QRectF square(0, 0, side, side);
  square.moveCenter(QRectF(rect).center());
  return square;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// TPanel

TPanel::TPanel(QWidget* parent) : QFrame(parent) {
  setFrameStyle(QFrame::NoFrame);
}

void TPanel::setCaption(const QString& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  // The size hints depend on the caption, so the layout has to be told as well; a repaint alone
  // would keep the old size.
  updateGeometry();
  update();
}

void TPanel::setAlignment(Qt::Alignment alignment) {
  if (alignment == alignment_) return;
  alignment_ = alignment;
  update();
}

QSize TPanel::sizeHint() const {
  QSize hint = QFrame::sizeHint();  // from the layout when the panel holds one
  if (!hint.isValid()) hint = QSize(0, 0);
  const QFontMetrics metrics = fontMetrics();
  const int frame = 2 * frameWidth();
  // The text height is counted even for an empty caption, so clearing a caption changes the
  // preferred width but not the preferred height.
  const QSize text(metrics.horizontalAdvance(caption_) + 2 * kCaptionPadding + frame,
                   metrics.height() + kCaptionPadding + frame);
  return hint.expandedTo(text);
}

QSize TPanel::minimumSizeHint() const {
  QSize hint = QFrame::minimumSizeHint();
  if (!hint.isValid()) hint = QSize(0, 0);
  if (caption_.isEmpty()) return hint;
  // A caption may be elided in width, never cut in height.
  const int frame = 2 * frameWidth();
  return hint.expandedTo(QSize(2 * kCaptionPadding + frame, fontMetrics().height() + frame));
}

void TPanel::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (caption_.isEmpty()) return;
  QPainter painter(this);
  const QRect area = contentsRect().adjusted(kCaptionPadding, 0, -kCaptionPadding, 0);
  // Shortened afresh at each paint while caption_ keeps the full text, so a panel that gets wider
  // shows more of it again.
  const QString text = fontMetrics().elidedText(caption_, Qt::ElideRight, area.width());
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(area, static_cast<int>(alignment_) | Qt::TextSingleLine, text);
}

// ---------------------------------------------------------------------------------------------
// TPie

TPie::TPie(QWidget* parent) : QWidget(parent) {
  // With a fixed policy a layout keeps the widget at its sizeHint, so the disc does not grow with
  // the window.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TPie::setStartAngle(int degrees) {
  setAngles(degrees, endAngle_);
}

void TPie::setEndAngle(int degrees) {
  setAngles(startAngle_, degrees);
}

// Both angle setters end here. The angles are stored as given, not reduced to one turn, because
// spanAngle must tell 0..360 (a full disc) from 0..0 (nothing).
void TPie::setAngles(int startDegrees, int endDegrees) {
  if (startDegrees == startAngle_ && endDegrees == endAngle_) return;
  startAngle_ = startDegrees;
  endAngle_ = endDegrees;
  update();
}

void TPie::setBrushColor(const QColor& color) {
  if (color == brushColor_) return;
  brushColor_ = color;
  update();
}

int TPie::spanAngle() const {
  const int span = endAngle_ - startAngle_;
  if (span == 0) return 0;
  // The remainder keeps the sign of the span in C++, hence the added turn: 350..10 gives -340,
  // then 20. Equal angles have to be handled before this, or they would come out as a whole disc.
  const int wrapped = ((span % 360) + 360) % 360;
  return wrapped == 0 ? 360 : wrapped;  // 0..360 and 90..450 are whole discs
}

QSize TPie::sizeHint() const {
  return {64, 64};
}

void TPie::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF disc = CentredSquare(rect());
  // The outline of the whole disc, so a part-filled indicator still reads as a dial.
  painter.setPen(QPen(palette().color(QPalette::Mid), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(disc);
  const int span = spanAngle();
  if (span == 0) return;
  painter.setPen(QPen(QColor(64, 64, 64), 1));
  painter.setBrush(brushColor_);
  // A full turn is drawn as an ellipse because drawPie would add a radius line from the centre.
  // drawPie counts in sixteenths of a degree: 180..360 becomes start 2880, span 2880.
  if (span == 360)
    painter.drawEllipse(disc);
  else
    painter.drawPie(disc, startAngle_ * 16, span * 16);
}

// ---------------------------------------------------------------------------------------------
// TShape

TShape::TShape(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TShape::setBrushColor(const QColor& color) {
  if (color == brushColor_) return;
  brushColor_ = color;
  update();
}

QSize TShape::sizeHint() const {
  return {17, 17};
}

void TShape::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(64, 64, 64), 1));
  painter.setBrush(brushColor_);
  painter.drawEllipse(CentredSquare(rect()));
}
