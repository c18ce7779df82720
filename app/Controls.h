// Switching groups of controls on and off. A control's "Tag" property holds the lowest tag
// firmware number (major * 100 + minor) it needs; 0 means it works with every firmware.
// The walks look at the direct children of a container, in child order, and choose by the
// exact class of each child: QPushButton, QComboBox, QLineEdit, QLabel, QGroupBox and TPanel.
#pragma once

#include <QList>
#include <cstdint>

class QWidget;

namespace vx {

int TagOf(const QWidget* control);

// The control's own Enabled setting. Qt also greys out the children of a disabled container;
// that does not count here, as it does not for the walks.
bool OwnEnabled(const QWidget* control);

// The controls a walk looks at: the pages of a QTabWidget, otherwise the direct child widgets.
QList<QWidget*> ChildControls(QWidget* container);

// True when the control's Tag is 0, the firmware number is 0 (unknown) or at least the Tag.
bool TagAllows(const QWidget* control, uint16_t tagFirmwareNumber);

void DisableCntrl(QWidget* container);
// Enables buttons, edits, combo boxes, labels and group boxes, walks group boxes and panels,
// then, while an adapter is selected, lets the firmware rule decide for every tagged child.
void EnableCntrl(QWidget* container, uint16_t tagFirmwareNumber, bool adapterSelected);
// As EnableCntrl, but every direct child ends up enabled whatever its class and Tag.
void EnableCntrlIgnoreTag(QWidget* container, uint16_t tagFirmwareNumber, bool adapterSelected);

}  // namespace vx
