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
  vx::EnableCntrl(container, gates_, engine_.Features(), engine_.SelectedAdapter() != nullptr);
}

void ViewContext::Log(int level, const char* fmt, ...) const {
  va_list args;
  va_start(args, fmt);
  log.LogMessageV(level, engine.TagNumber(), fmt, args);
  va_end(args);
}

}  // namespace vx::app
