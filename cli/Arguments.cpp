// The command line of vxorial-cli: the commands, their arguments and the help texts. Everything
// is checked here, files named included, before an adapter is touched.
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "cli/CheckJob.h"
#include "cli/Cli.h"
#include "cli/FlashJob.h"
#include "ProgramVersion.h"

namespace vx::cli {

namespace {

const char* const kUsage =
    "Usage: vxorial-cli [--adapter NUMBER] [--json] [-v | -q] [--capture FILE] COMMAND\n"
    "                   [ARGUMENTS]\n"
    "Configures and reads Polarbeam Bluetooth tags through the USB \"RI Darez\" adapter.\n"
    "\n"
    "Commands:\n"
    "  adapters                    lists the adapters: number, driver, firmware, module\n"
    "  scan [--seconds N]          lists the tags the adapter finds, as they are found\n"
    "  info TAG [--seconds N]      the tag's firmware and bootloader versions, voltage, and\n"
    "                              what its firmware offers\n"
    "  read TAG [-o FILE]          reads the tag's settings; FILE.atc is a settings file as the\n"
    "                              window keeps and takes them, FILE.json their fields by name\n"
    "  write TAG... FILE | TAG... --set KEY=VALUE...\n"
    "                              writes settings, checked as the window checks them\n"
    "  flash TAG... IMAGE          the window's firmware update of the tags, with its progress\n"
    "  recover IMAGE               flashes a tag that sits erased in its bootloader\n"
    "  check TAG [--server HOST:PORT]\n"
    "                              the production check, registered as the window's check mode\n"
    "  live TAG [--seconds N]      the tilt sensor's live values, one line an answer\n"
    "  zero TAG                    takes the tag's present position as its zero angle\n"
    "  decode FILE [--gap MS]      a capture (--capture) as an engineer reads it\n"
    "  help [COMMAND]              this text, or the command's\n"
    "\n"
    "Options:\n"
    "  --adapter NUMBER            the adapter to use (needed only when several are present)\n"
    "  --json                      one JSON object a line on standard output\n"
    "  --verbose, -v               the event log's lines on standard error\n"
    "  --capture FILE              records every exchange with the adapters in FILE\n"
    "                              (appended; what decode reads)\n"
    "  --quiet, -q                 no progress and no notes: results and errors alone\n"
    "  --help, -h                  this text; COMMAND --help: the command's\n"
    "  --version                   the program's version\n"
    "An option's value may follow it (--seconds 5) or be joined to it (--seconds=5); '--' ends\n"
    "the options, so that an argument after it may begin with '-'.\n"
    "\n"
    "write and flash take several tags (or --tags-from FILE, one a line) and work on them\n"
    "through every adapter present at once, each tag through the adapter that sees it; a\n"
    "summary at the end says what each tag got and how long it took.\n"
    "\n"
    "Exit status: 0 done, 1 the job failed (a refused or unconfirmed write), 2 no adapter,\n"
    "3 tag not found, 4 bad input, 130 interrupted (Ctrl+C: the session is closed first, the\n"
    "radio switched off).\n";

// What each command takes besides the common options.
enum Takes : unsigned {
  kSeconds = 1,
  kOutput = 2,
  kSet = 4,
  kYes = 8,
  kTagsFrom = 16,  // and several tags
  kServer = 32,
  kGap = 64,
  kCapture = 128,
};

struct CommandInfo {
  const char* name;
  Command command;
  unsigned takes;
};

const CommandInfo kCommands[] = {
    {"adapters", Command::Adapters, 0},
    {"scan", Command::Scan, kSeconds},
    {"info", Command::Info, kSeconds},
    {"read", Command::Read, kSeconds | kOutput},
    {"write", Command::Write, kSeconds | kSet | kYes | kTagsFrom},
    {"flash", Command::Flash, kSeconds | kTagsFrom},
    {"recover", Command::Recover, kSeconds},
    {"check", Command::Check, kSeconds | kServer},
    {"live", Command::Live, kSeconds},
    {"zero", Command::Zero, kSeconds},
    {"decode", Command::Decode, kGap},
};

const CommandInfo* CommandNamed(const QString& name) {
  for (const CommandInfo& c : kCommands)
    if (name == QLatin1String(c.name)) return &c;
  return nullptr;
}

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
          "Opens a session on every adapter present (--adapter: that one alone) and lists each\n"
          "tag once, as the scan finds it, with the adapter that sees it; after N seconds (10)\n"
          "the sessions are closed.\n");
    case Command::Info:
      return QStringLiteral(
          "Usage: vxorial-cli info TAG [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60, through whichever adapter present sees\n"
          "it) and prints its firmware and bootloader versions, its battery voltage and what\n"
          "its firmware offers.\n");
    case Command::Read:
      return QStringLiteral(
          "Usage: vxorial-cli read TAG [-o FILE] [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and prints its settings. With -o the\n"
          "settings also go to FILE: FILE.atc holds the settings answer as the window keeps it\n"
          "(a window takes it when it is dropped on it), FILE.json the fields by name.\n");
    case Command::Write:
      return QStringLiteral(
                 "Usage: vxorial-cli write TAG [FILE] [--set KEY=VALUE]... [--yes] [--seconds N]\n"
                 "Connects to TAG and writes settings to it: those of FILE (.atc as the window\n"
                 "archives them, .json as 'read -o' writes them), or the tag's own with each\n"
                 "--set changed (after FILE's, when both are given). The window's checks decide\n"
                 "whether they may be written; a tilt mode that may shorten the battery's life is\n"
                 "asked about on a terminal (y/N), refused elsewhere unless --yes is given (a mode\n"
                 "named by --set or FILE before an adapter is opened). A field not named that the\n"
                 "write changes as well is said. The tag's answer confirms the write, which is "
                 "then\n"
                 "archived as the window does (CONF/<tag>/ below the working folder).\n"
                 "Several tags go through every adapter present at once (--adapter: that one "
                 "alone),\n"
                 "each through the adapter that sees it, and a summary ends the run.\n"
                 "Status 1: refused or not confirmed; 3: a tag not found within N seconds (60) of "
                 "a\n"
                 "scan; 4: FILE or a --set that cannot be used.\n"
                 "KEY (VALUE):\n") +
             SettingKeysHelp();
    case Command::Flash:
      return QStringLiteral(
          "Usage: vxorial-cli flash TAG... IMAGE [--seconds N]\n"
          "       vxorial-cli flash --tags-from LIST IMAGE [--seconds N]\n"
          "Connects to TAG (found within N seconds, 60) and updates its firmware with IMAGE as\n"
          "the window's firmware page does: the tag is asked into its bootloader and the image\n"
          "goes over in one pass, or, for a bootloader of 2.00 or older, in two (the built-in\n"
          "eraser first, the image 120 s after the start). Progress, on standard error: a bar\n"
          "on a terminal (stage, percent, bytes, speed, time left), a line at each stage and\n"
          "each tenth otherwise; with --json an object at each change on standard output. An\n"
          "IMAGE the bootloader would refuse (unreadable, not whole 4-byte words) is refused\n"
          "first (status 4). However the\n"
          "update ends, the last line says what the tag is left with; an erased tag is brought\n"
          "back with 'recover'. Several tags go through every adapter present at once, each\n"
          "through the adapter that sees it, one after another on each adapter; a summary ends\n"
          "the run (status 1 when one failed, 3 when one was not found).\n");
    case Command::Recover:
      return QStringLiteral(
          "Usage: vxorial-cli recover IMAGE [--seconds N]\n"
          "Flashes IMAGE into a tag that sits erased in its bootloader (an erased tag, or one\n"
          "whose update broke off), as the window's \"Зашить стертую метку\" does: the adapter\n"
          "connects the first tag in its bootloader it finds within N seconds (60; status 3\n"
          "when none), and the tag comes back running IMAGE, named by the scan that follows.\n"
          "Every adapter present looks (--adapter: that one alone).\n");
    case Command::Check:
      return QStringLiteral(
          "Usage: vxorial-cli check TAG [--server HOST:PORT] [--seconds N]\n"
          "Runs the production check of TAG as the window's check mode (-startcheck) does: the\n"
          "start is recorded on the registration server, the firmware, bootloader and settings\n"
          "are read and judged (Bluetooth, measuring circuit), then the NFC check and the\n"
          "accelerometer lying still and being moved, each with its prompt for the operator\n"
          "(\">> TAG: ...\" on standard error); a tag that passed all four is recorded as "
          "checked.\n"
          "Each check waits a minute for its answer. The server: --server (host:port,\n"
          "https://host:port, [::1]:port), else VX_REGISTRATION_SERVER, else [SERVER] of the\n"
          "window's settings file; the requests go to server-dialog.txt in the working folder.\n"
          "Status 0: passed and registered; 1: a check failed or got no answer, or the record\n"
          "did not reach the server; 4: no server to record on (none named, or one named\n"
          "wrongly), said before any adapter is touched.\n");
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
    case Command::Decode:
      return QStringLiteral(
          "Usage: vxorial-cli decode FILE [--gap MS] [--json]\n"
          "Prints a capture that vxorial or vxorial-cli wrote with --capture: every driver call\n"
          "with its time (seconds from the capture's start) and adapter, the adapter's commands\n"
          "and answers by name, each tag frame decoded (its code, a settings record's fields,\n"
          "whether its checksum is right), the DFU steps and packets with their offsets, the\n"
          "bootloader's notifications, and quiet of MS milliseconds or more (2000) as a gap.\n"
          "Bytes nobody knows are shown as they are; a damaged or cut record is marked with its\n"
          "line. With --json one object a line. No adapter is touched.\n"
          "Status 0; 1 when the file has damaged or cut records; 4 when it holds no capture.\n");
  }
  return {};
}

