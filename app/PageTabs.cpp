#include "PageTabs.h"

#include <QEvent>
#include <QTabBar>
#include <QTabWidget>
#include <cstdlib>

#include "jobs/Engine.h"
#include "tag/TagFeatures.h"
#include "ui_MainForm.h"

namespace vx::app {

PageTabs::PageTabs(ViewContext& context, const Ui::MainForm& ui)
    : context_(context),
      tabs_(ui.PageTabs),
      settingsPages_{ui.SolutionsPage, ui.GeneralPage, ui.TiltPage, ui.PositionSensorPage},
      checkPage_(ui.CheckPage),
      firmwarePage_(ui.FirmwarePage) {
  tabs_->installEventFilter(this);
}

void PageTabs::ShowPage(QWidget* page, bool shown) {
  tabs_->setTabVisible(tabs_->indexOf(page), shown);
}

void PageTabs::ShowRunModePages(bool check, bool firmwareOffered) {
  if (check)
    for (QWidget* page : settingsPages_) ShowPage(page, false);
  else
    ShowPage(checkPage_, false);
  firmwareOffered_ = firmwareOffered;
  ShowPage(firmwarePage_, firmwareOffered_);
  Fit();
}

void PageTabs::Draw(const jobs::EngineState& state) {
  const uint16_t module = state.link.adapterModule;
  const bool oldAdapter = !state.link.adapterGone && module != 0 && module < 102;
  const TagFeatures& tag = state.tag.features;
  const bool oldTag = state.link.life == adapter::LinkState::Connected && tag.known &&
                      !tag.updateOverTheAir;
  const bool firmwareShown = firmwareOffered_ && !oldAdapter && !oldTag;
  if (tabs_->isTabVisible(tabs_->indexOf(firmwarePage_)) != firmwareShown) {
    ShowPage(firmwarePage_, firmwareShown);
    Fit();
  }
  // A page that needs a feature of the tag's firmware is enabled while the firmware offers it,
  // or is not known yet (a tag being connected, none at all); a disabled page still shows its
  // tab. The other pages are always usable.
  for (int i = 0; i < tabs_->count(); ++i) {
    QWidget* page = tabs_->widget(i);
    if (context_.groups.Gated(page))
      page->setEnabled(context_.groups.Allows(page, state.tag.features));
  }
}

void PageTabs::Fit() {
  QTabBar* bar = tabs_->tabBar();
  // Captions as designed, kept the first time round.
  for (int i = 0; i < bar->count(); ++i) {
    if (!bar->tabData(i).isValid()) bar->setTabData(i, bar->tabText(i));
    bar->setTabText(i, bar->tabData(i).toString());
  }
  // A caption of two words that does not fit goes on two lines, the widest first, until every
  // visible page's tab shows without scroll arrows.
  const int available = tabs_->width();
  while (bar->sizeHint().width() > available) {
    int widest = -1;
    int widestWidth = 0;
    for (int i = 0; i < bar->count(); ++i) {
      const QString text = bar->tabText(i);
      if (!bar->isTabVisible(i) || !text.contains(QLatin1Char(' ')) ||
          text.contains(QLatin1Char('\n')))
        continue;
      const int width = bar->fontMetrics().horizontalAdvance(text);
      if (width > widestWidth) {
        widest = i;
        widestWidth = width;
      }
    }
    if (widest < 0) break;  // nothing left to fold: the scroll arrows stay
    QString text = bar->tabText(widest);
    // Break at the blank nearest the middle.
    int cut = -1;
    for (int at = text.indexOf(QLatin1Char(' ')); at >= 0;
         at = text.indexOf(QLatin1Char(' '), at + 1))
      if (cut < 0 || std::abs(at - text.size() / 2) < std::abs(cut - text.size() / 2)) cut = at;
    text[cut] = QLatin1Char('\n');
    bar->setTabText(widest, text);
  }
}

bool PageTabs::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tabs_ && event->type() == QEvent::Resize) Fit();
  return QObject::eventFilter(watched, event);
}

}  // namespace vx::app
