// What the user can do with the event log beyond reading it: copy a selection, search, show only
// some levels, save what is shown (as text, or as a page that keeps the colours), and start or
// stop a capture of the exchange with the adapter. The box's context menu offers it all; Ctrl+F
// opens the find bar, which the window places where it likes.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QLineEdit;
class QMenu;
class QPoint;
class QPushButton;
class QWidget;

namespace vx {

class EventLog;

class EventLogMenu : public QObject {
 public:
  struct Seams {
    // The file the user picks to save into (title, filter), empty for none.
    std::function<QString(const QString& title, const QString& filter)> saveAs;
    // A capture of the exchange with the adapter: its file while one runs, empty when none.
    std::function<QString()> captureFile;
    // Starts one (asking for the file) or stops the one that runs.
    std::function<void()> toggleCapture;
    // A red line for the log: a file that could not be written.
    std::function<void(const QString&)> report;
  };
  EventLogMenu(EventLog& log, Seams seams, QWidget* parent);

  // The box's context menu at `at` (in the box's coordinates), built anew each time.
  QMenu* BuildMenu(const QPoint& at);
  QWidget* FindBar() const { return findBar_; }
  QLineEdit* FindText() const { return findText_; }
  void ShowFind();
  // Closes the find bar (its button, or Esc in it); the log takes the focus it had.
  void HideFind();
  // Saves the lines shown; html by the file's suffix.
  bool Save(const QString& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FindNext(bool backwards);

  EventLog& log_;
  Seams seams_;
  QWidget* findBar_;
  QLineEdit* findText_;
  QPushButton* next_;
  QPushButton* previous_;
};

}  // namespace vx
