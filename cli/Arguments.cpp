// The command line of vxorial-cli: the commands, their arguments and the help texts. Everything
// is checked here, before an adapter is touched.
#include <QFileInfo>
#include <algorithm>

#include "cli/Cli.h"

namespace vx::cli {

namespace {

const char* const kUsage =
    "Usage: vxorial-cli [--adapter NUMBER] [--json] [--verbose] COMMAND [ARGUMENTS]\n"
    "Configures and reads Polarbeam Bluetooth tags through the USB \"RI Darez\" adapter.\n"
    "\n"
    "Commands:\n"
    "  adapters                    lists the adapters: number, driver, firmware, module\n"
    "  scan [--seconds N]          lists the tags the adapter finds, as they are found\n"
    "  info TAG [--seconds N]      the tag's firmware and bootloader versions, voltage, and\n"
    "                              what its firmware offers\n"
    "  read TAG [-o FILE]          reads the tag's settings; FILE.atc is a settings file as the\n"
    "                              window keeps and takes them, FILE.json their fields by name\n"
    "  live TAG [--seconds N]      the tilt sensor's live values, one line an answer\n"
    "  zero TAG                    takes the tag's present position as its zero angle\n"
    "\n"
    "Options:\n"
    "  --adapter NUMBER            the adapter to use (needed only when several are present)\n"
    "  --json                      one JSON object a line on standard output\n"
    "  --verbose, -v               the event log's lines on standard error\n"
    "  --help, -h                  this text; COMMAND --help: the command's\n"
    "\n"
    "Exit status: 0 done, 1 the job failed, 2 no adapter, 3 tag not found, 4 bad input,\n"
    "130 interrupted (Ctrl+C: the session is closed first, the radio switched off).\n";

QString CommandHelp(Command command) {
  switch (command) {
    case Command::Adapters:
      return QStringLiteral(
          "Usage: vxorial-cli adapters\n"
          "Lists the adapters the driver libraries find: the adapter's number, its driver (VX:\n"
          "the maker's, FTDI: FTDI's D2XX), its own firmware and its Bluetooth module's.\n");
    case Command::Scan:
      return QStringLiteral(
          "Usage: vxorial-cli scan [--seconds N]\n"
          "Opens a session on the adapter and lists each tag once, as the scan finds it, with\n"
          "the adapter that sees it; after N seconds (10) the session is closed.\n");
    case Command::Info:
      return QStringLiteral(
          "Usage: vxorial-cli info TAG [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and prints its firmware and bootloader\n"
          "versions, its battery voltage and what its firmware offers.\n");
    case Command::Read:
      return QStringLiteral(
          "Usage: vxorial-cli read TAG [-o FILE] [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and prints its settings. With -o the\n"
          "settings also go to FILE: FILE.atc holds the settings answer as the window keeps it\n"
          "(a window takes it when it is dropped on it), FILE.json the fields by name.\n");
    case Command::Live:
      return QStringLiteral(
          "Usage: vxorial-cli live TAG [--seconds N]\n"
          "Connects to TAG and prints the tilt sensor's live values for N seconds (10), one line\n"
          "an answer: angle (degrees, as the window shows it), the two outputs, motion and\n"
          "temperature (degrees Celsius; absent when the tag measures none).\n");
    case Command::Zero:
      return QStringLiteral(
          "Usage: vxorial-cli zero TAG [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and has it take its present position as\n"
          "its zero angle.\n");
  }
  return {};
}

std::optional<Command> CommandNamed(const QString& name) {
  if (name == QLatin1String("adapters")) return Command::Adapters;
  if (name == QLatin1String("scan")) return Command::Scan;
  if (name == QLatin1String("info")) return Command::Info;
  if (name == QLatin1String("read")) return Command::Read;
  if (name == QLatin1String("live")) return Command::Live;
  if (name == QLatin1String("zero")) return Command::Zero;
  return std::nullopt;
}

Parsed Refuse(const QString& why) {
  Parsed p;
  p.text = QStringLiteral("vxorial-cli: ") + why + QStringLiteral("\nTry 'vxorial-cli --help'.\n");
  p.status = kExitBadInput;
  return p;
}

// A whole number from min to max, or nothing.
std::optional<int> NumberIn(const QString& text, int min, int max) {
  bool ok = false;
  const int n = text.toInt(&ok);
  if (!ok || n < min || n > max) return std::nullopt;
  return n;
}

// The tag's name as the scan lists it: letters and digits, at most 31 of them.
bool PlausibleTagName(const QString& name) {
  if (name.isEmpty() || name.size() > 31) return false;
  return std::all_of(name.begin(), name.end(), [](QChar c) {
    return c.unicode() < 128 &&
           (c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-'));
  });
}

}  // namespace

Parsed ParseArguments(const QStringList& args) {
  Options options;
  std::optional<Command> command;
  QStringList positional;
  bool help = false;
  for (int i = 0; i < args.size(); ++i) {
    const QString& a = args[i];
    auto value = [&](QString& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    QString v;
    if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      help = true;
    } else if (a == QLatin1String("--json")) {
      options.json = true;
    } else if (a == QLatin1String("--verbose") || a == QLatin1String("-v")) {
      options.verbose = true;
    } else if (a == QLatin1String("--adapter")) {
      if (!value(v)) return Refuse(QStringLiteral("--adapter needs a number"));
      const auto n = NumberIn(v, 1, 0x7fffffff);
      if (!n) return Refuse(QStringLiteral("--adapter: '%1' is not an adapter's number").arg(v));
      options.adapter = *n;
    } else if (a == QLatin1String("--seconds")) {
      if (!value(v)) return Refuse(QStringLiteral("--seconds needs a number"));
      const auto n = NumberIn(v, 1, 3600);
      if (!n) return Refuse(QStringLiteral("--seconds: '%1' is not from 1 to 3600").arg(v));
      options.seconds = *n;
    } else if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
      if (!value(v) || v.isEmpty()) return Refuse(QStringLiteral("-o needs a file name"));
      options.output = v;
    } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      return Refuse(QStringLiteral("unknown option '%1'").arg(a));
    } else if (!command) {
      command = CommandNamed(a);
      if (!command) return Refuse(QStringLiteral("unknown command '%1'").arg(a));
    } else {
      positional << a;
    }
  }
  Parsed parsed;
  if (help) {
    parsed.text = command ? CommandHelp(*command) : QString::fromUtf8(kUsage);
    return parsed;
  }
  if (!command) return Refuse(QStringLiteral("no command given"));
  options.command = *command;
  const bool takesTag = *command != Command::Adapters && *command != Command::Scan;
  if (takesTag) {
    if (positional.size() != 1) return Refuse(QStringLiteral("name one tag, as DADI42"));
    if (!PlausibleTagName(positional[0]))
      return Refuse(QStringLiteral("'%1' is not a tag's name").arg(positional[0]));
    options.tags = positional;
  } else if (!positional.isEmpty()) {
    return Refuse(QStringLiteral("unexpected argument '%1'").arg(positional[0]));
  }
  if (options.seconds >= 0 && *command == Command::Adapters)
    return Refuse(QStringLiteral("--seconds is for scan, info and read"));
  if (!options.output.isEmpty()) {
    if (*command != Command::Read) return Refuse(QStringLiteral("-o is for read"));
    const QString suffix = QFileInfo(options.output).suffix().toLower();
    if (suffix != QLatin1String("atc") && suffix != QLatin1String("json"))
      return Refuse(QStringLiteral("-o: the file's name ends in .atc or .json"));
    const QFileInfo folder(QFileInfo(options.output).absolutePath());
    if (!folder.isDir() || !folder.isWritable())
      return Refuse(QStringLiteral("-o: cannot write into %1").arg(folder.filePath()));
  }
  parsed.options = options;
  return parsed;
}

bool CommandReadsSettings(Command command) {
  return command != Command::Adapters && command != Command::Scan;
}

}  // namespace vx::cli
