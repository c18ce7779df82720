// vxorial-regserver: the reference production registration server (see UsageText).
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "server/RegServer.h"

int main(int argc, char** argv) {
  const vx::server::ParsedOptions parsed =
      vx::server::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(vx::server::UsageText().c_str(), stdout);
    return 0;
  }
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "vxorial-regserver: %s\n\n%s", parsed.error.c_str(),
                 vx::server::UsageText().c_str());
    return 2;
  }

  // Blocked before any thread starts, so only sigwait below ever takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  vx::server::RegServer server(parsed.options);
  std::string error;
  if (!server.Start(error)) {
    std::fprintf(stderr, "vxorial-regserver: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  std::fprintf(stderr, "vxorial-regserver: stopped\n");
  return 0;
}
