// Shared pieces of the benchmarks that run the whole window on its real threads and timers over
// the virtual adapter: waiting for a state with a generous limit (a busy machine gives slower
// figures, not none), the engineer's answers to the window's questions, a registration server
// that answers at once, and the report line of a wait set against the hardware's own delays.
#pragma once

#include <QApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "RealThreads.h"
#include "check/HttpClient.h"
#include "sim/DadiTag.h"

namespace vxbench {

// A tag of the production check whose every check passes at once, the operator doing at once
// what the prompts ask.
inline vxsim::DadiTagConfig PassingCheckTag() {
  vxsim::DadiTagConfig config;
  config.number = 1201;
  config.firmware = "ZARO-2.09";
  config.voltage = 612;  // the measuring circuit passes
  config.bench.nfcAfterMs = 0;
  config.bench.stillMs = 0;
  config.bench.movedAfterMs = 0;
  return config;
}

using Clock = std::chrono::steady_clock;

// Long enough for anything the window waits for on a loaded two-core machine; a state that is
// not there by then is not coming.
inline constexpr int kStateLimitMs = 180000;

inline double MsSince(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs the event loop until `pred` holds. On failure it says what did not come and prints the
// end of the window's log.
inline bool WaitForState(TMainForm& form, const std::function<bool()>& pred, const char* what,
                         int limitMs = kStateLimitMs) {
  if (vxtest::WaitReal(pred, limitMs, 1)) return true;
  std::fprintf(stderr, "%s: not there after %d s; the log ends:\n", what, limitMs / 1000);
  std::vector<QString> lines;
  const QTextDocument* doc = form.ui->EventLogBox->document();
  for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) lines.push_back(b.text());
  for (size_t i = lines.size() > 25 ? lines.size() - 25 : 0; i < lines.size(); ++i)
    std::fprintf(stderr, "  %s\n", lines[i].toUtf8().constData());
  return false;
}

// Discovery has found and chosen the adapter.
inline bool WaitForAdapter(TMainForm& form) {
  return WaitForState(
      form, [&] { return form.Adapters().Selected() != nullptr; }, "the adapter");
}

// Every question is answered "Yes" (the write's warning about the tilt sensor).
class YesDialogs : public vx::Dialogs {
  vx::DialogResult MessageBox(QWidget*, const QString&, const QString&, vx::DialogIcon,
                              vx::DialogButtons buttons) override {
    return buttons == vx::DialogButtons::YesNo ? vx::DialogResult::Yes : vx::DialogResult::Ok;
  }
  QString OpenFileName(QWidget*) override { return {}; }
  QString SaveFileName(QWidget*, const QString&, const QString&) override { return {}; }
};

// A registration server that takes every record at once: its own time is not the program's.
class InstantRegistry : public vx::check::HttpClient {
 public:
  vx::check::HttpResult Get(const vx::check::HttpRequest&) override {
    ++requests;
    return vx::check::HttpResult::Answer(200, "OK");
  }
  int requests = 0;
};

// One wait against the virtual hardware's own delays on its path.
inline void Report(const char* backend, const char* what, double ms, double hardwareMs) {
  std::printf("%-7s %-24s %8.0f ms  hardware %6.0f ms  program %6.0f ms (%.0f %%)\n", backend, what,
              ms, hardwareMs, ms - hardwareMs, 100.0 * (ms - hardwareMs) / ms);
}

inline const char* BackendName(vxsim::Backend backend) {
  return backend == vxsim::Backend::Ftdi ? "FTDI" : "maker's";
}

// The window as the engineer starts it, on its real threads, with a program folder of its own:
// `settings` is written to its VXOrialConf.ini first, and `http` (if any) is its server link.
struct BenchWindow {
  explicit BenchWindow(QStringList args = {}, const char* settings = nullptr,
                       vx::check::HttpClient* http = nullptr)
      : form(std::move(args), Seams(settings, http)) {
    form.show();
  }

  QTemporaryDir folder;
  vxtest::FixedUserNames user{"bench"};
  YesDialogs dialogs;
  TMainForm form;

 private:
  FormSeams Seams(const char* settings, vx::check::HttpClient* http) {
    if (settings) {
      QFile ini(folder.filePath("VXOrialConf.ini"));
      if (!ini.open(QIODevice::WriteOnly) || ini.write(settings) < 0)
        std::fprintf(stderr, "cannot write %s\n", qPrintable(ini.fileName()));
    }
    FormSeams seams = vxtest::RealThreadSeams(folder.path(), &user, &dialogs);
    seams.http = http;
    return seams;
  }
};

// The median of a wait's rounds.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A window bench's main: offscreen unless a platform is set, the number of rounds from the first
// argument (`defaultRounds` without one), then `run` through the FTDI back-end and the maker's.
// Returns what the first back-end that did not get there returned, or 0.
inline int RunThroughBothBackends(int argc, char** argv, int defaultRounds,
                                  const std::function<int(vxsim::Backend, int)>& run) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : defaultRounds;
  for (vxsim::Backend backend : {vxsim::Backend::Ftdi, vxsim::Backend::Vendor}) {
    if (const int rc = run(backend, rounds)) {
      std::fprintf(stderr, "the %s back-end did not get there\n", BackendName(backend));
      return rc;
    }
  }
  return 0;
}

}  // namespace vxbench
