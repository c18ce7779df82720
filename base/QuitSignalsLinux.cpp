#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

#include "QuitSignals.h"

namespace vx {

namespace {

// [0] is read by the main loop, [1] written by the handler.
int g_pair[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Only async-signal-safe calls here; a full socket means a byte is already waiting.
  [[maybe_unused]] const ssize_t n = ::write(g_pair[1], &byte, 1);
  errno = saved;
}

void SetAction(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit, QObject* parent)
    : QObject(parent), onQuit_(std::move(onQuit)) {
  if (g_pair[0] >= 0) return;  // another instance holds the signals
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pair) != 0) {
    g_pair[0] = g_pair[1] = -1;
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(g_pair[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Readable(); });
  // SA_RESETHAND: the first signal asks for an orderly end, a second one ends at once.
  SetAction(SIGTERM, &OnSignal, SA_RESTART | SA_RESETHAND);
  SetAction(SIGINT, &OnSignal, SA_RESTART | SA_RESETHAND);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  SetAction(SIGTERM, SIG_DFL, 0);
  SetAction(SIGINT, SIG_DFL, 0);
  notifier_.reset();
  ::close(g_pair[0]);
  ::close(g_pair[1]);
  g_pair[0] = g_pair[1] = -1;
}

void QuitSignals::Readable() {
  char bytes[16];
  while (::read(g_pair[0], bytes, sizeof bytes) > 0) {
  }
  if (onQuit_) onQuit_();
}

}  // namespace vx
