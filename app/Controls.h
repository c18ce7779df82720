// Switching groups of controls on and off. Some controls need a feature of the tag's firmware
// (the window's table of them: app/FirmwareGates.cpp); the rest work with every firmware.
// The walks look at the direct children of a container, in child order, and choose by the
// exact class of each child: QPushButton, QComboBox, QLineEdit, QLabel, QGroupBox and TPanel.
#pragma once

#include <QHash>
#include <QList>

#include "tag/TagFeatures.h"

class QWidget;

namespace vx {

// What a control needs of the tag: one of TagFeatures' members.
using TagFeature = bool TagFeatures::*;

// The controls that need a feature of the tag's firmware, each with the feature it shows.
class FirmwareGates {
 public:
  void Add(const QWidget* control, TagFeature feature) { needs_.insert(control, feature); }
  bool Gated(const QWidget* control) const { return needs_.contains(control); }
  // The feature the control needs; nullptr when it works with every firmware.
  TagFeature NeedOf(const QWidget* control) const { return needs_.value(control, nullptr); }
  // True when the control needs nothing, the tag's firmware is not known, or it offers what the
  // control needs.
  bool Allows(const QWidget* control, const TagFeatures& tag) const;

 private:
  QHash<const QWidget*, TagFeature> needs_;
};

// The control's own Enabled setting. Qt also greys out the children of a disabled container;
// that does not count here, as it does not for the walks.
bool OwnEnabled(const QWidget* control);

// The controls a walk looks at: the pages of a QTabWidget, otherwise the direct child widgets.
QList<QWidget*> ChildControls(QWidget* container);

void DisableCntrl(QWidget* container);
// Enables buttons, edits, combo boxes, labels and group boxes, walks group boxes and panels,
// then, while an adapter is selected, lets the firmware rule decide for every gated child.
void EnableCntrl(QWidget* container, const FirmwareGates& gates, const TagFeatures& tag,
                 bool adapterSelected);
// As EnableCntrl, but every direct child ends up enabled whatever its class and gate.
void EnableCntrlIgnoreTag(QWidget* container, const FirmwareGates& gates, const TagFeatures& tag,
                          bool adapterSelected);

}  // namespace vx
