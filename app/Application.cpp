#include "Application.h"

#include <exception>

namespace vx {

bool DeliverGuarded(const std::function<bool()>& deliver, Dialogs& dialogs, bool& result) {
  QString message;
  try {
    result = deliver();
    return true;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
  }
  result = false;
  dialogs.MessageBox(nullptr, QApplication::applicationName(), message, DialogIcon::Error,
                     DialogButtons::Ok);
  return false;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  bool result = false;
  DeliverGuarded([&] { return QApplication::notify(receiver, event); }, DesktopDialogs(), result);
  return result;
}

}  // namespace vx
