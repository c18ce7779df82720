// vxorial-cli: see Cli.h; `vxorial-cli --help` lists the commands.
#include <QCoreApplication>
#include <QTextStream>
#include <csignal>
#include <cstdio>

#include "Cli.h"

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
    (parsed.status == vx::cli::kExitOk ? out : err) << parsed.text;
    return parsed.status;
  }
  return vx::cli::Run(*parsed.options, out, err);
}
