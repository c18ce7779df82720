// The small custom controls of the window design: a captioned panel, the pie indicator of the
// production check and the round motion lamp. The class names are kept free of a namespace on
// purpose: the group-enabling code walks a container's children and compares class names.
#pragma once

#include <QColor>
#include <QFrame>
#include <QString>
#include <QWidget>

namespace vx {
// Makes sure the pictures of the window design are linked into the program; the resource file
// lives in a static library, so a program that never names it would lose it at link time.
void InitResources();
}  // namespace vx

// A panel: a frame that paints its own caption. The caption is painted, not held by a child
// label, so that walking the panel's children finds only real controls. Value panels of the
// design are sunken boxes (frameShape Panel, frameShadow Sunken); layout panels are flat.
class TPanel : public QFrame {
  Q_OBJECT
  Q_PROPERTY(QString caption READ caption WRITE setCaption)
  Q_PROPERTY(Qt::Alignment alignment READ alignment WRITE setAlignment)

 public:
  explicit TPanel(QWidget* parent = nullptr);

  QString caption() const { return caption_; }
  void setCaption(const QString& caption);
  // Qt::AlignCenter unless set otherwise.
  Qt::Alignment alignment() const { return alignment_; }
  void setAlignment(Qt::Alignment alignment);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
  Qt::Alignment alignment_ = Qt::AlignCenter;
};

// A disc indicator that fills the sector from startAngle to endAngle (degrees, 0 at three
// o'clock, counter-clockwise) with brushColor. 0..360 is a full disc, 180..360 the lower half.
// An end below the start wraps round; equal angles show no sector.
class TPie : public QWidget {
  Q_OBJECT
  Q_PROPERTY(int startAngle READ startAngle WRITE setStartAngle)
  Q_PROPERTY(int endAngle READ endAngle WRITE setEndAngle)
  Q_PROPERTY(QColor brushColor READ brushColor WRITE setBrushColor)

 public:
  explicit TPie(QWidget* parent = nullptr);

  int startAngle() const { return startAngle_; }
  int endAngle() const { return endAngle_; }
  QColor brushColor() const { return brushColor_; }
  void setStartAngle(int degrees);
  void setEndAngle(int degrees);
  void setAngles(int startDegrees, int endDegrees);
  void setBrushColor(const QColor& color);

  // Length of the filled sector in degrees, 0..360.
  int spanAngle() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int startAngle_ = 0;
  int endAngle_ = 360;
  QColor brushColor_ = Qt::white;
};

// A filled circle with a thin dark border: the motion lamp of the live values.
class TShape : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QColor brushColor READ brushColor WRITE setBrushColor)

 public:
  explicit TShape(QWidget* parent = nullptr);

  QColor brushColor() const { return brushColor_; }
  void setBrushColor(const QColor& color);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor brushColor_ = Qt::white;
};
