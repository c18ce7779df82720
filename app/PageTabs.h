// The page tabs: which pages the run mode shows, the firmware page by the adapter's module and
// the tag's firmware, the pages' enabled state (drawn from the engine's), and the two-word
// captions folded while the
// tab bar would not fit otherwise.
#pragma once

#include <QObject>
#include <array>

#include "FormViews.h"

class QTabWidget;

namespace Ui {
class MainForm;
}

namespace vx::app {

class PageTabs : public QObject {
 public:
  PageTabs(ViewContext& context, const Ui::MainForm& ui);

  // The settings pages in configuration, "Запуск" alone in the production check; the firmware
  // page only where the run mode offers it (firmwareOffered: -startprog).
  void ShowRunModePages(bool check, bool firmwareOffered);
  // Each page enabled as the engine's state says the tag's firmware allows; the firmware page,
  // where the run mode offers it, hidden for an adapter module too old to carry an update (while
  // that adapter is in use) and for a connected tag whose firmware cannot be updated over the
  // air (unknown counts as able).
  void Draw(const jobs::EngineState& state);
  // Folds two-word page captions onto two lines while the tab bar would not fit otherwise.
  void Fit();

 private:
  void ShowPage(QWidget* page, bool shown);
  // A new width may fold or unfold captions.
  bool eventFilter(QObject* watched, QEvent* event) override;

  ViewContext& context_;
  QTabWidget* const tabs_;
  const std::array<QWidget*, 4> settingsPages_;
  QWidget* const checkPage_;
  QWidget* const firmwarePage_;
  bool firmwareOffered_ = false;
};

}  // namespace vx::app
