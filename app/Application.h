// The application object: an exception that escapes an event handler is shown in a message box
// and the program goes on.
#pragma once

#include <QApplication>
#include <functional>

#include "Platform.h"

namespace vx {

// Runs a delivery; an exception escaping it is shown through `dialogs` (its message, or an
// empty text for something that is not a std::exception). False when one was caught.
bool DeliverGuarded(const std::function<bool()>& deliver, Dialogs& dialogs, bool& result);

class Application : public QApplication {
 public:
  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace vx
