// The server program stopped and started again between two identical records: a station's
// start records of one device are all alike, so a device checked again shortly after a
// deploy sends exactly the record it sent before, and it must be stored.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "RawHttp.h"
#include "TestDatabase.h"
#include "server/Store.h"

using vx::test::Backend;
using vx::test::RawGet;
using vx::test::ServerProcess;

namespace {

struct RestartTest : ::testing::TestWithParam<Backend> {
  vx::test::TestDatabase db;
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(db.Create(GetParam(), error)) << error;
  }
  size_t Rows() {
    std::string error;
    auto store = vx::server::Store::Open(db.Location(), true, error);
    EXPECT_TRUE(store) << error;
    return store ? store->Records(error).size() : 0;
  }
};

TEST_P(RestartTest, AnIdenticalStartRecordAfterARestartIsStored) {
  const std::string start =
      "/prog.ashx?SERIAL=123&EXECUTOR=%ce%ef%e5%f0%e0%f2%ee%f0+1&FWVER=&STATE=0";
  const std::string log = (db.Dir() / "server.log").string();
  {
    ServerProcess server({"--listen", "127.0.0.1:0", "--database", db.Location()}, log);
    ASSERT_GT(server.Port(), 0) << server.FirstLine();
    for (int i = 0; i < 2; ++i) {
      const auto answer = RawGet(server.Port(), start);
      ASSERT_EQ(answer.status, 200);
      ASSERT_EQ(answer.body, "OK");
    }
    server.Signal(SIGTERM);
    const int status = server.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ASSERT_EQ(Rows(), 2u);
  ServerProcess server({"--listen", "127.0.0.1:0", "--database", db.Location()}, log);
  ASSERT_GT(server.Port(), 0) << server.FirstLine();
  const auto answer = RawGet(server.Port(), start);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  EXPECT_EQ(Rows(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, RestartTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         vx::test::BackendName);

}  // namespace
