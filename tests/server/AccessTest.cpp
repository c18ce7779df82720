// Who may see the page and the export: the users file and its password hashes, HTTP Basic on
// the page, the search and the export (never on the station's record or the health check),
// the rule that only a server reachable from its own machine alone may go without a login, and
// the client address a trusted proxy forwards.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "LogLines.h"
#include "RawHttp.h"
#include "server/Access.h"
#include "server/RegServer.h"
#include "server/Store.h"
#include "server/Users.h"

using namespace vx::server;
using vx::test::RawGet;
using vx::test::ServerProcess;

namespace {

// Tests who gets past the server's login on two levels: Users and TrustedProxies called directly,
// and a RegServer or the built program asked over loopback HTTP. Basic encodes the credentials,
// Get sends them as extra header fields, and the AccessTest fixture gives each test its own
// directory for the users file and the database. A server test writes the users file with
// SetPassword, starts the server on it, and only then asks, at the port the server reports. This
// record supplies the name Ivan, which later shows whether a page's content got out.
const std::string kStartRecord = "/prog.ashx?SERIAL=42&EXECUTOR=Ivan&FWVER=&STATE=0";

// Builds the value of an Authorization field. The credentials go in as raw bytes, so UTF-8 names
// work, and the text is padded standard Base64.
std::string Basic(const std::string& credentials) {
  // The macro counts the closing zero that sodium_bin2base64 writes: the 11 bytes of "anna:second"
  // need 16 characters and a buffer of 17.
  std::string out(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL),
                  '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that closing zero, which would otherwise travel inside the header field.
  out.resize(std::strlen(out.c_str()));
  return "Basic " + out;
}

// One GET with extra header fields; the answer read to the server's close.
vx::test::RawAnswer Get(int port, const std::string& target, const std::string& fields) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bounds each recv to ten seconds, so a server that neither answers nor closes fails the test
  // instead of hanging it.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // "Connection: close" lets the read loop take the end of the stream as the end of the body,
    // with no length to parse. Each field in fields must bring its own CRLF, because only the
    // blank line ending the head is added here.
    const std::string ask =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send; a SIGPIPE
    // would end the whole test program.
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      char buf[65536];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  vx::test::RawAnswer answer;
  const size_t head = raw.find("\r\n\r\n");
  // A failed connection, a cut head or a foreign protocol returns the answer as constructed, so
  // the caller's own expectations report the failure.
  if (head == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return answer;
  // The prefix "HTTP/1.1 " is 9 characters long, and atoi stops at the space after the code:
  // "HTTP/1.1 401 Unauthorized" gives 401.
  answer.status = std::atoi(raw.c_str() + 9);
  answer.headers = raw.substr(0, head);
  answer.body = raw.substr(head + 4);
  return answer;
}

// Holds what a server test needs: the directory, the server and its captured log. Tests that start
// several servers in turn share one database path, so they reset the server between turns.
struct AccessTest : ::testing::Test {
  std::filesystem::path dir;
  std::unique_ptr<RegServer> server;
  vx::test::LogLines log;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep tests that run at the same time out of each other's
    // files.
    dir = std::filesystem::temp_directory_path() /
          (std::string("vx-access-") + info->name() + "-" + std::to_string(getpid()));
    // Process ids are reused, so a directory left by an interrupted run could carry old users or
    // records into this one.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The server goes before its files, and before log, whose sink it was given: log is declared
    // last and would be destroyed first.
    server.reset();
    std::filesystem::remove_all(dir);
  }
  std::string UsersFile() const { return (dir / "users").string(); }

  // Overrides port, database and log whatever the caller set; host, users and proxies stay the
  // caller's. Port 0 lets the system pick a free one. After a refused start the object stays in
  // server, so its Notice can still be read.
  bool Start(ServerOptions options, std::string& error) {
    options.port = 0;
    options.database = (dir / "reg.sqlite").string();
    options.log = log.Sink();
    server = std::make_unique<RegServer>(options);
    return server->Start(error);
  }
};