// The options that take a value, and those that take none.
bool TakesValue(const QString& option) {
  static const char* const kWithValue[] = {"--adapter", "--seconds",  "--output", "--set",
                                           "--tags-from", "--server", "--capture", "--gap"};
  return std::any_of(std::begin(kWithValue), std::end(kWithValue),
                     [&](const char* o) { return option == QLatin1String(o); });
}

bool IsOption(const QString& option) {
  static const char* const kFlags[] = {"--help", "--version", "--quiet", "--json", "--verbose",
                                       "--yes"};
  return TakesValue(option) ||
         std::any_of(std::begin(kFlags), std::end(kFlags),
                     [&](const char* o) { return option == QLatin1String(o); });
}

Parsed Refuse(const QString& why) {
  Parsed p;
  // One line a fault, each with the program's name.
  for (const QString& line : why.split(QLatin1Char('\n')))
    p.text += QStringLiteral("vxorial-cli: ") + line + QLatin1Char('\n');
  p.text += QStringLiteral("Try 'vxorial-cli --help'.\n");
  p.why = why;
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

bool IsSettingsFile(const QString& name) {
  return name.endsWith(QLatin1String(".atc"), Qt::CaseInsensitive) ||
         name.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
}

// The positional arguments: the tags and the file a command takes.
QString TakePositional(Options& options, const QStringList& positional) {
  const Command command = options.command;
  if (command == Command::Adapters || command == Command::Scan) {
    if (!positional.isEmpty()) return QStringLiteral("unexpected argument '%1'").arg(positional[0]);
    return {};
  }
  QStringList rest = positional;
  if (command == Command::Flash || command == Command::Recover) {
    if (rest.isEmpty()) return QStringLiteral("name the firmware IMAGE");
    options.image = rest.takeLast();
    if (command == Command::Recover)
      return rest.isEmpty() ? QString() : QStringLiteral("recover takes the IMAGE alone");
  }
  QStringList tags;
  for (const QString& a : rest) {
    if (command == Command::Write && IsSettingsFile(a)) {
      if (!options.settings.file.isEmpty()) return QStringLiteral("name one settings file");
      options.settings.file = a;
    } else {
      tags << a;
    }
  }
  const bool several = command == Command::Write || command == Command::Flash;
  if (!several && tags.size() != 1) return QStringLiteral("name one tag, as DADI42");
  for (const QString& tag : tags) {
    if (!PlausibleTagName(tag)) return QStringLiteral("'%1' is not a tag's name").arg(tag);
    if (options.tags.contains(tag)) return QStringLiteral("%1 is named twice").arg(tag);
    options.tags << tag;
  }
  if (options.tags.isEmpty()) return QStringLiteral("name a tag, as DADI42");
  return {};
}

// The tags of a list file, one a line; blank lines and lines beginning with '#' do not count.
QString ReadTagList(const QString& path, Options& options) {
  QFile file(path);
  if (path != QLatin1String("-") && !file.open(QIODevice::ReadOnly | QIODevice::Text))
    return QStringLiteral("--tags-from: ") + UnreadableFile(path);
  if (path == QLatin1String("-") && !file.open(stdin, QIODevice::ReadOnly | QIODevice::Text))
    return QStringLiteral("--tags-from: cannot read standard input");
  constexpr qint64 kLargest = 1024 * 1024;
  const QByteArray bytes = file.read(kLargest + 1);
  if (bytes.size() > kLargest) return QStringLiteral("--tags-from: %1 is too large").arg(path);
  int number = 0;
  for (const QByteArray& raw : bytes.split('\n')) {
    ++number;
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (!PlausibleTagName(line))
      return QStringLiteral("--tags-from %1:%2: '%3' is not a tag's name")
          .arg(path)
          .arg(number)
          .arg(line);
    if (options.tags.contains(line))
      return QStringLiteral("--tags-from %1:%2: %3 is named twice").arg(path).arg(number).arg(line);
    options.tags << line;
  }
  return {};
}

}  // namespace

