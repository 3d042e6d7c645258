/*
 * Runs the pooled MongoDB client against real server processes and checks its settings, errors,
 * operations, pool limit and deadlines. Tests open a client through NewMongoDB, use it, then close
 * it by the returned clean-up or by Disconnect. Ordinary tests share the server that the fixture
 * starts once and keep apart by database name. The two tests that kill or pause a server start
 * their own, so the shared one stays usable. Timing checks use a steady clock with wide upper
 * bounds, so they tell a deadline from a driver default rather than measure precision.
 */
#include "service/init/mongodb/mongodb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "service/logger/logger.h"
#include "testsupport/ferretdb.h"
#include "testsupport/mongo_suite.h"
#include "testsupport/process.h"

namespace kesto::mongodb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Gives -1 for a missing key, which keeps "absent" apart from 0, a value the tests expect for the
// idle time. The lookup ignores case.
std::int64_t OptionInt(const bson_t* opts, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find_case(&it, opts, key)) return -1;
  return bson_iter_as_int64(&it);
}

// A missing key and a value that is not a string both give the empty text. The result is a copy,
// so it outlives the options document.
std::string OptionText(const bson_t* opts, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find_case(&it, opts, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

// The length -1 tells the parser to read up to the terminating NUL. A parse error fails the test
// but does not stop it, and the returned Bson is then null. When used as a temporary, as in
// `Doc(...).get()`, the document lives until the end of the full statement, long enough for the
// call it is passed to.
Bson Doc(const char* json) {
  bson_error_t error;
  Bson doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  EXPECT_TRUE(doc) << error.message;
  return doc;
}

class MongoTest : public testsupport::MongoSuite {
 protected:
  // gtest calls this once before the first test of the suite, so data written by one test is still
  // there for the next.
  static void SetUpTestSuite() { StartStore(std::nullopt); }

  // `query` is appended to the server's address as it stands, so it must bring its own leading
  // "?". The heartbeat is set to 1 because 0 would select the driver's 10 s.
  config::Mongo Config(const std::string& query = "") {
    config::Mongo cfg;
    cfg.Addr = server_->Uri() + query;
    cfg.PoolSize = 10;
    cfg.HeartbeatInterval = 1;
    return cfg;
  }
};

TEST_F(MongoTest, SectionOverridesConnectionString) {
  constexpr std::int64_t kNoLimit = std::numeric_limits<std::int32_t>::max();
  // Each row sets an option string against section values. In the first, maxPoolSize=5 loses to
  // the section's 20; in the second, 3 s and 7 s become 3000 and 7000 ms, replacing 2000 and 5.
  // The last two cover the limits: a pool of 0 or 2^40 becomes the int32 maximum, and 65535 s
  // becomes 65535000 ms, which still fits in an int32.
  struct Case {
    std::string query;
    std::uint64_t pool;
    std::uint16_t heartbeat;
    std::uint16_t idle;
    std::int64_t want_pool, want_heartbeat_ms, want_idle_ms;
  } cases[] = {
      {"?maxPoolSize=5", 20, 10, 0, 20, 10000, 0},
      {"?heartbeatFrequencyMS=2000&maxIdleTimeMS=5", 1, 3, 7, 1, 3000, 7000},
      {"", 0, 0, 65535, kNoLimit, 10000, 65535000},  // 0: no pool limit; driver's heartbeat
      {"", 1ull << 40, 65535, 10, kNoLimit, 65535000, 10000},
  };
  for (const auto& c : cases) {
    config::Mongo cfg = Config(c.query);
    cfg.PoolSize = c.pool;
    cfg.HeartbeatInterval = c.heartbeat;
    cfg.MaxConnIdleTime = c.idle;
    std::shared_ptr<Client> client;
    Cleanup cleanup;
    Error err = NewMongoDB(cfg, &client, &cleanup);
    ASSERT_FALSE(err) << c.query << ": " << err.message();
    Bson opts = client->Options();
    EXPECT_EQ(OptionInt(opts.get(), "maxpoolsize"), c.want_pool) << c.query;
    EXPECT_EQ(OptionInt(opts.get(), "heartbeatfrequencyms"), c.want_heartbeat_ms) << c.query;
    EXPECT_EQ(OptionInt(opts.get(), "maxidletimems"), c.want_idle_ms) << c.query;
    cleanup();
  }
  // Every other option of the connection string stays.
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ASSERT_FALSE(NewMongoDB(Config("?appname=kesto-test&serverSelectionTimeoutMS=1234"), &client, &cleanup));
  Bson opts = client->Options();
  EXPECT_EQ(OptionText(opts.get(), "appname"), "kesto-test");
  EXPECT_EQ(OptionInt(opts.get(), "serverselectiontimeoutms"), 1234);
  cleanup();
}

TEST_F(MongoTest, UnreadableConnectionString) {
  for (std::string addr : std::vector<std::string>{"", "notmongo://127.0.0.1", "mongodb://",
                                                   std::string("mongodb://a\0b", 13)}) {
    config::Mongo cfg;
    cfg.Addr = addr;
    std::shared_ptr<Client> client;
    Cleanup cleanup;
    Error err = NewMongoDB(cfg, &client, &cleanup);
    ASSERT_TRUE(err) << addr;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the cause after the prefix is left open.
    EXPECT_EQ(err.message().rfind("创建Mongo客户端错误: ", 0), 0u) << err.message();
    EXPECT_FALSE(client);
    EXPECT_FALSE(cleanup);
  }
}

TEST_F(MongoTest, PingFailsAfterServerSelectionTimeout) {
  config::Mongo cfg;
  // The port is a free one, so no server is expected to answer and the ping has to wait out the
  // 1500 ms selection timeout.
  cfg.Addr =
      "mongodb://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/?serverSelectionTimeoutMS=1500";
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  auto start = Clock::now();
  Error err = NewMongoDB(cfg, &client, &cleanup);
  auto took = Clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Mongo客户端Ping错误: ", 0), 0u) << err.message();
  // The bound sits 100 ms under the configured 1500 ms to allow for timer differences.
  EXPECT_GE(took, milliseconds(1400)) << "gave up before the server selection timeout";
  EXPECT_LT(took, seconds(10));
  EXPECT_FALSE(client);
  ASSERT_TRUE(cleanup) << "the clean-up comes back beside a ping error";
  cleanup();
}

TEST_F(MongoTest, RoundTrip) {
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ASSERT_FALSE(NewMongoDB(Config(), &client, &cleanup));
  Context ctx = Context().WithTimeout(seconds(30));
  Bson filter = Doc(R"({"k": "a"})");
  Bson found_doc;
  // Starts as true so that the check below proves FindOne itself wrote false for the empty result.
  bool found = true;
  ASSERT_FALSE(client->FindOne(ctx, "rt", "c", filter.get(), &found_doc, &found));
  EXPECT_FALSE(found);

  ASSERT_FALSE(client->InsertOne(ctx, "rt", "c", Doc(R"({"_id": 1, "k": "a", "v": 1})").get()));
  // Reuses `_id` 1, which MongoDB keeps unique within a collection, so the server rejects the
  // write.
  Error dup = client->InsertOne(ctx, "rt", "c", Doc(R"({"_id": 1, "k": "b"})").get());
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.message().find("write exception: write errors: ["), std::string::npos) << dup.message();

  ASSERT_FALSE(client->FindOne(ctx, "rt", "c", filter.get(), &found_doc, &found));
  ASSERT_TRUE(found);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, found_doc.get(), "v"));
  EXPECT_EQ(bson_iter_as_int64(&it), 1);

  ReplaceResult res;
  ASSERT_FALSE(client->ReplaceOne(ctx, "rt", "c", Doc(R"({"_id": 1})").get(),
                                  Doc(R"({"_id": 1, "k": "a", "v": 2})").get(), false, &res));
  EXPECT_EQ(res.matched, 1);
  EXPECT_EQ(res.upserted, 0);
  // Without upsert a missing document stays missing; with it, it is inserted under the filter's id.
  ASSERT_FALSE(client->ReplaceOne(ctx, "rt", "c", Doc(R"({"_id": 2})").get(),
                                  Doc(R"({"_id": 2, "k": "z"})").get(), false, &res));
  EXPECT_EQ(res.matched, 0);
  EXPECT_EQ(res.upserted, 0);
  ASSERT_FALSE(client->ReplaceOne(ctx, "rt", "c", Doc(R"({"_id": 2})").get(),
                                  Doc(R"({"_id": 2, "k": "z"})").get(), true, &res));
  EXPECT_EQ(res.upserted, 1);

  std::vector<std::int64_t> ids;
  ASSERT_FALSE(
      client->Find(Context(), "rt", "c", nullptr, Doc(R"({"sort": {"_id": 1}})").get(), [&](Document d) {
        bson_iter_t i;
        if (bson_iter_init_find(&i, d.bson, "_id")) ids.push_back(bson_iter_as_int64(&i));
        return true;
      }));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 2}));

  // A database name that the driver would cut short is refused, not used.
  Error bad = client->InsertOne(ctx, std::string("rt\0other", 8), "c", Doc(R"({"x": 1})").get());
  // The name is 8 bytes with a NUL after "rt". Cut at the NUL, it would silently write into "rt",
  // the database used above.
  EXPECT_TRUE(bad);

  cleanup();
  // The shared pointer still keeps the client object alive after the clean-up, so the call is
  // valid and returns an error.
  Error after = client->FindOne(ctx, "rt", "c", filter.get(), &found_doc, &found);
  ASSERT_TRUE(after);
  EXPECT_EQ(after.message(), "client is disconnected");
}

