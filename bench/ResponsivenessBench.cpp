// How long the window's main thread is held up while an operation runs: the window on its real
// threads and timers over the virtual adapter, driven by clicks on its named buttons, with a
// 10 ms heartbeat timer on the main thread that records the longest time between two of its
// ticks. A main thread that sleeps, blocks in a request or does a long piece of work in one
// handler shows as a gap of that length; one that only ever waits on its timers shows gaps of
// a tick and the machine's jitter. Each scenario is measured from its first click until the
// window shows the operation done, and 2.5 s on, so that work an operation leaves for later
// (a timed wait's end, a second request) is in it too:
//
//   one-pass update        "Запустить загрузчик..." on a tag of bootloader 2.01, the 4096-byte
//                          demo image, until the update is done and its session closed
//   two-pass update        the same on bootloader 2.00: the eraser, the 120 s wait for the
//                          erased tag's restart, then the image (skipped with --quick)
//   production check       "Подключиться" in the production check, the registration server (the
//                          project's own, started here with --delay-ms 8000) answering each
//                          record after 8 s, until "Проверка Завершена", both records taken and
//                          the session open again for the next tag
//   live values stopped    "Получать параметры", a second of values, "Не получать параметры",
//                          until the read and write buttons can be pressed again
//   session closed         "Отключить Адаптер" with a tag connected, until "Начать поиск" can be
//                          pressed again
//   window closed          "Подключиться" in the production check, the window closed a second
//                          into the start's registration (the 8 s server), then the window torn
//                          down as the program does when its event loop ends
//
//   bench_responsiveness [--quick] [ftdi] [--only WORDS]
//
// (the maker's driver unless ftdi; --only runs the scenarios whose names hold WORDS, e.g.
// --only "live values").
//
// One line per scenario on standard output, "<scenario> … longest gap N ms", and a last line
// that says whether every scenario stayed within 50 ms; every gap over 50 ms, with the log's
// lines either side of it, goes to standard error.
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "WindowBench.h"
#include "sim/DadiTag.h"
#include "sim/Radio.h"
#include "sim/TagDevice.h"

// The registration server the window registers with: the one built with the benchmark.
#define VX_REGSERVER VX_REGSERVER_BUILT
#include "RawHttp.h"

namespace {

using namespace vxbench;
using namespace std::chrono_literals;

constexpr int kHeartbeatMs = 10;
constexpr double kGoalMs = 50;
// How long a scenario is watched after the window shows it done.
constexpr int kTailMs = 2500;
constexpr int kServerDelayMs = 8000;
// Longer than a two-pass update on a loaded two-core machine.
constexpr int kUpdateLimitMs = 900000;

const QString kSessionIdle = QStringLiteral("Начать поиск");
const QString kConnected = QStringLiteral("Отключить метку");
const QString kLiveIdle = QStringLiteral("Получать параметры");
const QString kLiveRunning = QStringLiteral("Не получать параметры");
const QString kUpdateIdle =
    QStringLiteral("Запустить загрузчик в BLE метке и приступить к прошивке");
const QString kUpdated = QStringLiteral("Прошивка выполнена успешно!");
const QString kLoaderRead = QStringLiteral("Версия загрузчика считана");
const QString kCheckDone = QStringLiteral("Проверка Завершена");
const QString kRecorded = QStringLiteral("Прибор успешно добавлен в базу");
const QString kSessionOpened = QStringLiteral("Адаптер RI Darez - USB подключен");

// The window's event log read as it grows, only the new lines at each look, so that watching
// it costs the main thread next to nothing however long it gets. Gone with the window, it keeps
// what it had read.
class LogWatch {
 public:
  explicit LogWatch(QPlainTextEdit* box) : box_(box) {}

  // Lines seen so far that end with `text`.
  size_t Count(const QString& text) {
    Read();
    size_t n = 0;
    for (const QString& line : lines_) n += line.endsWith(text);
    return n;
  }
  QString Last() {
    Read();
    return lines_.empty() ? QString() : lines_.back();
  }
  void PrintTail(int count) {
    Read();
    for (size_t i = lines_.size() > size_t(count) ? lines_.size() - count : 0; i < lines_.size();
         ++i)
      std::fprintf(stderr, "  %s\n", lines_[i].toUtf8().constData());
  }

