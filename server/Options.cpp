#include "server/Options.h"

#include <fstream>
#include <set>

namespace vx::server {

namespace {

bool ReadNumber(const std::string& text, uint64_t max, uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value <= max;
}

// "ADDRESS:PORT" or "[IPv6]:PORT".
bool ParseListen(const std::string& text, std::string& host, int& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  uint64_t value = 0;
  if (!ReadNumber(text.substr(colon + 1), 65535, value)) return false;
  port = static_cast<int>(value);
  return true;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

const std::set<std::string> kFlags = {"refuse", "hang-up", "garbage", "error-status"};
const std::set<std::string> kValued = {"listen", "database",      "sync",    "workers",
                                       "users",  "trusted-proxy", "delay-ms"};

// The file's settings as options: "key = value" becomes "--key" "value"; '#' begins a comment
// line. False and the reason (with its line) when a line is none of the keys.
bool ReadConfig(const std::string& path, std::vector<std::string>& args, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "--config: cannot read " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string where = path + " line " + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      const std::string key = line.substr(0, line.find_first_of(" \t"));
      if (kFlags.count(key) == 0 || key != line) {
        error = where + (kValued.count(key)  ? key + " needs = and a value"
                         : kFlags.count(key) ? key + " takes no value"
                                             : "unknown key " + key);
        return false;
      }
      args.push_back("--" + key);
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    if (kValued.count(key) == 0) {
      error = where + (kFlags.count(key) ? key + " takes no value" : "unknown key " + key);
      return false;
    }
    args.push_back("--" + key);
    args.push_back(Trim(line.substr(eq + 1)));
  }
  return true;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& commandLine) {
  ParsedOptions p;
  // The file's settings first, so that the command line's count over them.
  std::vector<std::string> args;
  std::vector<std::string> rest;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] != "--config") {
      rest.push_back(commandLine[i]);
      continue;
    }
    if (i + 1 >= commandLine.size() || commandLine[i + 1].empty()) {
      p.error = "--config needs a file";
      return p;
    }
    if (!ReadConfig(commandLine[++i], args, p.error)) return p;
  }
  const size_t fromFile = args.size();
  args.insert(args.end(), rest.begin(), rest.end());

  bool proxiesFromCommandLine = false;
  auto fault = [&p](Fault f, const std::string& name) {
    if (p.options.fault != Fault::None && p.options.fault != f) {
      p.error = "only one fault at a time (" + name + ")";
    }
    p.options.fault = f;
  };
  for (size_t i = 0; i < args.size() && p.error.empty(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--help" || a == "-h") {
      p.help = true;
    } else if (a == "--listen") {
      if (!hasValue || !ParseListen(args[++i], p.options.host, p.options.port)) {
        p.error = "--listen needs ADDRESS:PORT";
      }
    } else if (a == "--database") {
      if (!hasValue || args[i + 1].empty()) {
        p.error = "--database needs a path or a postgresql:// URI";
      } else {
        p.options.database = args[++i];
      }
    } else if (a == "--sync") {
      const std::string v = hasValue ? args[++i] : "";
      if (v == "full" || v == "normal") {
        p.options.fullSync = v == "full";
      } else {
        p.error = "--sync needs full or normal";
      }
    } else if (a == "--workers") {
      uint64_t n = 0;
      if (!hasValue || !ReadNumber(args[++i], 256, n) || n == 0) {
        p.error = "--workers needs a number from 1 to 256";
      }
      p.options.limits.workers = static_cast<size_t>(n);
    } else if (a == "--users") {
      if (!hasValue || args[i + 1].empty()) {
        p.error = "--users needs a file (made by: vxorial-regserver passwd FILE USER)";
      } else {
        p.options.users = args[++i];
      }
    } else if (a == "--trusted-proxy") {
      if (!hasValue || args[i + 1].empty()) {
        p.error = "--trusted-proxy needs an address";
        break;
      }
      // The command line's proxies stand in place of the file's, as every other setting does.
      if (i >= fromFile && !proxiesFromCommandLine) {
        proxiesFromCommandLine = true;
        p.options.trustedProxies.clear();
      }
      const std::string list = args[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        const std::string one = Trim(list.substr(at, comma - at));
        if (!one.empty()) p.options.trustedProxies.push_back(one);
        at = comma + 1;
      }
    } else if (a == "--delay-ms") {
      uint64_t ms = 0;
      if (!hasValue || !ReadNumber(args[++i], 3600000, ms)) {
        p.error = "--delay-ms needs a number of milliseconds (at most 3600000)";
      }
      p.options.delayMs = static_cast<uint32_t>(ms);
    } else if (a == "--refuse") {
      fault(Fault::Refuse, a);
    } else if (a == "--hang-up") {
      fault(Fault::HangUp, a);
    } else if (a == "--garbage") {
      fault(Fault::Garbage, a);
    } else if (a == "--error-status") {
      fault(Fault::ErrorStatus, a);
    } else {
      p.error = "unknown option " + a;
    }
  }
  return p;
}

std::string UsageText() {
  return "Usage: vxorial-regserver [options]\n"
         "       vxorial-regserver passwd FILE USER   (sets USER's password in the users file)\n"
         "Reference production registration server: GET /prog.ashx?SERIAL=..&EXECUTOR=..&FWVER=..\n"
         "&STATE=0|1[&IMEI=..&FLAGCHECK=..&FLAGRESULT=..] stores one record in SQLite or\n"
         "PostgreSQL and answers \"OK\" once it is committed; GET / shows the production (the day\n"
         "and the last 30 days, operators, open checks, a search by serial), GET /export.csv the\n"
         "records as CSV (both behind a login), GET /health whether the database answers.\n"
         "\n"
         "  --listen ADDRESS:PORT  address to serve (default 127.0.0.1:8080; port 0 takes a free\n"
         "                         port; [::1]:PORT for IPv6). Prints \"listening on "
         "ADDRESS:PORT\".\n"
         "  --database PATH        SQLite database (default vxorial-registrations.sqlite)\n"
         "  --database postgresql://USER@HOST/DBNAME\n"
         "                         a PostgreSQL database (any libpq URI, e.g.\n"
         "                         postgresql:///DBNAME?host=/run/postgresql for a local socket)\n"
         "  --sync full|normal     full (default): every record is on disk before \"OK\";\n"
         "                         normal: safe when the server dies, not on a power cut\n"
         "  --users FILE           who may see the page and the export (HTTP Basic); needed\n"
         "                         unless the server listens on loopback without a proxy\n"
         "  --trusted-proxy ADDR   a reverse proxy whose X-Forwarded-For names the client\n"
         "                         (repeat it, or give several separated by commas)\n"
         "  --workers N            threads answering requests read whole (default 16)\n"
         "  --config FILE          settings from FILE: \"key = value\" lines with the options'\n"
         "                         names (listen = 0.0.0.0:8080); the command line counts over it\n"
         "  --help                 this text\n"
         "\n"
         "Faults for tests (one at a time, plus --delay-ms):\n"
         "  --delay-ms N           wait N ms before handling each record\n"
         "  --refuse               take the port but refuse every connection\n"
         "  --hang-up              send headers and part of a body beginning \"OK\", then close\n"
         "  --garbage              answer 200 with 10 MiB of random bytes, store nothing\n"
         "  --error-status         answer 500 with a body beginning \"OK\", store nothing\n"
         "\n"
         "SIGINT or SIGTERM stop the server within a second or two: connections still sending\n"
         "are closed, the requests already read are answered.\n";
}

}  // namespace vx::server
