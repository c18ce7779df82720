#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>
#include <cstdio>
#include <cstring>

#include "Application.h"
#include "FormWidgets.h"
#include "MainForm.h"
#include "Platform.h"
#include "ProgramVersion.h"
#include "QuitSignals.h"
#include "check/Registration.h"
#include "check/ServerSettings.h"

namespace {

constexpr const char* kHelp =
    "Usage: vxorial [-startcheck | -startprog | --help | --version | --registration-server]\n"
    "               [--capture FILE]\n"
    "Configures, checks and re-flashes Polarbeam Bluetooth tags through the USB \"RI Darez\"\n"
    "adapter.\n"
    "\n"
    "Only the first argument counts, exactly as written:\n"
    "  (none, or anything else)  configuration: the settings pages\n"
    "  -startprog                configuration with the firmware update page\n"
    "  -startcheck               production check\n"
    "  --help                    this text\n"
    "  --version                 the program's version\n"
    "  --registration-server     the registration server production check would use now, as\n"
    "                            host:port and where it comes from; status 1 (and why on\n"
    "                            standard error) when there is none it can use\n"
    "\n"
    "Anywhere among the arguments (the first still decides the run mode):\n"
    "  --capture FILE            record every exchange with the adapters in FILE (appended;\n"
    "                            vxorial-cli decode FILE reads it); the event log's menu\n"
    "                            starts and stops a capture as well\n"
    "\n"
    "Environment:\n"
    "  VX_FTDI_LIBRARY         FTDI driver library to load instead of libftd2xx.so\n"
    "  VX_VENDOR_LIBRARY       maker's driver library to load instead of libpbusb.so\n"
    "  VX_SIM_CONFIG           scenario file of the virtual adapter, when its libraries are loaded\n"
    "  VX_REGISTRATION_SERVER  registration server for this run, in place of [SERVER] of the\n"
    "                          settings file: host:port, https://host:port, [::1]:port (without\n"
    "                          a port: 80, 443 with https://); the file is not changed\n"
    "  VX_EVENT_LOG            file to which every line of the window's event log is also\n"
    "                          appended (UTF-8)\n"
    "\n"
    "Settings file: VXOrialConf.ini beside the program when the user may write there,\n"
    "otherwise (and always for a program installed in /usr) in $XDG_CONFIG_HOME/vxorial/\n"
    "(default ~/.config/vxorial/).\n";

// --registration-server: what check mode would register with in this run, without a window.
int PrintRegistrationServer() {
  const std::string file = vx::SettingsFolderFor(vx::ExecutableFolder()) +
                           TMainForm::SettingsFileName;
  const vx::check::ServerSettings server = vx::check::RegistrationServer(file);
  if (!server.Configured()) {
    std::fprintf(stderr, "%s\n", vx::check::NotConfiguredLine(server).c_str());
    return 1;
  }
  // "host:port (VX_REGISTRATION_SERVER)" or "host:port (/path/VXOrialConf.ini)"
  const std::string shown = server.FromVariable()
                                ? vx::check::DisplayServer(server)
                                : vx::check::DisplayServer(server) + " (" + server.file + ")";
  std::printf("%s\n", shown.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before Qt starts, so they need no display. Only the first argument counts, as it
  // does for the run modes.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vxorial %s\n", VX_PROGRAM_VERSION);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--registration-server") == 0)
    return PrintRegistrationServer();

  vx::Application app(argc, argv);
  app.setApplicationName(QStringLiteral("vxorial"));
  app.setApplicationVersion(QStringLiteral(VX_PROGRAM_VERSION));
  // Ties the window to the desktop entry vxorial.desktop (its icon in task bars and docks).
  app.setDesktopFileName(QStringLiteral("vxorial"));
  vx::InitResources();
  app.setWindowIcon(QIcon(QStringLiteral(":/vxorial.svg")));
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
        // The window says when it has closed for good: its session's last commands have gone
        // out by then, on the clock's timers. A message box closed while the window closes is
        // no last window.
        app.setQuitOnLastWindowClosed(false);
        QObject::connect(&form, &TMainForm::Closed, &app, &QCoreApplication::quit,
                         Qt::QueuedConnection);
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
