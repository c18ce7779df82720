// The registration server under load, on loopback, with each database back-end: the server
// program runs as its own process (as on a plant's server), N stations register at once, each
// check a start record and an end record over a connection of its own (as the station does),
// as fast as the server answers. Prints the latency of a record (p50, p99, the worst), the
// records per second, and checks that every record answered "OK" is in the database once.
// With --fill ROWS the database first gets that many records of the last --days days (a
// realistic plant: shifts, operators, stations, some checks never passed), and the page, a
// search and the CSV export are timed on it.
//
// With --seconds S the stations register for S seconds instead of M checks each, and the
// records answered OK in each 10 seconds are printed, with the last 10 s against the first (a
// database that slows down as it grows shows there). With --freeze-at T (PostgreSQL) the
// server reaches its database through a relay that, T seconds into the run, stops forwarding
// on every connection open then (a firewall that forgets idle sessions, a database host that
// hangs) while new connections flow; the benchmark prints how long after the freeze the first
// record sent after it was answered OK, and the records answered in each second around it.
//
//   bench_regserver_load [--backend sqlite|postgresql|both] [--stations N] [--checks M]
//                        [--seconds S] [--freeze-at T] [--fill ROWS] [--days D] [--keep DIR]
//                        [--server PROGRAM] [--export-rate MB/S]
//
// --export-rate reads the whole export as a slow client does (a small receive buffer, at most
// that many MB a second) and tells whether it arrived whole (every row, the chunked answer's
// last chunk) and the server's peak resident size before and after.
//
// PostgreSQL is a scratch server of the benchmark's own (tests/server/postgres-test-server,
// with fsync on), or the one VX_TEST_POSTGRESQL names (the file with its URI). --keep DIR leaves
// the SQLite database in DIR and the PostgreSQL database on its server (for a screenshot of
// the page, or a look with psql). --server runs another build of the server program (the one
// before a change, to compare).
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The server program the stations register with: the one built with the benchmark, or the one
// --server names.
namespace {
const char* gServerProgram = VX_REGSERVER_BUILT;
}
#define VX_REGSERVER gServerProgram

#include "PostgresTestServer.h"
#include "RawHttp.h"
#include "TcpRelay.h"
#include "server/Store.h"

namespace {

using namespace std::chrono;
using vx::server::StoredRecord;

struct Options {
  std::vector<std::string> backends = {"sqlite", "postgresql"};
  int stations = 50;
  int checks = 40;
  int seconds = 0;    // register for this long instead of `checks` each
  int freezeAt = -1;  // PostgreSQL: freeze the server's database connections then
  int64_t fill = 0;
  int days = 100;
  std::string keep;
  double exportRate = 0;  // MB/s; 0: no slow export
};

const char* const kOperators[] = {
    "%c8%e2%e0%ed%ee%e2%e0+%c0%2e",     // Иванова А.
    "%cf%e5%f2%f0%ee%e2+%d1%2e",        // Петров С.
    "%d1%e8%e4%ee%f0%ee%e2%e0+%c5%2e",  // Сидорова Е.
    "%ca%ee%e7%eb%ee%e2+%c4%2e",        // Козлов Д.
    "%cc%ee%f0%ee%e7%ee%e2%e0+%cd%2e",  // Морозова Н.
    "%c2%ee%eb%ea%ee%e2+%c8%2e",        // Волков И.
};
const char* const kOperatorNames[] = {"Иванова А.", "Петров С.",   "Сидорова Е.",
                                      "Козлов Д.",  "Морозова Н.", "Волков И."};
const std::string kFlags = "00000000000000000000000020000000";

double Ms(steady_clock::duration d) {
  return duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A plant's last `days` days: two shifts a day on every station, one device every few minutes
// each (fewer at weekends, and a little more or less from day to day), most passing, some
// started and never passed.
std::vector<StoredRecord> History(int64_t rows, int days, int64_t& serial) {
  std::vector<StoredRecord> out;
  out.reserve(static_cast<size_t>(rows));
  std::mt19937 random(17);
  const auto now = system_clock::now();
  const auto begin = now - hours(24) * days;
  // About 1.95 records a device (a few checks are never passed), and about two in three of
  // the moments have a device (see the weekends below).
  const double step =
      duration<double>(now - begin).count() / (static_cast<double>(rows) / 1.95) * 0.68;
  for (int64_t i = 0; static_cast<int64_t>(out.size()) < rows; ++i) {
    auto at = begin + duration_cast<system_clock::duration>(
                          duration<double>(step * static_cast<double>(i)));
    // Nights are quiet: what would fall between 22:00 and 06:00 local time moves into the day.
    std::time_t t = system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    if (local.tm_hour >= 22 || local.tm_hour < 6) at -= hours(8);
    if (at > now - minutes(2)) break;
    const int dayFactor = 85 + static_cast<int>((local.tm_yday * 7919) % 31);  // 85…115 %
    const bool weekend = local.tm_wday == 0 || local.tm_wday == 6;
    if (static_cast<int>(random() % 100) >= (weekend ? 25 : dayFactor * 85 / 100)) continue;
    const int station = static_cast<int>(random() % 12);
    const int op = (station + (local.tm_hour >= 14 ? 3 : 0)) % 6;
    StoredRecord start;
    start.received = vx::server::UtcText(at);
    start.client = "10.20.0." + std::to_string(11 + station);
    start.record.serial = std::to_string(serial++);
    start.record.executor = kOperatorNames[op];
    start.record.state = 0;
    out.push_back(start);
    // Operators 3 and 5 pass a little less often.
    if (random() % 100 < (op == 3 ? 88u : op == 5 ? 92u : 97u)) {
      StoredRecord end = start;
      end.received = vx::server::UtcText(at + seconds(60 + random() % 240));
      end.record.state = 1;
      end.record.firmware = "ZARO-2.09";
      end.record.imei = " ";
      end.record.flagCheck = end.record.flagResult = kFlags;
      out.push_back(end);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.received < b.received; });
  return out;
}

// A field of /proc/PID/status in kB ("VmHWM": the peak resident size so far).
long StatusKb(pid_t pid, const char* field) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  }
  if (f) std::fclose(f);
  return kb;
}