TEST_F(MongoTest, PoolBoundsConcurrentOperations) {
  // The string asks for 50 and the section for 2. If the string won, the third operation below
  // would get a connection and its ping would succeed.
  config::Mongo cfg = Config("?maxPoolSize=50");
  cfg.PoolSize = 2;
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ASSERT_FALSE(NewMongoDB(cfg, &client, &cleanup));
  Context ctx = Context().WithTimeout(seconds(30));
  // The holders need at least one document: with an empty collection their callbacks would not run
  // and the wait for `holding` would never end.
  ASSERT_FALSE(client->InsertOne(ctx, "pool", "c", Doc(R"({"x": 1})").get()));

  // Two operations hold both pooled connections (their callbacks wait); a third one waits
  // for a connection until its deadline.
  std::promise<void> release;
  // Shared, because both holder threads wait on the same signal.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      // No deadline is given, so the holders keep their connections until released, however long
      // the checks below take.
      client->Find(Context(), "pool", "c", nullptr, nullptr, [&](Document) {
        ++holding;
        released.wait();
        return false;
      });
    });
  }
  while (holding < 2) std::this_thread::sleep_for(milliseconds(5));
  auto start = Clock::now();
  Error err = client->Ping(Context().WithTimeout(milliseconds(300)));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, seconds(3));

  // Closing while operations run: the clean-up reports them and waits no longer than told.
  Error close = client->Disconnect(milliseconds(100));
  ASSERT_TRUE(close);
  EXPECT_EQ(close.message(), "2 operations still running after 100 ms");
  // Must come before the joins, since the holders are blocked in their callbacks until the promise
  // is set. With them finished, the second Disconnect has nothing to wait for and succeeds.
  release.set_value();
  for (auto& t : holders) t.join();
  EXPECT_FALSE(client->Disconnect(milliseconds(100)));
}

