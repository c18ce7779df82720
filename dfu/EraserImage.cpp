#include "dfu/EraserImage.h"

#include <QFile>

// Q_INIT_RESOURCE must not stand inside a namespace. It keeps the resource linked in from the
// static library.
static void InitEraserResource() {
  Q_INIT_RESOURCE(eraser);
}

namespace vx::dfu {

std::optional<std::vector<uint8_t>> LoadEraserImage() {
  InitEraserResource();
  QFile file(QString::fromLatin1(kEraserResource));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray bytes = file.readAll();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool EraserIsStandIn() {
  return VX_ERASER_STAND_IN != 0;
}

}  // namespace vx::dfu