struct SlowExport {
  size_t bytes = 0;  // of the CSV, after the chunked framing
  size_t rows = 0;   // line ends, the header's included
  bool lastChunk = false;
  int status = 0;
  double seconds = 0;
};

// GET /export.csv read at `rate` MB/s through a 64 KiB receive buffer, the chunked framing
// taken apart as it comes.
SlowExport ReadExportSlowly(int port, double rate) {
  SlowExport out;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 65536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval wait{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return out;
  const std::string request =
      "GET /export.csv HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return out;
  const auto t0 = steady_clock::now();
  std::string buffer;
  bool inHead = true;
  size_t chunkLeft = 0;  // data bytes of the current chunk still to come
  bool sizeLine = true;  // a chunk-size line is next
  size_t received = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
    buffer.append(buf, static_cast<size_t>(n));
    if (inHead) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (buffer.compare(0, 9, "HTTP/1.1 ") == 0) out.status = std::atoi(buffer.c_str() + 9);
      buffer.erase(0, end + 4);
      inHead = false;
    }
    for (;;) {
      if (sizeLine) {
        const size_t eol = buffer.find("\r\n");
        if (eol == std::string::npos) break;
        chunkLeft = std::strtoul(buffer.c_str(), nullptr, 16);
        buffer.erase(0, eol + 2);
        if (chunkLeft == 0) {
          out.lastChunk = true;
          break;
        }
        sizeLine = false;
      }
      const size_t take = std::min(chunkLeft, buffer.size());
      out.bytes += take;
      out.rows += static_cast<size_t>(
          std::count(buffer.begin(), buffer.begin() + static_cast<long>(take), '\n'));
      buffer.erase(0, take);
      chunkLeft -= take;
      if (chunkLeft > 0 || buffer.size() < 2) break;
      buffer.erase(0, 2);  // the chunk's CR LF
      sizeLine = true;
    }
    if (out.lastChunk) break;
    // Keep to the rate: the time these bytes may take at it.
    const auto due = t0 + duration_cast<steady_clock::duration>(
                              duration<double>(static_cast<double>(received) / (rate * 1e6)));
    std::this_thread::sleep_until(due);
  }
  out.seconds = Ms(steady_clock::now() - t0) / 1000;
  close(fd);
  return out;
}

