#include "Controls.h"

#include <QTabWidget>
#include <QVariant>
#include <QWidget>
#include <cstring>

namespace vx {

namespace {

bool IsClass(const QWidget* w, const char* name) {
  return std::strcmp(w->metaObject()->className(), name) == 0;
}

bool IsSwitchable(const QWidget* w) {
  return IsClass(w, "QPushButton") || IsClass(w, "QComboBox") || IsClass(w, "QLineEdit") ||
         IsClass(w, "QLabel");
}

void EnableChildByClass(QWidget* c, uint16_t fw, bool adapterSelected) {
  if (IsSwitchable(c) || IsClass(c, "QGroupBox")) c->setEnabled(true);
  if (IsClass(c, "QGroupBox") || IsClass(c, "TPanel")) EnableCntrl(c, fw, adapterSelected);
}

}  // namespace

int TagOf(const QWidget* control) {
  return control ? control->property("Tag").toInt() : 0;
}

bool OwnEnabled(const QWidget* control) {
  return !control->testAttribute(Qt::WA_ForceDisabled);
}

QList<QWidget*> ChildControls(QWidget* container) {
  QList<QWidget*> out;
  if (auto* tabs = qobject_cast<QTabWidget*>(container)) {
    for (int i = 0; i < tabs->count(); ++i) out.append(tabs->widget(i));
    return out;
  }
  for (QObject* o : container->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) out.append(w);
  return out;
}

bool TagAllows(const QWidget* control, uint16_t tagFirmwareNumber) {
  const auto tag = static_cast<uint32_t>(TagOf(control));
  return tag == 0 || tagFirmwareNumber == 0 || tagFirmwareNumber >= tag;
}

void DisableCntrl(QWidget* container) {
  for (QWidget* c : ChildControls(container)) {
    if (IsClass(c, "QGroupBox")) {
      DisableCntrl(c);
      c->setEnabled(false);
    } else if (IsSwitchable(c)) {
      c->setEnabled(false);
    }
  }
}

void EnableCntrl(QWidget* container, uint16_t fw, bool adapterSelected) {
  for (QWidget* c : ChildControls(container)) {
    EnableChildByClass(c, fw, adapterSelected);
    if (TagOf(c) != 0 && adapterSelected) c->setEnabled(TagAllows(c, fw));
  }
}

void EnableCntrlIgnoreTag(QWidget* container, uint16_t fw, bool adapterSelected) {
  for (QWidget* c : ChildControls(container)) {
    EnableChildByClass(c, fw, adapterSelected);
    c->setEnabled(true);
  }
}

}  // namespace vx
