#include "Application.h"
#include "FormWidgets.h"
#include "MainForm.h"

int main(int argc, char** argv) {
  vx::Application app(argc, argv);
  app.setApplicationName(QStringLiteral("vxorial"));
  vx::InitResources();
  int code = 1;
  bool ok = false;
  // Start-up runs guarded too: a failure there is shown, not a crash.
  vx::DeliverGuarded(
      [&] {
        QStringList args = app.arguments();
        args.removeFirst();
        TMainForm form(args);
        form.show();
        code = app.exec();
        return true;
      },
      vx::DesktopDialogs(), ok);
  return ok ? code : 1;
}
