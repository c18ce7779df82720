#include "LinkView.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <algorithm>
#include <mutex>

#include "CheckView.h"
#include "FirmwareView.h"
#include "FormWidgets.h"
#include "LiveValuesView.h"
#include "PageTabs.h"
#include "SettingsView.h"
#include "Text.h"
#include "dfu/DfuSession.h"
#include "jobs/Engine.h"
#include "ui_MainForm.h"
#include "usb/Structs.h"

namespace vx::app {

namespace {

const QString kOpenIdle = QStringLiteral("Начать поиск");
const QString kOpenSession = QStringLiteral("Отключить Адаптер");
const QString kOpenClosing = QStringLiteral("Закрываем...");

}  // namespace

LinkView::LinkView(ViewContext& context, const Ui::MainForm& ui)
    : context_(context),
      adapters_(ui.AdapterList),
      session_(ui.SessionBtn),
      tags_(ui.TagList),
      typedTags_(ui.TypedTagsEdit),
      connect_(ui.ConnectBtn),
      tagName_(ui.TagNamePanel),
      firmwareVersion_(ui.FirmwareVersionPanel),
      loaderVersion_(ui.LoaderVersionPanel),
      voltage_(ui.VoltagePanel) {
  connect(ui.AddTagsBtn, &QPushButton::clicked, this, [this] { AddTypedTags(); });
  connect(connect_, &QPushButton::clicked, this, [this] { PressConnectButton(); });
  // A double click connects even while the button is disabled.
  connect(tags_, &QListWidget::itemDoubleClicked, this, [this] { PressConnectButton(); });
  connect(session_, &QPushButton::clicked, this, [this] { ClickSessionButton(); });
  connect(adapters_, &QListWidget::itemClicked, this, [this] { PickAdapter(); });
  connect(adapters_, &QListWidget::currentRowChanged, this, [this] { PickAdapter(); });
  connect(adapters_, &QListWidget::itemDoubleClicked, this, [this] { ClickSessionButton(); });
}

// ---------------------------------------------------------------------------------------------
// The adapters

void LinkView::ShowAdapterList() {
  adapter::AdapterDiscovery& discovery = context_.engine.Adapters();
  std::lock_guard<std::recursive_mutex> lock(discovery.Lock());
  const std::vector<TDevEntry*>& adapters = discovery.List();
  const QSignalBlocker quiet(adapters_);
  adapters_->clear();
  int selectedRow = -1;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const TDevEntry* entry = adapters[i];
    // The module's version first, then the adapter's number: adapters with the same module
    // still read apart ("BLE-1.2  (1001)", "BLE-1.2  (2001)"). The tip says more.
    adapters_->addItem(QStringLiteral("BLE-%1.%2  (%3)")
                           .arg(entry->BleVersion.Number / 100)
                           .arg(entry->BleVersion.Number % 100)
                           .arg(entry->Serial));
    adapters_->item(static_cast<int>(i))
        ->setToolTip(QStringLiteral("Прибор %1. Драйвер %2. %3")
                         .arg(entry->Serial)
                         .arg(entry->VendorDriver == kVendorDriver ? "VX" : "FTDI")
                         .arg(FromCp1251(entry->UsbVersion.Text())));
    if (entry == discovery.Selected()) selectedRow = static_cast<int>(i);
  }
  adapters_->setCurrentRow(selectedRow);
}

void LinkView::PickAdapter() {
  adapter::AdapterDiscovery& discovery = context_.engine.Adapters();
  const int row = adapters_->currentRow();
  std::lock_guard<std::recursive_mutex> lock(discovery.Lock());
  const std::vector<TDevEntry*>& adapters = discovery.List();
  if (context_.engine.SessionOpen() || row < 0 ||
      static_cast<size_t>(row) >= adapters.size()) {
    const auto current = std::find(adapters.begin(), adapters.end(), discovery.Selected());
    const QSignalBlocker quiet(adapters_);
    adapters_->setCurrentRow(
        current == adapters.end() ? -1 : static_cast<int>(current - adapters.begin()));
    return;
  }
  TDevEntry* chosen = adapters[static_cast<size_t>(row)];
  context_.engine.NoteStateChange();
  if (chosen == discovery.Selected()) return;
  discovery.Select(chosen);
  AnnounceSelectedAdapter();
}

void LinkView::ShowSoleAdapterTaken() {
  ShowAdapterList();
  AnnounceSelectedAdapter();
}

void LinkView::AnnounceSelectedAdapter() {
  const TDevEntry* adapter = context_.engine.SelectedAdapter();
  context_.log.AppendLogLine(FromUtf8(Format("Используем прибор  %d", adapter->Serial)),
                             LogSuccess);
  context_.log.AppendLogLine(
      QStringLiteral("Версия прошивки ") + FromCp1251(adapter->UsbVersion.Text()), LogSuccess);
}

void LinkView::AdaptersListed() {
  ShowAdapterList();
  // An adapter that is gone (its worker still ending) is not announced; once it is dropped, an
  // adapter plugged in meanwhile takes its place (ShowSoleAdapterTaken).
  if (const TDevEntry* adapter = context_.engine.SelectedAdapter(); adapter && !adapter->Gone) {
    AnnounceSelectedAdapter();
  }
}

void LinkView::NoAdapters() {
  ShowAdapterList();
  context_.log.AppendLogLine(QStringLiteral("Устройств не найдено"), LogInfo);
  ClearTagPanel();
}

