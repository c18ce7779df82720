#include <QLibraryInfo>
#include <QTranslator>

#include "Application.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "QuitSignals.h"

int main(int argc, char** argv) {
  vx::Application app(argc, argv);
  app.setApplicationName(QStringLiteral("vxorial"));
  vx::InitResources();
  // The window speaks Russian; so do Qt's own buttons and dialogs ("Да", "Нет", the file
  // dialog), whatever the desktop's language. Without the translation they stay English.
  QTranslator qtTexts;
  if (qtTexts.load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    app.installTranslator(&qtTexts);
  int code = 1;
  bool ok = false;
  // Start-up runs guarded too: a failure there is shown, not a crash.
  vx::DeliverGuarded(
      [&] {
        QStringList args = app.arguments();
        args.removeFirst();
        TMainForm form(args);
        // SIGTERM and SIGINT close the window like its close button: the session is closed
        // and the settings file written when the form goes.
        vx::QuitSignals quit([&form] {
          form.close();
          QCoreApplication::quit();
        });
        form.show();
        code = app.exec();
        return true;
      },
      vx::DesktopDialogs(), ok);
  return ok ? code : 1;
}
