// Several firmware updates at once through vxorial-cli, as a script runs it: the program against
// the virtual adapter's driver libraries, on real time, each tag's bootloader taking one pass.
// Times, in one run:
//
//   one adapter, one tag                      T1
//   two adapters, one tag each, in parallel   T2     ratio T2 / T1 (the aim: at most 1.05)
//   one adapter, N tags one after another     TN     against N x T1, each tag's own time and
//                                                    what the run spent beyond them
//
// Every update brings its own sessions (the tag's bootloader is found in a session opened for
// it, and the next tag needs a scan of the running tags again), so N tags through one adapter
// cost N updates; the links of two adapters run side by side in the tool's one event loop, so
// their pauses and waits overlap.
//
//   bench_batch_flash [N]      (default 3)
//
// VX_BENCH_CLI names another build of the tool to time (one built before a change, say).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

namespace {

struct Result {
  double seconds = 0;
  int status = -1;
  QList<double> tagSeconds;  // from the summary, when several tags went
};

// One run of the tool on a scenario of `adapters` adapters of the maker's driver, with the tags
// given as (adapter, number), all with a bootloader of 2.01.
Result Flash(const QTemporaryDir& dir, const QString& name, const QList<QPair<int, int>>& tags,
             int adapters) {
  const QString conf = dir.filePath(name + QStringLiteral(".conf"));
  QFile file(conf);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::exit(2);
  for (int a = 0; a < adapters; ++a)
    file.write(QStringLiteral("adapter vx serial=%1\n").arg(1001 + a).toUtf8());
  QStringList names;
  for (const auto& [adapter, number] : tags) {
    file.write(QStringLiteral("tag adapter=%1 number=%2 firmware=ZARO-2.09 loader=NRFLDR-2.01 "
                              "found_after=1000 power_cycles=0\n")
                   .arg(adapter)
                   .arg(number)
                   .toUtf8());
    names << QStringLiteral("DADI%1").arg(number);
  }
  file.close();

  QProcess cli;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VX_SIM_CONFIG"), conf);
  env.insert(QStringLiteral("VX_FTDI_LIBRARY"), QStringLiteral(VX_SIM_DIR "/libftd2xx.so"));
  env.insert(QStringLiteral("VX_VENDOR_LIBRARY"), QStringLiteral(VX_SIM_DIR "/libpbusb.so"));
  cli.setProcessEnvironment(env);
  cli.setWorkingDirectory(dir.path());
  QElapsedTimer clock;
  clock.start();
  const QString program = qEnvironmentVariableIsEmpty("VX_BENCH_CLI")
                              ? QStringLiteral(VX_CLI)
                              : qEnvironmentVariable("VX_BENCH_CLI");
  cli.start(program, QStringList{QStringLiteral("--json"), QStringLiteral("flash")} + names +
                         QStringList{QStringLiteral(VX_IMAGE)});
  if (!cli.waitForFinished(30 * 60 * 1000)) std::exit(2);
  Result r;
  r.seconds = clock.elapsed() / 1000.0;
  r.status = cli.exitCode();
  for (const QByteArray& line : cli.readAllStandardOutput().split('\n')) {
    const QJsonObject row = QJsonDocument::fromJson(line).object();
    if (row.contains(QStringLiteral("result")))
      r.tagSeconds << row.value(QStringLiteral("seconds")).toDouble();
  }
  if (r.status != 0) {
    std::fprintf(stderr, "%s: status %d\n%s\n", qPrintable(name), r.status,
                 cli.readAllStandardError().constData());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 3;
  if (n < 2) {
    std::fprintf(stderr, "usage: bench_batch_flash [N of at least 2]\n");
    return 2;
  }
  QTemporaryDir dir;
  if (!dir.isValid()) return 2;

  const Result one = Flash(dir, QStringLiteral("one"), {{1001, 12}}, 1);
  std::printf("one adapter, one tag:                %6.1f s\n", one.seconds);
  std::fflush(stdout);
  const Result two = Flash(dir, QStringLiteral("two"), {{1001, 12}, {1002, 14}}, 2);
  std::printf("two adapters, one tag each:          %6.1f s   ratio to one tag %.2f\n", two.seconds,
              two.seconds / one.seconds);
  std::fflush(stdout);
  QList<QPair<int, int>> many;
  for (int i = 0; i < n; ++i) many.append({1001, 20 + i});
  const Result serial = Flash(dir, QStringLiteral("many"), many, 1);
  std::printf("one adapter, %d tags:                 %6.1f s   %d x one tag %.1f s, ratio %.2f\n",
              n, serial.seconds, n, n * one.seconds, serial.seconds / (n * one.seconds));
  if (serial.tagSeconds.size() == n) {
    std::printf("  each tag from its connection to its end:");
    for (double s : serial.tagSeconds) std::printf(" %.1f s", s);
    std::printf(
        "\n  beyond the tags' own time (discovery, the session and scan of each, the close): %.1f "
        "s\n",
        serial.seconds - [&] {
          double sum = 0;
          for (double s : serial.tagSeconds) sum += s;
          return sum;
        }());
  }
  return 0;
}
