// The window is a set of views over the engine, one per page or area of the window design, and
// what they share. Each view holds the widgets it draws and nothing else of the design: what
// another area shows it asks of that area's view by name (FormViews). No view keeps what the
// engine holds; each draws it from the engine when it changes.
#pragma once

#include <QWidget>

#include "Clock.h"
#include "Controls.h"
#include "EventLog.h"
#include "Platform.h"
#include "jobs/EngineState.h"

namespace vx::jobs {
class Engine;
}

namespace vx::app {

class PageTabs;
class LinkView;
class SettingsView;
class PresetsView;
class LiveValuesView;
class FirmwareView;
class CheckView;

// Who pressed a button: the user, or the program pressing it as the user would.
enum class By { User, Program };

// The window's views, set once the window has made them all.
struct FormViews {
  PageTabs* pages = nullptr;
  LinkView* link = nullptr;
  SettingsView* settings = nullptr;
  PresetsView* presets = nullptr;
  LiveValuesView* live = nullptr;
  FirmwareView* firmware = nullptr;
  CheckView* check = nullptr;
};

// The control groups' walks (Controls.h) with what the connected tag's firmware offers and
// whether an adapter is selected. The buttons of the user's intents are not theirs: each view
// draws them from the engine's state (a walk that switched one on is followed by its view's
// drawing).
class ControlGroups {
 public:
  ControlGroups(FirmwareGates gates, jobs::Engine& engine);

  // True when the control needs nothing of the tag's firmware, the firmware is not known yet, or
  // it offers what the control shows.
  bool TagAllows(const QWidget* control) const;
  // The same for a tag that offers `tag`; whether the control needs anything of it at all.
  bool Allows(const QWidget* control, const TagFeatures& tag) const {
    return gates_.Allows(control, tag);
  }
  bool Gated(const QWidget* control) const { return gates_.Gated(control); }
  void Disable(QWidget* container) const;
  void Enable(QWidget* container) const;

 private:
  FirmwareGates gates_;
  jobs::Engine& engine_;
};

// What every view works with.
struct ViewContext {
  jobs::Engine& engine;
  EventLog& log;
  Dialogs& dialogs;
  Clock& clock;
  QWidget& window;  // the parent of dialogs, pop-ups and shortcuts
  ControlGroups groups;
  FormViews views;

  // A line of the event log with the connected tag's number (printf-style, UTF-8).
  void Log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
};

}  // namespace vx::app