 private:
  void Read() {
    if (!box_) return;
    const QTextDocument* doc = box_->document();
    // The user's level filter redraws the log from its start.
    if (doc->blockCount() < static_cast<int>(lines_.size())) lines_.clear();
    // The last block may still grow; it is read again next time.
    if (!lines_.empty()) lines_.pop_back();
    for (QTextBlock b = doc->findBlockByNumber(static_cast<int>(lines_.size())); b.isValid();
         b = b.next())
      lines_.push_back(b.text());
  }

  QPointer<QPlainTextEdit> box_;
  std::vector<QString> lines_;
};

// One step of a scenario: what the user does (nothing when empty; false when the window did
// not let it be done), then what the window shows when the step is over.
struct Step {
  const char* what;
  std::function<bool()> act;
  std::function<bool()> until;
  int limitMs = kStateLimitMs;
};

struct Gap {
  double ms = 0;
  QString before;         // the log's last line at the tick before the gap
  QString after;          // and at the tick that ended it
  const char* step = "";  // the step the tick before the gap worked on
};

struct Gaps {
  Gap longest;
  std::vector<Gap> over;  // every gap over the goal, in their order
};

// Runs `steps` one after another on the main thread's event loop, each act in a tick of a
// 10 ms heartbeat and each state looked for at every tick, then `tailMs` more; the longest time
// between two ticks, or nothing when a step's state did not come.
std::optional<Gaps> RunSteps(const std::vector<Step>& steps, LogWatch& log, int tailMs) {
  QEventLoop loop;
  QTimer beat;
  beat.setTimerType(Qt::PreciseTimer);
  beat.setInterval(kHeartbeatMs);
  Gaps gaps;
  bool failed = false;
  size_t step = 0;
  bool acted = false;
  Clock::time_point last = Clock::now();
  Clock::time_point stepStart = last;
  std::optional<Clock::time_point> doneAt;
  QString lineBefore = log.Last();
  const char* stepBefore = steps.front().what;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    // The gap ends when the tick begins: what this tick does counts towards the next one.
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
    const QString line = log.Last();
    if (ms > kGoalMs) gaps.over.push_back({ms, lineBefore, line, stepBefore});
    if (ms > gaps.longest.ms) gaps.longest = {ms, lineBefore, line, stepBefore};
    lineBefore = line;
    // What this tick works on; a gap after it is that step's.
    stepBefore = doneAt ? "the time after" : steps[step].what;
    if (doneAt) {
      if (now - *doneAt >= std::chrono::milliseconds(tailMs)) loop.quit();
      return;
    }
    if (!acted) {
      acted = true;
      stepStart = now;
      if (steps[step].act && !steps[step].act()) {
        std::fprintf(stderr, "%s: the window did not let it be done\n", steps[step].what);
        failed = true;
        loop.quit();
        return;
      }
    }
    if (steps[step].until && !steps[step].until()) {
      if (now - stepStart > std::chrono::milliseconds(steps[step].limitMs)) {
        std::fprintf(stderr, "%s: not there after %d s; the log ends:\n", steps[step].what,
                     steps[step].limitMs / 1000);
        log.PrintTail(25);
        failed = true;
        loop.quit();
      }
      return;
    }
    acted = false;
    if (++step == steps.size()) doneAt = Clock::now();
  });
  beat.start();
  loop.exec();
  if (failed) return std::nullopt;
  return gaps;
}

// The window's named controls, looked up as a user finds them: by what they are.
template <typename T>
T* Control(QWidget& form, const char* name) {
  T* control = form.findChild<T*>(QString::fromLatin1(name));
  if (!control) std::fprintf(stderr, "the window has no %s\n", name);
  return control;
}

// A click on the button of that name; false when there is none, or it cannot be pressed.
bool Click(QWidget& form, const char* name) {
  QPushButton* button = Control<QPushButton>(form, name);
  if (!button || !button->isEnabled()) return false;
  button->click();
  return true;
}

bool Caption(QWidget& form, const char* name, const QString& text, bool enabled = true) {
  const QPushButton* button = Control<QPushButton>(form, name);
  return button && button->text() == text && (!enabled || button->isEnabled());
}

// The registration server program, run for the benchmark with each record answered after
// `delayMs`, on a free loopback port.
class RegServer {
 public:
  explicit RegServer(int delayMs)
      : process_({"--listen", "127.0.0.1:0", "--database",
                  folder_.filePath("registrations.sqlite").toStdString(), "--delay-ms",
                  std::to_string(delayMs)},
                 folder_.filePath("regserver.log").toStdString()) {}
  int Port() const { return process_.Port(); }
  std::string Settings() const {
    return "[SERVER]\nHost=127.0.0.1\nPort=" + std::to_string(Port()) + "\n";
  }