TEST_F(MongoTest, DeadlineBoundsOperationsWhenServerIsGone) {
  testsupport::MongoServer own;
  std::string err_text;
  ASSERT_TRUE(own.Start(&err_text)) << err_text;
  config::Mongo cfg;
  cfg.Addr = own.Uri();  // the driver's default server selection timeout: 30 s
  cfg.HeartbeatInterval = 1;
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ASSERT_FALSE(NewMongoDB(cfg, &client, &cleanup));
  own.Kill();
  Bson filter = Doc(R"({"k": "a"})");
  Bson doc = Doc(R"({"k": "a"})");
  Bson out;
  bool found = false;
  std::function<Error(const Context&)> ops[] = {
      [&](const Context& ctx) { return client->FindOne(ctx, "gone", "c", filter.get(), &out, &found); },
      [&](const Context& ctx) { return client->InsertOne(ctx, "gone", "c", doc.get()); },
      [&](const Context& ctx) { return client->ReplaceOne(ctx, "gone", "c", filter.get(), doc.get(), true); },
      [&](const Context& ctx) { return client->Ping(ctx); },
      [&](const Context& ctx) { return client->FindOne(ctx, "gone", "c", filter.get(), &out, &found); },
  };
  // The first while the client may still believe the server is there, the others after.
  for (auto& op : ops) {
    auto start = Clock::now();
    Error err = op(Context().WithTimeout(seconds(1)));
    // Each operation has a 1 s deadline; the 15 s bound lies well between that and the 30 s
    // default.
    auto took = Clock::now() - start;
    ASSERT_TRUE(err);
    // The deadline, not the driver's 30 s server selection timeout, ends it.
    EXPECT_LT(took, seconds(15)) << err.message();
  }
  cleanup();
}