// GET over loopback; the time it took and the body.
double Timed(int port, const std::string& target, std::string& body, int& status) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  const auto t0 = steady_clock::now();
  auto res = client.Get(target.c_str());
  const double ms = Ms(steady_clock::now() - t0);
  status = res ? res->status : 0;
  body = res ? res->body : "";
  return ms;
}

bool Run(const std::string& backend, const Options& o) {
  std::printf("== %s\n", backend.c_str());
  const auto scratch = std::filesystem::temp_directory_path() /
                       ("vx-regserver-load-" + std::to_string(getpid()) + "-" + backend);
  std::filesystem::create_directories(scratch);
  std::string database, pgName, error;
  if (backend == "sqlite") {
    database = o.keep.empty() ? (scratch / "reg.sqlite").string()
                              : (std::filesystem::path(o.keep) / "registrations.sqlite").string();
    if (!o.keep.empty()) {
      std::filesystem::create_directories(o.keep);
      for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(database + end);
    }
  } else {
    database = vx::test::PostgresTestServer::CreateDatabase("load", pgName, error);
    if (database.empty()) {
      std::fprintf(stderr, "PostgreSQL: %s\n", error.c_str());
      return false;
    }
  }

  int64_t serial = 5000000;
  if (o.fill > 0) {
    vx::server::StoreOptions so;
    so.database = database;
    auto store = vx::server::Store::Open(so, error);
    if (!store) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    const auto t0 = steady_clock::now();
    std::vector<StoredRecord> rows = History(o.fill, o.days, serial);
    for (size_t at = 0; at < rows.size(); at += 50000) {
      std::vector<StoredRecord> batch(
          rows.begin() + static_cast<long>(at),
          rows.begin() + static_cast<long>(std::min(rows.size(), at + 50000)));
      if (!store->Load(batch, error)) {
        std::fprintf(stderr, "fill: %s\n", error.c_str());
        return false;
      }
    }
    std::printf("filled %zu records of %d days in %.1f s\n", rows.size(), o.days,
                Ms(steady_clock::now() - t0) / 1000);
    // What autovacuum has long done for a plant's older records (a first read of freshly
    // loaded rows also writes their hint bits).
    if (!pgName.empty() &&
        !vx::test::PostgresTestServer::Admin(database, "VACUUM ANALYZE", error)) {
      std::fprintf(stderr, "VACUUM: %s\n", error.c_str());
      return false;
    }
  }

  // The server's way to its database: direct, or through the relay that freezes.
  std::unique_ptr<vx::test::TcpRelay> relay;
  std::string served = database;
  if (o.freezeAt >= 0 && !pgName.empty()) {
    relay = std::make_unique<vx::test::TcpRelay>(vx::test::TcpRelay::SocketOf(database));
    if (relay->Port() == 0) {
      std::fprintf(stderr, "the relay did not start\n");
      return false;
    }
    served = vx::test::TcpRelay::RelayedUri(database, relay->Port());
  }
  vx::test::ServerProcess server({"--listen", "127.0.0.1:0", "--database", served},
                                 (scratch / "server.log").string());
  const int port = server.Port();
  if (port <= 0) {
    std::fprintf(stderr, "the server did not start: %s\n", server.FirstLine().c_str());
    return false;
  }

  // N stations at once, each check a start and an end record.
  struct Answer {
    double sent, done;  // seconds from the beginning
    bool ok;
  };
  std::vector<std::vector<Answer>> answers(static_cast<size_t>(o.stations));
  std::vector<std::set<std::pair<std::string, int>>> accepted(static_cast<size_t>(o.stations));
  std::atomic<int> failures{0};
  std::vector<std::thread> stations;
  const auto begin = steady_clock::now() + milliseconds(200);
  const auto end = begin + seconds(o.seconds);
  auto since = [&begin] { return Ms(steady_clock::now() - begin) / 1000; };
  for (int s = 0; s < o.stations; ++s) {
    stations.emplace_back([&, s] {
      std::this_thread::sleep_until(begin);
      for (int c = 0; o.seconds > 0 ? steady_clock::now() < end : c < o.checks; ++c) {
        const std::string sn = std::to_string(serial + static_cast<int64_t>(s) * 1000000 + c);
        for (int state : {0, 1}) {
          std::string target = "/prog.ashx?SERIAL=" + sn + "&EXECUTOR=" + kOperators[s % 6] +
                               "&FWVER=" + (state ? "ZARO%2d2%2e09" : "") +
                               "&STATE=" + std::to_string(state);
          if (state) target += "&IMEI=+&FLAGCHECK=" + kFlags + "&FLAGRESULT=" + kFlags;
          const double t0 = since();
          const auto answer = vx::test::RawGet(port, target, 30);
          const bool ok = answer.status == 200 && answer.body == "OK";
          answers[static_cast<size_t>(s)].push_back({t0, since(), ok});
          if (ok) {
            accepted[static_cast<size_t>(s)].insert({sn, state});
          } else {
            ++failures;
          }
        }
      }
    });
  }
  if (relay) {
    std::this_thread::sleep_until(begin + seconds(o.freezeAt));
    relay->FreezeOpen();
  }
  for (auto& t : stations) t.join();
  const double elapsed = since();
  std::vector<double> all;
  std::vector<Answer> every;
  size_t okCount = 0;
  for (size_t s = 0; s < answers.size(); ++s) {
    for (const Answer& a : answers[s]) all.push_back((a.done - a.sent) * 1000);
    every.insert(every.end(), answers[s].begin(), answers[s].end());
    okCount += accepted[s].size();
  }
  const size_t sent = all.size();
  const double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99), worst = all.back();
  std::printf(
      "%d stations x %s: %zu records in %.2f s (%.0f records/s); latency p50 %.1f ms, "
      "p99 %.1f ms, worst %.1f ms; %d not answered OK\n",
      o.stations,
      (o.seconds > 0 ? std::to_string(o.seconds) + " s" : std::to_string(o.checks) + " checks")
          .c_str(),
      sent, elapsed, static_cast<double>(sent) / elapsed, p50, p99, worst, failures.load());
  // Records answered OK in each period of `width` seconds from `from` to `to`.
  auto rates = [&every](double from, double to, double width) {
    std::vector<double> out(static_cast<size_t>((to - from) / width + 0.5), 0.0);
    for (const Answer& a : every) {
      if (!a.ok || a.done < from || a.done >= to) continue;
      const size_t i = static_cast<size_t>((a.done - from) / width);
      if (i < out.size()) out[i] += 1 / width;
    }
    return out;
  };
  if (o.seconds >= 20 && !relay) {
    const std::vector<double> tens = rates(0, o.seconds, 10);
    std::printf("records/s in each 10 s:");
    for (double r : tens) std::printf(" %.0f", r);
    std::printf("\nlast 10 s against the first 10 s: %.2f\n",
                tens.front() > 0 ? tens.back() / tens.front() : 0.0);
  }
  if (relay) {
    const double at = o.freezeAt;
    double first = -1;
    for (const Answer& a : every) {
      if (a.ok && a.sent >= at && (first < 0 || a.done < first)) first = a.done;
    }
    const std::vector<double> around = rates(at - 5, at + 30, 1);
    std::printf("records/s in each second from 5 s before the freeze:");
    for (double r : around) std::printf(" %.0f", r);
    if (first < 0) {
      std::printf("\nno record sent after the freeze was answered OK\n");
    } else {
      std::printf("\nfirst record sent after the freeze answered OK %.2f s after it\n",
                  first - at);
    }
  }

  // Every "OK" is in the database, once (records answered otherwise are expected while the
  // connections are frozen).
  bool ok = failures == 0 || relay;
  {
    vx::server::StoreOptions so;
    so.database = database;
    auto store = vx::server::Store::Open(so, error);
    vx::server::ExportCursor cursor;
    std::map<std::pair<std::string, int>, int> stored;
    std::vector<StoredRecord> rows;
    cursor.from = vx::server::UtcText(system_clock::now() - minutes(30) - seconds(o.seconds));
    while (store && store->ExportBatch(cursor, 20000, rows, error) && !rows.empty()) {
      for (const StoredRecord& r : rows) ++stored[{r.record.serial, r.record.state}];
      rows.clear();
    }
    size_t missing = 0, twice = 0;
    for (const auto& station : accepted) {
      for (const auto& key : station) {
        const auto it = stored.find(key);
        missing += it == stored.end() ? 1 : 0;
        twice += it != stored.end() && it->second > 1 ? 1 : 0;
      }
    }
    std::printf("database: %zu of %zu accepted records found, %zu missing, %zu stored twice\n",
                okCount - missing, okCount, missing, twice);
    ok = ok && missing == 0 && twice == 0 && store;
  }

  if (o.fill > 0) {
    std::string body;
    int status = 0;
    std::vector<double> page;
    for (int i = 0; i < 5; ++i) page.push_back(Timed(port, "/", body, status));
    std::printf("page: %.0f ms (median of 5), %zu bytes, status %d\n", Percentile(page, 0.5),
                body.size(), status);
    std::vector<double> search;
    for (int i = 0; i < 5; ++i) search.push_back(Timed(port, "/?serial=500012", body, status));
    std::printf("search by serial: %.0f ms (median of 5), status %d\n", Percentile(search, 0.5),
                status);
    std::time_t t = std::time(nullptr) - 86400 * 7;
    std::tm day{};
    localtime_r(&t, &day);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &day);
    double ms = Timed(port, std::string("/export.csv?from=") + date + "&to=" + date, body, status);
    std::printf("export of one day: %.0f ms, %zu rows, %.1f MB, status %d\n", ms,
                static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) - 1,
                static_cast<double>(body.size()) / 1e6, status);
    ms = Timed(port, "/export.csv", body, status);
    const size_t allRows = static_cast<size_t>(std::count(body.begin(), body.end(), '\n')) - 1;
    std::printf("export of everything: %.1f s, %zu rows, %.0f MB, status %d\n", ms / 1000, allRows,
                static_cast<double>(body.size()) / 1e6, status);
    const size_t allBytes = body.size();
    body.clear();
    body.shrink_to_fit();
    if (o.exportRate > 0) {
      const long before = StatusKb(server.Pid(), "VmHWM");
      const SlowExport slow = ReadExportSlowly(port, o.exportRate);
      const long after = StatusKb(server.Pid(), "VmHWM");
      const bool whole = slow.status == 200 && slow.lastChunk && slow.bytes == allBytes &&
                         slow.rows == allRows + 1;
      std::printf(
          "export of everything at %.1f MB/s: %s, %.1f of %.1f MB, %zu of %zu rows in %.1f s, "
          "status %d; server peak resident %ld kB before, %ld kB after\n",
          o.exportRate, whole ? "whole" : "CUT SHORT", static_cast<double>(slow.bytes) / 1e6,
          static_cast<double>(allBytes) / 1e6, slow.rows ? slow.rows - 1 : 0, allRows, slow.seconds,
          slow.status, before, after);
      ok = ok && whole;
    }
  }
  server.Signal(SIGTERM);
  server.Wait();
  if (!pgName.empty() && o.keep.empty()) vx::test::PostgresTestServer::DropDatabase(pgName);
  std::filesystem::remove_all(scratch);
  if (!o.keep.empty()) std::printf("kept %s\n", database.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--backend") {
      const std::string b = v;
      o.backends = b == "both" ? o.backends : std::vector<std::string>{b};
      ++i;
    } else if (a == "--stations") {
      o.stations = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--checks") {
      o.checks = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--seconds") {
      o.seconds = std::max(0, std::atoi(v)), ++i;
    } else if (a == "--freeze-at") {
      o.freezeAt = std::max(0, std::atoi(v)), ++i;
    } else if (a == "--server") {
      gServerProgram = argv[i + 1 < argc ? i + 1 : i], ++i;
    } else if (a == "--fill") {
      o.fill = std::atoll(v), ++i;
    } else if (a == "--days") {
      o.days = std::max(1, std::atoi(v)), ++i;
    } else if (a == "--keep") {
      o.keep = v, ++i;
    } else if (a == "--export-rate") {
      o.exportRate = std::atof(v), ++i;
    } else {
      std::fprintf(stderr,
                   "usage: bench_regserver_load [--backend sqlite|postgresql|both] [--stations N]"
                   " [--checks M] [--seconds S] [--freeze-at T] [--fill ROWS] [--days D]"
                   " [--keep DIR] [--server PROGRAM] [--export-rate MB/S]\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes, also into a file
  setenv("VX_POSTGRESQL_FSYNC", "on", 1);
  bool ok = true;
  for (const std::string& b : o.backends) ok = Run(b, o) && ok;
  return ok ? 0 : 1;
}