 private:
  QTemporaryDir folder_;
  vx::test::ServerProcess process_;
};

// The program's own libcurl client to that server, which also says when a request has gone
// out, from whichever thread sends it.
class WatchedHttp : public vx::check::HttpClient {
 public:
  vx::check::HttpResult Get(const vx::check::HttpRequest& request) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      ++started_;
    }
    changed_.notify_all();
    return curl_.Get(request);
  }
  // Waits (off the main thread) until `n` requests have gone out; false after `limit` or once
  // Cancel() was called.
  bool WaitStarted(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] { return cancelled_ || started_ >= n; }) &&
           !cancelled_;
  }
  void Cancel() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      cancelled_ = true;
    }
    changed_.notify_all();
  }

 private:
  vx::check::CurlHttpClient curl_;
  std::mutex lock_;
  std::condition_variable changed_;
  int started_ = 0;
  bool cancelled_ = false;
};

// A virtual bus of its own for each scenario, with one adapter behind `backend`.
struct Bench {
  vxsim::Backend backend;
  vxsim::VirtualBus bus{vx::SystemClock()};
  std::shared_ptr<vxsim::VirtualAdapter> adapter;

  explicit Bench(vxsim::Backend b) : backend(b) {
    bus.MakeCurrent();
    adapter = vxtest::AddRadioAdapter(bus, backend);
  }
};

// The first tag listed picked, and "Подключиться".
bool ConnectListed(TMainForm& form) {
  QListWidget* tags = Control<QListWidget>(form, "TagList");
  if (!tags) return false;
  tags->setCurrentRow(0);
  return Click(form, "ConnectBtn");
}

// The steps that open a session and connect the one tag heard: what comes before a scenario.
std::vector<Step> OpenAndConnect(TMainForm& form, LogWatch& log) {
  return {
      {"the adapter", {}, [&] { return form.Adapters().Selected() != nullptr; }},
      {"the session opened and a tag heard", [&] { return Click(form, "SessionBtn"); },
       [&] {
         const QListWidget* tags = Control<QListWidget>(form, "TagList");
         return tags && tags->count() > 0;
       }},
      {"the tag connected and its versions read", [&] { return ConnectListed(form); },
       [&] { return Caption(form, "ConnectBtn", kConnected) && log.Count(kLoaderRead) > 0; }},
  };
}

// Lets what a step started settle before the measured part begins.
Step Settle(int ms) {
  auto start = std::make_shared<Clock::time_point>();
  return {"a pause",
          [start] {
            *start = Clock::now();
            return true;
          },
          [start, ms] { return Clock::now() - *start >= std::chrono::milliseconds(ms); }};
}

bool Prepare(std::vector<Step> steps, LogWatch& log) {
  steps.push_back(Settle(1000));
  return RunSteps(steps, log, 0).has_value();
}

// The tag of a firmware update: ZARO-2.09 over `loader`, whose pauses are short so that the
// program's waits, not the model's, make the time.
vxsim::TagDevice UpdateTag(Bench& bench, const std::string& loader) {
  vxsim::DadiTagConfig firmware;
  firmware.number = 21;
  firmware.firmware = "ZARO-2.09";
  firmware.loader = loader;
  vxsim::BootloaderConfig bootloader;
  bootloader.eraseMs = 500;
  bootloader.rebootMs = 300;
  vxsim::TagDevice tag(firmware, bootloader);
  tag.AddTo(*bench.adapter);
  return tag;
}

std::optional<Gaps> Update(vxsim::Backend backend, const std::string& loader) {
  Bench bench(backend);
  vxsim::TagDevice tag = UpdateTag(bench, loader);
  BenchWindow window({"-startprog"});
  TMainForm& form = window.form;
  LogWatch log(form.ui->EventLogBox);
  if (!Prepare(OpenAndConnect(form, log), log)) return std::nullopt;
  QComboBox* file = Control<QComboBox>(form, "ImageFileBox");
  if (!file) return std::nullopt;
  file->setEditText(QStringLiteral(VX_IMAGE));
  const std::optional<Gaps> gaps = RunSteps(
      {{"the update done and its session closed", [&] { return Click(form, "UpdateBtn"); },
        [&] {
          return log.Count(kUpdated) > 0 && Caption(form, "UpdateBtn", kUpdateIdle, false) &&
                 Caption(form, "SessionBtn", kSessionIdle);
        },
        kUpdateLimitMs}},
      log, kTailMs);
  if (gaps && tag.Firmware() != "ZARO-2.10") {
    std::fprintf(stderr, "the tag runs %s after the update\n", tag.Firmware().c_str());
    return std::nullopt;
  }
  return gaps;
}

