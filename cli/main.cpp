// vxorial-cli: see Cli.h; `vxorial-cli --help` lists the commands.
#include <QCoreApplication>
#include <QTextStream>
#include <csignal>
#include <cstdio>

#include "Cli.h"
#include "Output.h"

int main(int argc, char** argv) {
  // A closed standard output (a pipe's reader gone) is a failed write, which ends the job as
  // Ctrl+C ends it (Output), instead of killing the program with the session open.
  std::signal(SIGPIPE, SIG_IGN);
  QCoreApplication app(argc, argv);
  QTextStream out(stdout);
  QTextStream err(stderr);
  QStringList args = QCoreApplication::arguments();
  args.removeFirst();
  const vx::cli::Parsed parsed = vx::cli::ParseArguments(args);
  if (!parsed.options) {
    // With --json (before any "--") a refused command line is an error and a result too.
    const qsizetype end = args.indexOf(QStringLiteral("--"));
    const bool json = args.mid(0, end < 0 ? args.size() : end).contains(QStringLiteral("--json"));
    if (parsed.status != vx::cli::kExitOk && json) {
      vx::cli::Output output(out, err, true, false);
      output.Message(parsed.why);
      output.Result(parsed.status);
      return parsed.status;
    }
    (parsed.status == vx::cli::kExitOk ? out : err) << parsed.text;
    return parsed.status;
  }
  return vx::cli::Run(*parsed.options, out, err);
}
