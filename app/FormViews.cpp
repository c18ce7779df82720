#include "FormViews.h"

#include <cstdarg>
#include <utility>

#include "jobs/Engine.h"

namespace vx::app {

ControlGroups::ControlGroups(FirmwareGates gates, jobs::Engine& engine)
    : gates_(std::move(gates)), engine_(engine) {}

bool ControlGroups::TagAllows(const QWidget* control) const {
  return gates_.Allows(control, engine_.Features());
}

void ControlGroups::Disable(QWidget* container) const {
  vx::DisableCntrl(container);
}

void ControlGroups::Enable(QWidget* container) const {
  vx::EnableCntrl(container, gates_, engine_.Features(),
                  engine_.SelectedAdapter() != nullptr);
  ApplyCommands(container);
}

void ControlGroups::EnableIgnoringTag(QWidget* container) const {
  vx::EnableCntrlIgnoreTag(container, gates_, engine_.Features(),
                           engine_.SelectedAdapter() != nullptr);
  ApplyCommands(container);
}

bool ControlGroups::CanRun(const QWidget* control) const {
  const auto found = commands_.constFind(const_cast<QWidget*>(control));
  return found == commands_.constEnd() || engine_.CanRun(found.value());
}

void ControlGroups::ApplyCommands(const QWidget* container) const {
  for (auto it = commands_.constBegin(); it != commands_.constEnd(); ++it) {
    QWidget* control = it.key();
    const bool inside = !container || control == container || container->isAncestorOf(control);
    if (inside && !engine_.CanRun(it.value())) control->setEnabled(false);
  }
}

void ViewContext::Log(int level, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  log.LogMessageV(level, engine.TagNumber(), fmt, args);
  va_end(args);
}

}  // namespace vx::app
