// The link's view, the session panel above the pages: the adapter list ("Адаптер USB-RI Darez:")
// and the session button, the tags found with the connect button and the line for typed names,
// and the connected tag's name, versions and voltage. The session and connect buttons turn into
// the engine's verbs; what discovery and the link report turns into the list and the captions,
// and the engine's state into the enabled buttons.
#pragma once

#include <QObject>
#include <QString>
#include <string>
#include <vector>

#include "FormViews.h"
#include "jobs/Engine.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class TPanel;

namespace Ui {
class MainForm;
}

namespace vx::app {

class LinkView : public QObject {
 public:
  static inline const QString kConnectCaption = QStringLiteral("Подключиться");
  static inline const QString kDisconnectCaption = QStringLiteral("Отключить метку");

  LinkView(ViewContext& context, const Ui::MainForm& ui);

  // --- the adapters
  // Refills the list from discovery's (row i is its adapter i) and marks the selected one.
  void ShowAdapterList();
  // The user picks one of several adapters; not while a session runs on another one.
  void PickAdapter();
  // The engine took up the one adapter present in place of one that went.
  void ShowSoleAdapterTaken();
  // What discovery reports: adapters listed, none found, a pass failed, the selected one gone.
  void AdaptersListed();
  void NoAdapters();
  void ShowDiscoveryFailed(const std::string& line);
  void SelectedAdapterGone();

  // --- the session
  // The session button: what was known of the tag goes, then an open session closes (a close by
  // the program opens it again where the run mode does so) and a closed one opens.
  void PressSessionButton(By who);
  // What the engine's session intent did (the user's press or the program's own): the buttons,
  // the captions and the pages.
  void ShowSessionChange(const jobs::SessionChange& change);
  // The user's click on the session button (or double click on an adapter): while an update or
  // a recovery runs, the close is asked first.
  void ClickSessionButton();
  // While an update or a recovery runs, asks whether to end it for `action` ("отключить
  // адаптер"); true when nothing runs or the user agreed.
  bool MayEndBootloaderWork(const QString& caption, const QString& action);
  // The session's worker has ended; a replugged adapter is taken up unless the window is going.
  void SessionEnded();

  // --- the tags
  // Redraws the list from the link's (row i is Tags()[i]); a scan's new names are added.
  void ShowTags();
  void TagsListed(const std::vector<std::string>& names);
  // The names typed beside the list, as if the scan had found them.
  void AddTypedTags();

  // --- the connection
  // The connect button: connects the tag picked in the list, or lets the connected one go.
  void PressConnectButton();
  // The engine forgot the tag: its versions, voltage and live values blank.
  void ShowTagForgotten();
  // A connection asked for, or the connected tag let go (the user's or the check's).
  void ShowTagConnecting();
  void ShowTagReleasing();
  void ShowTagConnected();
  void ShowConnectionLost();

  // The session and connect buttons as the engine's state allows them, and the tag's versions.
  void Draw(const jobs::EngineState& state);

  // --- the connected tag
  void ClearTagName();
  void ShowVoltage(const QString& text);

 private:
  void AnnounceSelectedAdapter();
  // What every press of the connect button draws first, with the tag forgotten.
  void ShowConnectionChanging();
  // The tag's panel empty.
  void ClearTagPanel();

  ViewContext& context_;
  QListWidget* const adapters_;
  QPushButton* const session_;
  QListWidget* const tags_;
  QLineEdit* const typedTags_;
  QPushButton* const connect_;
  TPanel* const tagName_;
  TPanel* const firmwareVersion_;
  TPanel* const loaderVersion_;
  TPanel* const voltage_;
};

}  // namespace vx::app