// The production check's tag, every check passing at once.
void CheckTag(Bench& bench) {
  bench.adapter->AddTag(std::make_shared<vxsim::DadiTag>(PassingCheckTag()));
}

// The check mode's session open and the tag heard, ready for "Подключиться".
std::vector<Step> OpenForCheck(TMainForm& form) {
  return {
      {"the adapter", {}, [&] { return form.Adapters().Selected() != nullptr; }},
      {"the session opened and a tag heard", [&] { return Click(form, "SessionBtn"); },
       [&] {
         const QListWidget* tags = Control<QListWidget>(form, "TagList");
         return tags && tags->count() > 0;
       }},
  };
}

std::optional<Gaps> ProductionCheck(vxsim::Backend backend, const RegServer& server) {
  Bench bench(backend);
  CheckTag(bench);
  WatchedHttp http;
  BenchWindow window({"-startcheck"}, server.Settings().c_str(), &http);
  TMainForm& form = window.form;
  LogWatch log(form.ui->EventLogBox);
  if (!Prepare(OpenForCheck(form), log)) return std::nullopt;
  return RunSteps({{"the check done, both records taken and the session open again",
                    [&] { return ConnectListed(form); },
                    [&] {
                      const QLabel* result = Control<QLabel>(form, "CheckResultLabel");
                      return result && result->text() == kCheckDone && log.Count(kRecorded) >= 2 &&
                             log.Count(kSessionOpened) >= 2;
                    }}},
                  log, kTailMs);
}

// A tag of the configuration pages whose tilt sensor measures (the slowest rate), so that it
// has live values to send.
void ConfigTag(Bench& bench) {
  vxsim::DadiTagConfig config;
  config.number = 42;
  config.firmware = "ZARO-2.09";
  auto tag = std::make_shared<vxsim::DadiTag>(config);
  vxsim::TagState state = tag->State();
  state.record[vxsim::kTiltModeOffset] = 1;
  tag->Restore(state);
  bench.adapter->AddTag(tag);
}

std::optional<Gaps> LiveValuesStopped(vxsim::Backend backend) {
  Bench bench(backend);
  ConfigTag(bench);
  BenchWindow window;
  TMainForm& form = window.form;
  LogWatch log(form.ui->EventLogBox);
  if (!Prepare(OpenAndConnect(form, log), log)) return std::nullopt;
  auto running = std::make_shared<Clock::time_point>();
  return RunSteps({{"the live values running", [&] { return Click(form, "LiveValuesBtn"); },
                    [&] {
                      *running = Clock::now();
                      return Caption(form, "LiveValuesBtn", kLiveRunning);
                    }},
                   {"a second of live values", {}, [&] { return Clock::now() - *running >= 1s; }},
                   {"the live values stopped and the settings buttons back",
                    [&] { return Click(form, "LiveValuesBtn"); },
                    [&] {
                      const QPushButton* read = Control<QPushButton>(form, "ReadSettingsBtn");
                      const QPushButton* write = Control<QPushButton>(form, "WriteSettingsBtn");
                      return Caption(form, "LiveValuesBtn", kLiveIdle) && read &&
                             read->isEnabled() && write && write->isEnabled();
                    }}},
                  log, kTailMs);
}

std::optional<Gaps> SessionClosed(vxsim::Backend backend) {
  Bench bench(backend);
  ConfigTag(bench);
  BenchWindow window;
  TMainForm& form = window.form;
  LogWatch log(form.ui->EventLogBox);
  if (!Prepare(OpenAndConnect(form, log), log)) return std::nullopt;
  return RunSteps({{"the session closed", [&] { return Click(form, "SessionBtn"); },
                    [&] { return Caption(form, "SessionBtn", kSessionIdle); }}},
                  log, kTailMs);
}