TEST_F(AccessTest, TheUsersFileHoldsSaltedHashesAndTellsRightFromWrong) {
  std::string error;
  ASSERT_TRUE(SetPassword(UsersFile(), "мастер", "s3cret: pass", error)) << error;
  ASSERT_TRUE(SetPassword(UsersFile(), "anna", "first", error)) << error;
  ASSERT_TRUE(SetPassword(UsersFile(), "anna", "second", error)) << error;  // replaced
  struct stat st {};
  ASSERT_EQ(stat(UsersFile().c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(UsersFile());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("second"), std::string::npos);
  // Three calls but two lines: the second password for anna replaced her line instead of adding
  // one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("мастер:$argon2id$"), std::string::npos) << text;

  Users users;
  ASSERT_TRUE(users.Load(UsersFile(), error)) << error;
  EXPECT_EQ(users.Count(), 2u);
  struct Case {
    std::string authorization;
    Users::Verdict verdict;
  };
  // The name ends at the first colon, so "мастер:s3cret: pass" keeps the second one in the
  // password. The scheme's case does not matter: substr(6) cuts "Basic " off to put the lower-case
  // spelling in front. Credentials without a colon and text that is not Base64 are refused like a
  // wrong password.
  const Case cases[] = {
      {Basic("мастер:s3cret: pass"), Users::Verdict::Allowed},  // a colon in the password
      {Basic("anna:second"), Users::Verdict::Allowed},
      {"basic " + Basic("anna:second").substr(6), Users::Verdict::Allowed},
      {Basic("anna:first"), Users::Verdict::Refused},  // the old password
      {Basic("anna:Second"), Users::Verdict::Refused},
      {Basic("anna:"), Users::Verdict::Refused},
      {Basic("nobody:second"), Users::Verdict::Refused},
      {Basic("anna"), Users::Verdict::Refused},
      {"", Users::Verdict::Refused},
      {"Bearer abc", Users::Verdict::Refused},
      {"Basic !!!", Users::Verdict::Refused},
      {"Basic", Users::Verdict::Refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(users.Check(c.authorization), c.verdict) << c.authorization;
    // Credentials found right are remembered; wrong ones stay wrong however often they come.
    EXPECT_EQ(users.Check(c.authorization), c.verdict) << c.authorization << " (again)";
  }
  // With every slot for a check taken, the answer is "busy" at once, never a wait.
  Users full(0);
  ASSERT_TRUE(full.Load(UsersFile(), error)) << error;
  EXPECT_EQ(full.Check(Basic("anna:second")), Users::Verdict::Busy);
  EXPECT_EQ(full.Check(Basic("anna:wrong")), Users::Verdict::Busy);
  // A field that is not Basic is refused without needing a slot, so it does not come back as busy.
  EXPECT_EQ(full.Check("Bearer abc"), Users::Verdict::Refused);

  // A colon would end the name early in the file's "name:hash" lines, so such names must be turned
  // away before anything is written.
  for (const char* bad : {"", "a:b", "tab\tname"}) {
    EXPECT_FALSE(SetPassword(UsersFile(), bad, "x", error)) << bad;
  }
  EXPECT_FALSE(SetPassword(UsersFile(), "anna", "", error));
  std::ofstream(UsersFile(), std::ios::app) << "broken line\n";
  Users broken;
  EXPECT_FALSE(broken.Load(UsersFile(), error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

// A password changed or a user removed counts with the next request, remembered credentials
// included; a file broken meanwhile keeps the users read before.
TEST_F(AccessTest, AChangedUsersFileCountsAtOnce) {
  std::string error;
  ASSERT_TRUE(SetPassword(UsersFile(), "anna", "first", error)) << error;
  ASSERT_TRUE(SetPassword(UsersFile(), "boris", "his", error)) << error;
  // The 2 is the number of slots for checks. With zero milliseconds, each change to the file below
  // is expected to count in the very next Check.
  Users users(2, std::chrono::milliseconds(0));
  ASSERT_TRUE(users.Load(UsersFile(), error)) << error;
  EXPECT_EQ(users.Check(Basic("anna:first")), Users::Verdict::Allowed);  // now remembered
  ASSERT_TRUE(SetPassword(UsersFile(), "anna", "second", error)) << error;
  EXPECT_EQ(users.Check(Basic("anna:first")), Users::Verdict::Refused);
  EXPECT_EQ(users.Check(Basic("anna:second")), Users::Verdict::Allowed);
  EXPECT_EQ(users.Check(Basic("boris:his")), Users::Verdict::Allowed);
  std::string line;
  {
    std::ifstream in(UsersFile());
    // Stops with anna's line still in the variable, wherever in the file it stands; the condition
    // does all the work.
    while (std::getline(in, line) && line.rfind("anna:", 0) != 0) {
    }
  }
  // Opening without the append flag empties the file first, so anna's line is all that remains.
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the next Check.
  std::ofstream(UsersFile()) << line << "\n";  // boris removed by hand
  EXPECT_EQ(users.Check(Basic("boris:his")), Users::Verdict::Refused);
  EXPECT_EQ(users.Check(Basic("anna:second")), Users::Verdict::Allowed);
  std::ofstream(UsersFile(), std::ios::app) << "half a line\n";
  EXPECT_EQ(users.Check(Basic("anna:second")), Users::Verdict::Allowed);
  // One, not two: the users kept are those of the last good reading, made after boris was removed.
  EXPECT_EQ(users.Count(), 1u);
}

// The page, the search and the export ask for a login; the station's record and the health
// check do not.
TEST_F(AccessTest, ThePageAndTheExportNeedALoginTheStationsRecordDoesNot) {
  std::string error;
  ASSERT_TRUE(SetPassword(UsersFile(), "shift", "lead", error)) << error;
  ServerOptions options;
  options.users = UsersFile();
  ASSERT_TRUE(Start(options, error)) << error;
  EXPECT_EQ(server->Notice(), "");
  const int port = server->Port();
  // Stored without a login, and needed before the loop: with no record in the database, looking
  // for Ivan in a refused answer would prove nothing.
  EXPECT_EQ(RawGet(port, kStartRecord).body, "OK");
  EXPECT_EQ(RawGet(port, "/health").status, 200);
  const std::string right = "Authorization: " + Basic("shift:lead") + "\r\n";
  const std::string wrong = "Authorization: " + Basic("shift:guess") + "\r\n";
  // "/%65xport.csv" is "/export.csv" with its e percent-encoded, so the login must not depend on
  // the spelling of the path. "/nothing" gets 401 rather than 404, so an unknown path is also
  // closed to a caller without a login.
  for (const std::string target : {"/", "/?serial=42", "/export.csv", "/export.csv?from=2024-01-01",
                                   "/%65xport.csv", "/nothing"}) {
    for (const std::string& fields : {std::string(), wrong}) {
      const auto refused = Get(port, target, fields);
      EXPECT_EQ(refused.status, 401) << target;
      // Without this field a browser shows the refusal and does not prompt for a name and
      // password.
      EXPECT_NE(refused.headers.find("WWW-Authenticate: Basic realm=\"vxorial-regserver\""),
                std::string::npos)
          << target << ": " << refused.headers;
      EXPECT_EQ(refused.body.find("Ivan"), std::string::npos) << target;
    }
  }
  const auto page = Get(port, "/", right);
  EXPECT_EQ(page.status, 200);
  // The counterpart to the refusals above: the name does appear once the login is right.
  EXPECT_NE(page.body.find("Ivan"), std::string::npos);
  const auto csv = Get(port, "/export.csv", right);
  EXPECT_EQ(csv.status, 200);
  EXPECT_NE(csv.body.find(",42,Ivan,"), std::string::npos);
  // The log is waited for, up to a second, because its line may arrive after the client already
  // has the answer.
  EXPECT_NE(log.WaitFor({" 401 GET / ", "login refused"}, std::chrono::seconds(1)), "");
}

// Without a users file the server starts only where no other machine reaches it, and says so.
TEST_F(AccessTest, OnlyAServerOnLoopbackWithoutAProxyMayGoWithoutALogin) {
  struct Case {
    std::string host;
    std::vector<std::string> proxies;
    bool starts;
    std::string says;  // the beginning of the error, or of the notice
  };
  // The fourth row listens on loopback and is still refused, because a proxy brings in requests
  // from other machines. The last one fails earlier, over the form of the proxy's address, which
  // must be numeric.
  const Case cases[] = {
      {"127.0.0.1", {}, true, "no login for the page and the export"},
      {"::1", {}, true, "no login for the page and the export"},
      {"0.0.0.0", {}, false, "the page and the export need a login when other machines"},
      {"127.0.0.1", {"127.0.0.1"}, false, "the page and the export need a login when a proxy"},
      {"127.0.0.1", {"proxy.plant"}, false, "--trusted-proxy needs a numeric IP address"},
  };
  for (const Case& c : cases) {
    ServerOptions options;
    options.host = c.host;
    options.trustedProxies = c.proxies;
    std::string error;
    EXPECT_EQ(Start(options, error), c.starts) << c.host << ": " << error;
    // rfind with position 0 looks only at the start, so a result of 0 means "begins with". The
    // text compared is the notice after a start and the error after a refusal.
    EXPECT_EQ((c.starts ? server->Notice() : error).rfind(c.says, 0), 0u)
        << c.host << ": " << error << server->Notice();
    server.reset();
  }
  for (const auto& [host, loopback] :
       std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                 {"127.8.9.10", true},
                                                 {"::1", true},
                                                 {"localhost", true},
                                                 {"0.0.0.0", false},
                                                 {"::", false},
                                                 {"10.0.0.1", false},
                                                 {"::ffff:127.0.0.1", true}}) {
    EXPECT_EQ(IsLoopbackHost(host), loopback) << host;
  }
}

// A record through a proxy the server trusts keeps the station's address (the retry rule keys
// on it); from anyone else the field is ignored.
TEST_F(AccessTest, TheForwardedAddressCountsOnlyFromATrustedProxy) {
  TrustedProxies none;
  TrustedProxies proxies;
  std::string error;
  ASSERT_TRUE(proxies.Set({"10.0.0.2", "::ffff:127.0.0.1"}, error)) << error;
  struct Case {
    const TrustedProxies* trusted;
    std::string peer, forwarded, client;
  };
  // The last address in the list wins, since a proxy appends the one it saw and whatever stands
  // before it is the sender's claim. An empty or unreadable field falls back to the peer's own
  // address.
  const Case cases[] = {
      {&proxies, "127.0.0.1", "10.20.0.14", "10.20.0.14"},
      {&proxies, "10.0.0.2", "6.6.6.6, 7.7.7.7,10.20.0.15", "10.20.0.15"},  // claims first
      {&proxies, "10.0.0.2", "10.20.0.16 ", "10.20.0.16"},
      {&proxies, "10.0.0.2", "", "10.0.0.2"},
      {&proxies, "10.0.0.2", "not an address", "10.0.0.2"},
      {&proxies, "10.0.0.3", "10.20.0.14", "10.0.0.3"},  // not a proxy of ours
      {&none, "127.0.0.1", "10.20.0.14", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.trusted->ClientOf(c.peer, c.forwarded), c.client) << c.peer << " " << c.forwarded;
  }

  ASSERT_TRUE(SetPassword(UsersFile(), "shift", "lead", error)) << error;
  // Both turns send the same request from the same peer; only the trusted list differs, so it
  // alone decides the stored address.
  for (const bool trusted : {true, false}) {
    ServerOptions options;
    options.users = UsersFile();
    if (trusted) options.trustedProxies = {"127.0.0.1"};
    ASSERT_TRUE(Start(options, error)) << error;
    EXPECT_EQ(Get(server->Port(), kStartRecord, "X-Forwarded-For: 10.20.0.14\r\n").body, "OK");
    const auto rows = server->Database()->Records(error);
    ASSERT_EQ(rows.size(), 1u) << error;
    EXPECT_EQ(rows[0].client, trusted ? "10.20.0.14" : "127.0.0.1");
    EXPECT_NE(log.WaitFor({trusted ? " 10.20.0.14 200 GET /prog.ashx " : " 127.0.0.1 200 GET"},
                          std::chrono::seconds(1)),
              "");
    server.reset();
    // The next turn expects exactly one row, so the database must start empty. SQLite's side files
    // go with it, as they belong to the database just deleted.
    std::filesystem::remove(dir / "reg.sqlite");
    for (const char* end : {"-wal", "-shm"})
      std::filesystem::remove(dir / ("reg.sqlite" + std::string(end)));
  }
}

// The program: "passwd FILE USER" takes the password on standard input, and the server started
// with that file and its settings from --config lets the user in.
TEST_F(AccessTest, ThePasswdCommandMakesAUserTheServerLetsIn) {
  // The shell's printf turns the escaped \n into a real line end, which must not become part of
  // the password. Error output is joined in, so a failure shows its message.
  const std::string command = "printf 'pass word\\n' | " + std::string(VX_REGSERVER) + " passwd '" +
                              UsersFile() + "' anna 2>&1";
  FILE* p = popen(command.c_str(), "r");
  char buf[512] = "";
  const size_t n = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  ASSERT_TRUE(p);
  EXPECT_EQ(pclose(p), 0) << std::string(buf, n);
  const std::string config = (dir / "regserver.conf").string();
  // Port 0 in the listen setting again asks for a free port, which process.Port() then reports.
  std::ofstream(config) << "# the plant's settings\nlisten = 127.0.0.1:0\ndatabase = "
                        << (dir / "reg.sqlite").string() << "\nusers = " << UsersFile() << "\n";
  ServerProcess process({"--config", config}, (dir / "server.log").string());
  const int port = process.Port();
  ASSERT_GT(port, 0) << process.FirstLine();
  EXPECT_EQ(Get(port, "/", "").status, 401);
  EXPECT_EQ(Get(port, "/", "Authorization: " + Basic("anna:pass word") + "\r\n").status, 200);
  // The first word alone is refused, so the command stored the whole line, space included.
  EXPECT_EQ(Get(port, "/", "Authorization: " + Basic("anna:pass") + "\r\n").status, 401);
}

}  // namespace
