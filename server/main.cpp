// vxorial-regserver: the reference production registration server (see UsageText), and its
// subcommand "passwd FILE USER" that sets a user's password in the users file.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "server/RegServer.h"
#include "server/Users.h"

namespace {

// One line from standard input; from a terminal without echo, after `prompt`.
bool ReadPassword(const char* prompt, std::string& password) {
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return ok;
}

int Passwd(const std::vector<std::string>& args) {
  if (args.size() != 2) {
    std::fputs(
        "usage: vxorial-regserver passwd FILE USER   (the password comes on standard input)\n",
        stderr);
    return 2;
  }
  std::string password, again;
  if (!ReadPassword(("Password for " + args[1] + ": ").c_str(), password)) {
    std::fputs("vxorial-regserver: no password given\n", stderr);
    return 1;
  }
  if (isatty(STDIN_FILENO) && (!ReadPassword("Again: ", again) || again != password)) {
    std::fputs("vxorial-regserver: the two passwords differ; nothing changed\n", stderr);
    return 1;
  }
  std::string error;
  if (!vx::server::SetPassword(args[0], args[1], password, error)) {
    std::fprintf(stderr, "vxorial-regserver: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "vxorial-regserver: password of %s set in %s\n", args[1].c_str(),
               args[0].c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "passwd") {
    return Passwd(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  const vx::server::ParsedOptions parsed = vx::server::ParseOptions(args);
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
  if (!server.Notice().empty()) {
    std::fprintf(stderr, "vxorial-regserver: %s\n", server.Notice().c_str());
  }
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.Stop();
  std::fprintf(stderr, "vxorial-regserver: stopped\n");
  return 0;
}
