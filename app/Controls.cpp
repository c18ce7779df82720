#include "Controls.h"

#include <QTabWidget>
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

void EnableChildByClass(QWidget* c, const FirmwareGates& gates, const TagFeatures& tag,
                        bool adapterSelected) {
  if (IsSwitchable(c) || IsClass(c, "QGroupBox")) c->setEnabled(true);
  if (IsClass(c, "QGroupBox") || IsClass(c, "TPanel")) EnableCntrl(c, gates, tag, adapterSelected);
}

}  // namespace

bool FirmwareGates::Allows(const QWidget* control, const TagFeatures& tag) const {
  const TagFeature need = NeedOf(control);
  return need == nullptr || !tag.known || tag.*need;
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

void EnableCntrl(QWidget* container, const FirmwareGates& gates, const TagFeatures& tag,
                 bool adapterSelected) {
  for (QWidget* c : ChildControls(container)) {
    EnableChildByClass(c, gates, tag, adapterSelected);
    if (gates.Gated(c) && adapterSelected) c->setEnabled(gates.Allows(c, tag));
  }
}

void EnableCntrlIgnoreTag(QWidget* container, const FirmwareGates& gates, const TagFeatures& tag,
                          bool adapterSelected) {
  for (QWidget* c : ChildControls(container)) {
    EnableChildByClass(c, gates, tag, adapterSelected);
    c->setEnabled(true);
  }
}

}  // namespace vx