void LinkView::ShowDiscoveryFailed(const std::string& line) {
  context_.Log(LogError, "%s", line.c_str());
}

void LinkView::SelectedAdapterGone() {
  // The engine has ended what ran on it; its tags are gone from the list.
  ShowTags();
  connect_->setText(kConnectCaption);
  ClearTagPanel();
}

void LinkView::ClearTagPanel() {
  ClearTagName();
  ShowVoltage(QString());
}

// ---------------------------------------------------------------------------------------------
// The session

void LinkView::PressSessionButton(By who) {
  // The engine's intent draws through SessionChanged, as the program's own presses do.
  context_.engine.ToggleSession(who == By::User ? jobs::SessionCause::User
                                                : jobs::SessionCause::Program);
}

void LinkView::ShowSessionChange(const jobs::SessionChange& change) {
  const FormViews& views = context_.views;
  // The tag-related state always starts afresh.
  ClearTagName();
  ShowVoltage(QString());
  views.settings->ShowTiltModes();
  views.settings->EnableFirmwareSliders();

  if (change.step == jobs::SessionStep::Closing) {
    session_->setText(kOpenClosing);
    ShowTags();
    connect_->setText(kConnectCaption);
    views.settings->EnableTiltModeList();
  } else if (change.step == jobs::SessionStep::Opened) {
    session_->setText(kOpenSession);
  }
}

void LinkView::ClickSessionButton() {
  // Closing the session ends a running update or recovery; an end by a slip of the hand could
  // leave the tag erased, so the user is asked ("Отключиться от загрузчика" and Esc end it
  // deliberately).
  if (context_.engine.SessionOpen() &&
      !MayEndBootloaderWork(QStringLiteral("Отключить Адаптер"),
                            QStringLiteral("отключить адаптер")))
    return;
  PressSessionButton(By::User);
}

bool LinkView::MayEndBootloaderWork(const QString& caption, const QString& action) {
  const dfu::BootloaderJob job = context_.engine.CurrentBootloaderJob();
  if (job == dfu::BootloaderJob::None) return true;
  const QString what = job == dfu::BootloaderJob::Update
                           ? QStringLiteral("Идет прошивка метки")
                           : QStringLiteral("Идет прошивка стертой метки");
  return context_.dialogs.MessageBox(
             &context_.window, caption, what + QStringLiteral(". Прервать ее и ") + action + '?',
             DialogIcon::Warning, DialogButtons::YesNo) == DialogResult::Yes;
}

void LinkView::SessionEnded() {
  session_->setText(kOpenIdle);
}

// ---------------------------------------------------------------------------------------------
// The tags

void LinkView::ShowTags() {
  tags_->clear();
  for (const std::string& name : context_.engine.Tags())
    tags_->addItem(QString::fromStdString(name));
}

void LinkView::TagsListed(const std::vector<std::string>& names) {
  for (const std::string& name : names) tags_->addItem(QString::fromStdString(name));
}

void LinkView::AddTypedTags() {
  context_.engine.AddTags(ToCp1251(typedTags_->text()));
}

// ---------------------------------------------------------------------------------------------
// The connection

void LinkView::ShowTagForgotten() {
  ShowVoltage(QString());
  context_.views.settings->ShowTiltModes();
}

void LinkView::ShowConnectionChanging() {
  const FormViews& views = context_.views;
  views.settings->EnableFirmwareSliders();
}

void LinkView::PressConnectButton() {
  jobs::Engine& engine = context_.engine;
  adapter::TagLink& link = engine.Link();
  if (link.SessionOpen() && !link.TagConnected()) {
    // The user's pick in the list (a typed name is listed like a found one).
    const QListWidgetItem* selected = tags_->currentItem();
    if (!selected || !selected->isSelected()) {
      engine.ForgetTag();
      ShowConnectionChanging();
      // Nothing to connect to: no command goes out.
      context_.Log(LogError, "Выберите метку в списке обнаруженных меток");
    } else {
      engine.ConnectTag(ToCp1251(selected->text()));
    }
  } else if (link.SessionOpen()) {
    engine.DisconnectTag();
  } else {
    engine.ForgetTag();
    ShowConnectionChanging();
  }
}

void LinkView::ShowTagConnecting() {
  ShowConnectionChanging();
}

void LinkView::ShowTagReleasing() {
  ShowConnectionChanging();
  ClearTagName();
  context_.views.settings->EnableTiltModeList();
}

void LinkView::ShowTagConnected() {
  connect_->setText(kDisconnectCaption);
  tagName_->setCaption(FromCp1251(context_.engine.TagName()));
}

void LinkView::ShowConnectionLost() {
  connect_->setText(kConnectCaption);
}

// ---------------------------------------------------------------------------------------------
// The engine's state

void LinkView::Draw(const jobs::EngineState& state) {
  session_->setEnabled(state.allows.openSession || state.allows.closeSession);
  connect_->setEnabled(state.allows.connectTag || state.allows.disconnectTag);
  // The versions as the tag said them; blank until it did, and once it is forgotten.
  firmwareVersion_->setCaption(FromCp1251(state.tag.firmwareText));
  loaderVersion_->setCaption(FromCp1251(state.tag.loaderText));
}

// ---------------------------------------------------------------------------------------------
// The connected tag

void LinkView::ClearTagName() {
  tagName_->setCaption(QString());
}

void LinkView::ShowVoltage(const QString& text) {
  voltage_->setCaption(text);
}

}  // namespace vx::app
