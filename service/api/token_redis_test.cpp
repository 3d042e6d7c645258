// The token look-up against a real redis-server: the hash "authToken" is written with redis-cli,
// the client reads it through the store client, the clock is the test's.
#include <gtest/gtest.h>

#include <atomic>

#include "service/api/client.h"
#include "service/init/redisdb/redisdb.h"
#include "testsupport/http_recorder.h"
#include "testsupport/redis.h"

namespace kesto::api {
namespace {

using nlohmann::json;
using testsupport::HttpRecorder;

constexpr std::int64_t kNow = 1'700'000'000;

// Gives each test its own redis-server, HTTP recorder and client. The client's clock reads now_
// through a captured this, so a test moves time by assigning now_. cli_ is declared last and
// therefore destroyed first, before the members it was built on.
class TokenRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(redis_.Start(&err)) << err;
    config::Redis cfg;
    cfg.Addrs = {redis_.addr()};
    ASSERT_FALSE(redisdb::NewRedisDB(cfg, &rdb_, &cleanup_));
    cli_ = NewClient(rdb_, Config{"http", srv_.host(), 10},
                     [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when no cleanup function may have been set yet.
    if (cleanup_) cleanup_();
  }

  // A second call for the same project replaces the stored token, which is how the tests tell a
  // cached token from one read again.
  void Store(const std::string& project, const std::string& access, std::int64_t expires) {
    StoreText(project, json{{"tokenType", "Bearer"}, {"accessToken", access}, {"expiresAt", expires}}.dump());
  }
  void StoreText(const std::string& project, const std::string& text) {
    // Starts at a failing value, so an exit code that was never written does not pass for success.
    int rc = -1;
    redis_.Cli({"HSET", "authToken", project, text}, &rc);
    ASSERT_EQ(rc, 0);
  }
  // The Authorization header a GET with a fresh header map sends, or the error.
  std::string Sent(const std::string& project = "default") {
    Header h = {{"x-request-project", project}};
    // Counting before and after shows that this very call reached the server; Last() alone could
    // return an earlier request.
    const std::size_t before = srv_.Count();
    if (Error err = cli_->Get(URL{"http", srv_.host(), "core/x", ""}, h, Ignore())) return "error: " + err.message();
    if (srv_.Count() != before + 1) return "nothing sent";
    return srv_.Last().Header("Authorization");
  }

  testsupport::RedisServer redis_;
  std::shared_ptr<redisdb::Client> rdb_;
  redisdb::Cleanup cleanup_;
  HttpRecorder srv_;
  std::atomic<std::int64_t> now_{kNow};
  std::shared_ptr<Client> cli_;
};

TEST_F(TokenRedisTest, MarginOfFiveSeconds) {
  struct Case {
    const char* name;
    std::int64_t expires_in;
    const char* second;  // what the second request sends after the store changed
  };
  const Case cases[] = {
      {"now+5: cached", 5, "Bearer old"},
      {"now+4: read again", 4, "Bearer new"},
      {"expired: still sent, read again", -100, "Bearer new"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A project of its own for each case ("p-5", "p-4", "p--100") keeps a token cached by one case
    // out of the next.
    const std::string project = std::string("p-") + std::to_string(k.expires_in);
    // The clock stands at kNow throughout. With 5 seconds left the second request still sends
    // "old"; with 4 left the token is read again and "new" goes out. A token 100 seconds past its
    // expiry is still sent once, straight after it was read.
    Store(project, "old", kNow + k.expires_in);
    EXPECT_EQ(Sent(project), "Bearer old");
    Store(project, "new", kNow + k.expires_in);
    EXPECT_EQ(Sent(project), k.second);
  }
}

TEST_F(TokenRedisTest, ErrorsOfTheLookUp) {
  EXPECT_EQ(Sent("nobody"), "error: redis: nil");
  // A missing hash field comes back as the store's own nil error, without the prefix that the
  // other look-up failures below carry.
  auto [tok, nil] = cli_->FindToken("nobody");
  EXPECT_TRUE(redisdb::IsNil(nil));

  StoreText("bad", "{not json");
  EXPECT_EQ(Sent("bad").rfind("error: token解析错误: ", 0), 0u);

  // A token due for renewal is not used when the store cannot be read.
  Store("default", "old", kNow + 100);
  EXPECT_EQ(Sent(), "Bearer old");
  // Of the 100 seconds 4 are left, which is under the margin, so the client has to go back to the
  // store that is killed next. The request count stays at 1 because the failed look-up stops the
  // second request before it is sent.
  now_ = kNow + 96;
  redis_.Kill();
  const std::string sent = Sent();
  EXPECT_EQ(sent.rfind("error: token查询错误: ", 0), 0u) << sent;
  EXPECT_EQ(srv_.Count(), 1u);
}

TEST_F(TokenRedisTest, ReusedHeaderMapKeepsItsTokenForGet) {
  Store("default", "first", kNow + 10);
  Header h;
  const URL url{"http", srv_.host(), "core/x", ""};
  ASSERT_FALSE(cli_->Get(url, h, Ignore()));
  Store("default", "second", kNow + 3600);
  // Four of the ten seconds remain, so a fresh look-up would return "second". The GET still sends
  // the token it sent before with this header map, while the POST with the same map fetches the
  // new one.
  now_ = kNow + 6;
  ASSERT_FALSE(cli_->Get(url, h, Ignore()));
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer first");
  ASSERT_FALSE(cli_->Post(url, h, "", Ignore()));
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer second");
}

TEST_F(TokenRedisTest, ProjectListWithAndWithoutBaseToken) {
  srv_.SetHandler([](const testsupport::RecordedRequest&) {
    return testsupport::Reply::Json(200, R"([{"id":"p1","name":"一"}])");
  });
  Header h;
  std::vector<json> projects;
  // With no "baseToken" entry in the store the call reports 200 and no error, leaves the list
  // empty and sends no request, although the handler is ready to answer.
  auto [status, err] = cli_->FindProjectQuery(h, std::chrono::seconds(5), json::object(), Into(projects));
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err);
  EXPECT_TRUE(projects.empty());
  EXPECT_EQ(srv_.Count(), 0u);

  Store("baseToken", "base", kNow + 3600);
  std::tie(status, err) = cli_->FindProjectQuery(h, std::chrono::seconds(5), json::object(), Into(projects));
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(projects.size(), 1u);
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer base");
}

}  // namespace
}  // namespace kesto::api