Parsed ParseArguments(const QStringList& args) {
  Options options;
  const CommandInfo* command = nullptr;
  QStringList positional;
  QStringList sets;
  QString tagsFrom;
  unsigned given = 0;
  bool help = false;
  bool helpCommand = false;  // `help [COMMAND]`
  bool optionsOver = false;  // after "--" every argument is positional
  for (int i = 0; i < args.size(); ++i) {
    QString a = args[i];
    // --name=value is --name value; an option that takes no value refuses one.
    std::optional<QString> attached;
    if (!optionsOver && a.startsWith(QLatin1String("--")) && a.contains(QLatin1Char('='))) {
      const qsizetype eq = a.indexOf(QLatin1Char('='));
      attached = a.mid(eq + 1);
      a = a.left(eq);
      if (!TakesValue(a)) {
        if (!IsOption(a)) return Refuse(QStringLiteral("unknown option '%1'").arg(a));
        return Refuse(QStringLiteral("%1 takes no value").arg(a));
      }
    }
    auto value = [&](QString& into) {
      if (attached) {
        into = *attached;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    QString v;
    if (optionsOver) {
      if (!command && !helpCommand) {
        command = CommandNamed(a);
        if (!command) return Refuse(QStringLiteral("unknown command '%1'").arg(a));
      } else {
        positional << a;
      }
    } else if (a == QLatin1String("--")) {
      optionsOver = true;
    } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
      help = true;
    } else if (a == QLatin1String("--version")) {
      Parsed version;
      version.text = QStringLiteral("vxorial-cli " VX_PROGRAM_VERSION "\n");
      return version;
    } else if (a == QLatin1String("--quiet") || a == QLatin1String("-q")) {
      options.quiet = true;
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
      given |= kSeconds;
    } else if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
      if (!value(v) || v.isEmpty()) return Refuse(QStringLiteral("-o needs a file name"));
      options.output = v;
      given |= kOutput;
    } else if (a == QLatin1String("--set")) {
      if (!value(v)) return Refuse(QStringLiteral("--set needs KEY=VALUE"));
      sets << v;
      given |= kSet;
    } else if (a == QLatin1String("--tags-from")) {
      if (!value(v) || v.isEmpty()) return Refuse(QStringLiteral("--tags-from needs a file"));
      tagsFrom = v;
      given |= kTagsFrom;
    } else if (a == QLatin1String("--server")) {
      if (!value(v)) return Refuse(QStringLiteral("--server needs HOST:PORT"));
      options.server = v;
      given |= kServer;
    } else if (a == QLatin1String("--capture")) {
      if (!value(v) || v.isEmpty()) return Refuse(QStringLiteral("--capture needs a file"));
      options.capture = v;
      given |= kCapture;
    } else if (a == QLatin1String("--gap")) {
      if (!value(v)) return Refuse(QStringLiteral("--gap needs milliseconds"));
      const auto n = NumberIn(v, 1, 3600000);
      if (!n) return Refuse(QStringLiteral("--gap: '%1' is not from 1 to 3600000").arg(v));
      options.gapMs = *n;
      given |= kGap;
    } else if (a == QLatin1String("--yes")) {
      options.yes = true;
      given |= kYes;
    } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
      return Refuse(QStringLiteral("unknown option '%1'").arg(a));
    } else if (!command && !helpCommand && a == QLatin1String("help")) {
      helpCommand = true;
    } else if (!command) {
      command = CommandNamed(a);
      if (!command) return Refuse(QStringLiteral("unknown command '%1'").arg(a));
    } else {
      positional << a;
    }
  }
  Parsed parsed;
  if (helpCommand && !positional.isEmpty())
    return Refuse(QStringLiteral("help takes one command"));
  if (help || helpCommand) {
    parsed.text = command ? CommandHelp(command->command) : QString::fromUtf8(kUsage);
    return parsed;
  }
  if (options.quiet && options.verbose) return Refuse(QStringLiteral("-q and -v contradict"));
  if (!command) return Refuse(QStringLiteral("no command given"));
  options.command = command->command;
  const QString name = QLatin1String(command->name);
  if (given & ~command->takes & kSeconds)
    return Refuse(QStringLiteral("--seconds is not for ") + name);
  if (given & ~command->takes & kOutput) return Refuse(QStringLiteral("-o is for read"));
  if (given & ~command->takes & (kSet | kYes))
    return Refuse(QStringLiteral("--set and --yes are for write"));
  if (given & ~command->takes & kServer) return Refuse(QStringLiteral("--server is for check"));
  if (given & ~command->takes & kGap) return Refuse(QStringLiteral("--gap is for decode"));
  if (options.command == Command::Decode) {
    if (given & kCapture) return Refuse(QStringLiteral("decode reads a capture, it makes none"));
    if (positional.size() != 1) return Refuse(QStringLiteral("name the capture FILE to decode"));
    options.captureFile = positional.front();
    parsed.options = options;
    return parsed;
  }
  if (!options.capture.isEmpty()) {
    const QFileInfo capture(options.capture);
    const QFileInfo folder(capture.absolutePath());
    if (capture.isDir() || !folder.isDir() || !folder.isWritable() ||
        (capture.exists() && !capture.isWritable()))
      return Refuse(QStringLiteral("--capture: cannot write %1").arg(options.capture));
  }
  if (options.command == Command::Check) {
    // A check with no server to record it on would fail only after the whole check.
    QString why;
    CheckServer((given & kServer) ? std::optional(options.server) : std::nullopt, why);
    if (!why.isEmpty()) return Refuse(why);
  }
  if (given & ~command->takes & kTagsFrom)
    return Refuse(QStringLiteral("--tags-from is for write and flash"));
  if (!tagsFrom.isEmpty()) {
    if (const QString why = ReadTagList(tagsFrom, options); !why.isEmpty()) return Refuse(why);
  }
  if (const QString why = TakePositional(options, positional); !why.isEmpty()) return Refuse(why);
  if (!options.output.isEmpty()) {
    const QString suffix = QFileInfo(options.output).suffix().toLower();
    if (suffix != QLatin1String("atc") && suffix != QLatin1String("json"))
      return Refuse(QStringLiteral("-o: the file's name ends in .atc or .json"));
    const QFileInfo folder(QFileInfo(options.output).absolutePath());
    if (!folder.isDir() || !folder.isWritable())
      return Refuse(QStringLiteral("-o: cannot write into %1").arg(folder.filePath()));
  }
  if (!options.image.isEmpty()) {
    if (const QString why = CheckFirmwareFile(options.image); !why.isEmpty()) return Refuse(why);
  }
  if (options.command == Command::Write) {
    if (options.settings.file.isEmpty() && sets.isEmpty())
      return Refuse(QStringLiteral("write needs a settings FILE (.atc, .json) or --set KEY=VALUE"));
    const QString file = options.settings.file;
    if (const QString why = ReadSettingsInput(file, sets, options.settings); !why.isEmpty())
      return Refuse(why);
  }
  parsed.options = options;
  return parsed;
}

QString UnreadableFile(const QString& path) {
  const QFileInfo info(path);
  QString why;
  if (!info.exists()) {
    why = QStringLiteral("no such file");
  } else if (info.isDir()) {
    why = QStringLiteral("it is a folder");
  } else {
    QFile file(path);
    why = file.open(QIODevice::ReadOnly) ? QStringLiteral("it cannot be read")
                                         : file.errorString();
  }
  return path + QStringLiteral(": cannot read it: ") + why;
}

bool CommandReadsSettings(Command command) {
  switch (command) {
    case Command::Adapters:
    case Command::Scan:
    case Command::Flash:
    case Command::Recover:
    case Command::Check:
    case Command::Decode:
      return false;
    default:
      return true;
  }
}

}  // namespace vx::cli