std::optional<Gaps> WindowClosedDuringRegistration(vxsim::Backend backend,
                                                   const RegServer& server) {
  Bench bench(backend);
  CheckTag(bench);
  WatchedHttp http;
  auto window =
      std::make_unique<BenchWindow>(QStringList{"-startcheck"}, server.Settings().c_str(), &http);
  QPointer<TMainForm> form = &window->form;
  LogWatch log(form->ui->EventLogBox);
  if (!Prepare(OpenForCheck(*form), log)) return std::nullopt;
  // The user closes the window a second into the start's registration: the close comes as an
  // event into the main thread's queue, however busy the main thread is. The form outlives
  // this thread unless its close is in the queue already; a close queued for a form gone
  // meanwhile is dropped with it.
  std::atomic<bool> closeSent = false;
  TMainForm* target = form.data();
  std::thread user([&http, &closeSent, target] {
    if (!http.WaitStarted(1, std::chrono::milliseconds(kStateLimitMs))) return;
    std::this_thread::sleep_for(1s);
    QMetaObject::invokeMethod(
        target, [target] { target->close(); }, Qt::QueuedConnection);
    closeSent = true;
  });
  const std::optional<Gaps> gaps = RunSteps(
      {{"the registration begun and the window closed", [&] { return ConnectListed(*form); },
        [&] { return closeSent && form && !form->isVisible() && form->ClosedForGood(); }},
       // The window closed for good (its session's last commands went out on its timers): the
       // program's event loop ends, and the form goes after it.
       {"the window torn down",
        [&] {
          window.reset();
          return true;
        },
        {}}},
      log, kTailMs);
  http.Cancel();
  user.join();
  return gaps;
}

void Report(const char* scenario, const std::optional<Gaps>& gaps, bool& allWithin,
            bool& finished) {
  if (!gaps) {
    std::printf("%s … did not finish\n", scenario);
    std::fflush(stdout);
    allWithin = finished = false;
    return;
  }
  std::printf("%s … longest gap %.0f ms\n", scenario, gaps->longest.ms);
  std::fflush(stdout);
  double overMs = 0;
  for (const Gap& gap : gaps->over) overMs += gap.ms;
  std::fprintf(stderr, "%s: %zu gaps over %.0f ms, %.1f s in all\n", scenario, gaps->over.size(),
               kGoalMs, overMs / 1000.0);
  for (const Gap& gap : gaps->over)
    std::fprintf(stderr, "  %6.0f ms in \"%s\", after \"%s\", ending at \"%s\"\n", gap.ms, gap.step,
                 gap.before.toUtf8().constData(), gap.after.toUtf8().constData());
  allWithin = allWithin && gaps->longest.ms <= kGoalMs;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;  // the scenarios whose names hold it
  vxsim::Backend backend = vxsim::Backend::Vendor;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "ftdi") == 0) {
      backend = vxsim::Backend::Ftdi;
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_responsiveness [--quick] [ftdi] [--only WORDS]\n");
      return 2;
    }
  }
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // The server named in each window's settings file, not one of the environment's, and no
  // proxy on the way to it.
  unsetenv("VX_REGISTRATION_SERVER");
  const char* noProxy = std::getenv("no_proxy");
  setenv("no_proxy",
         noProxy && *noProxy ? (std::string(noProxy) + ",127.0.0.1").c_str() : "127.0.0.1", 1);
  QApplication app(argc, argv);
  // The windows come and go; the benchmark's own loops decide when it ends.
  app.setQuitOnLastWindowClosed(false);

  const RegServer server(kServerDelayMs);
  if (!server.Port()) {
    std::fprintf(stderr, "the registration server did not start\n");
    return 1;
  }
  bool allWithin = true;
  bool finished = true;
  const auto run = [&](const char* scenario, const std::function<std::optional<Gaps>()>& measure) {
    if (only.empty() || std::strstr(scenario, only.c_str()))
      Report(scenario, measure(), allWithin, finished);
  };
  run("one-pass update", [&] { return Update(backend, "NRFLDR-2.01"); });
  if (!quick) run("two-pass update", [&] { return Update(backend, "NRFLDR-2.00"); });
  run("production check, server answering after 8 s",
      [&] { return ProductionCheck(backend, server); });
  run("live values stopped", [&] { return LiveValuesStopped(backend); });
  run("session closed with a tag connected", [&] { return SessionClosed(backend); });
  run("window closed during a registration",
      [&] { return WindowClosedDuringRegistration(backend, server); });
  std::printf("every scenario within %.0f ms: %s\n", kGoalMs, allWithin ? "yes" : "no");
  return finished ? 0 : 1;
}
