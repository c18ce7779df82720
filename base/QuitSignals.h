// A logout or Ctrl+C in a terminal (SIGTERM, SIGINT) ends the program the way closing its window
// does, so the adapter session is closed and the settings file written. The signal handler only
// writes a byte into a socket pair; the main loop reads it and runs the callback. A second
// signal of the same kind ends the program at once (the default action is back by then).
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace vx {

class QuitSignals : public QObject {
 public:
  // One instance at a time; it takes over SIGTERM and SIGINT until it is destroyed.
  explicit QuitSignals(std::function<void()> onQuit, QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // False when the socket pair or the handlers could not be set up (the signals then keep
  // their default action).
  bool Active() const { return notifier_ != nullptr; }

 private:
  void Readable();

  std::function<void()> onQuit_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace vx