TEST_F(MongoTest, DeadlineBoundsOperationsWhenServerStopsAnswering) {
  testsupport::MongoServer own;
  std::string err_text;
  ASSERT_TRUE(own.Start(&err_text)) << err_text;
  config::Mongo cfg;
  cfg.Addr = own.Uri();  // the driver's defaults: 300 s socket timeout, 10 s connect timeout
  cfg.HeartbeatInterval = 1;
  std::shared_ptr<Client> client;
  Cleanup cleanup;
  ASSERT_FALSE(NewMongoDB(cfg, &client, &cleanup));
  // The start-up ping left a pooled connection open: the first operation is sent over it, the
  // next ones open connections that the frozen server's kernel still accepts.
  own.Pause();
  // Resumes the server even when a failed assertion leaves the test early. It is declared after
  // the server and the client, so it is destroyed first and both are torn down with the server
  // running again.
  struct Resume {
    testsupport::MongoServer& server;
    ~Resume() { server.Resume(); }
  } resume{own};
  Bson filter = Doc(R"({"k": "a"})");
  Bson doc = Doc(R"({"k": "a"})");
  Bson cmd = Doc(R"({"count": "c"})");
  Bson out;
  bool found = false;
  struct Op {
    const char* name;
    std::function<Error(const Context&)> run;
  } ops[] = {
      {"find", [&](const Context& ctx) { return client->FindOne(ctx, "frozen", "c", filter.get(), &out, &found); }},
      {"insert", [&](const Context& ctx) { return client->InsertOne(ctx, "frozen", "c", doc.get()); }},
      {"replace",
       [&](const Context& ctx) { return client->ReplaceOne(ctx, "frozen", "c", filter.get(), doc.get(), true); }},
      {"command", [&](const Context& ctx) { return client->RunCommand(ctx, "frozen", cmd.get()); }},
      {"ping", [&](const Context& ctx) { return client->Ping(ctx); }},
  };
  const auto deadline = milliseconds(1500);
  for (auto& op : ops) {
    auto start = Clock::now();
    Error err = op.run(Context().WithTimeout(deadline));
    auto took = Clock::now() - start;
    ASSERT_TRUE(err) << op.name;
    // Looks for the text anywhere in the message, so an operation may add its own words around it.
    EXPECT_NE(err.message().find("context deadline exceeded"), std::string::npos) << op.name << ": " << err.message();
    // Allows 11.5 s in all, far below the 300 s socket timeout that would otherwise end a sent
    // operation.
    EXPECT_LT(took, deadline + seconds(10)) << op.name << ": " << err.message();
  }
  own.Resume();
  // Once the server answers again, so does the client.
  Error again;
  // Retries because the client may need some time to notice that the server is back; `again` keeps
  // the last result, which is checked after the loop.
  for (int i = 0; i < 100; ++i) {
    again = client->Ping(Context().WithTimeout(seconds(5)));
    if (!again) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_FALSE(again) << again.message();
  cleanup();
}

}  // namespace
}  // namespace kesto::mongodb
