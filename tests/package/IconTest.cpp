// The program's icon (resources/vxorial.svg): the window's icon from the resources, and the
// installed one in /usr/share/icons/hicolor/scalable/apps.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include "FormWidgets.h"

namespace {

TEST(ProgramIcon, IsASquareVectorPictureThatDrawsAtMenuAndPanelSizes) {
  vx::InitResources();  // as main() does
  QSvgRenderer svg(QStringLiteral(":/vxorial.svg"));
  ASSERT_TRUE(svg.isValid());
  EXPECT_EQ(svg.viewBoxF().width(), svg.viewBoxF().height());
  for (int size : {16, 48, 256}) {
    SCOPED_TRACE(size);
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    svg.render(&painter);
    painter.end();
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "rounded corners let the desktop show through";
    EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << "drawn in the middle";
  }
}

}  // namespace
