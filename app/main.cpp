#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "FormWidgets.h"
#include "MainForm.h"

namespace {

// An exception that escapes a handler is shown in a message box; the program goes on.
class VxApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      ShowException(QString::fromUtf8(e.what()));
    } catch (...) {
      ShowException(QString());
    }
    return false;
  }
  static void ShowException(const QString& message) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), message);
  }
};

}  // namespace

int main(int argc, char** argv) {
  VxApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("vxorial"));
  vx::InitResources();
  try {
    QStringList args = app.arguments();
    args.removeFirst();
    TMainForm form(args);
    form.show();
    return app.exec();
  } catch (const std::exception& e) {
    VxApplication::ShowException(QString::fromUtf8(e.what()));
  } catch (...) {
    VxApplication::ShowException(QString());
  }
  return 1;
}
