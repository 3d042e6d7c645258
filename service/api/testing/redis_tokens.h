#pragma once
// The hash "authToken" in a real redis-server of the test's own, read through the service's
// Redis client: what the REST client's tests use unless they need a case a real server cannot
// produce on demand (token_store.h).
//
//   testing::RedisTokens tokens;
//   std::string err;
//   ASSERT_TRUE(tokens.Start(&err)) << err;   // a server that cannot start fails the test
//   tokens.Put("p1", R"({"tokenType":"Bearer","accessToken":"t","expiresAt":4102444800})");
//   auto c = NewClient(tokens.client(), cfg);

#include <memory>
#include <string>

#include "service/init/redisdb/redisdb.h"
#include "testsupport/redis.h"

namespace kesto::api::testing {

class RedisTokens {
 public:
  RedisTokens() = default;
  RedisTokens(const RedisTokens&) = delete;
  RedisTokens& operator=(const RedisTokens&) = delete;
  ~RedisTokens() {
    if (cleanup_) cleanup_();
  }

  bool Start(std::string* error) {
    if (!server_.Start(error)) return false;
    config::Redis cfg;
    cfg.Addrs = {server_.addr()};
    if (Error err = redisdb::NewRedisDB(cfg, &client_, &cleanup_)) {
      *error = err.message();
      return false;
    }
    return true;
  }
  // HSET authToken <project> <json>; false when redis-cli fails.
  bool Put(const std::string& project, const std::string& json) {
    int rc = -1;
    server_.Cli({"HSET", "authToken", project, json}, &rc);
    return rc == 0;
  }
  bool Remove(const std::string& project) {
    int rc = -1;
    server_.Cli({"HDEL", "authToken", project}, &rc);
    return rc == 0;
  }
  std::shared_ptr<redisdb::Client> client() const { return client_; }

 private:
  testsupport::RedisServer server_;
  std::shared_ptr<redisdb::Client> client_;
  redisdb::Cleanup cleanup_;
};

}  // namespace kesto::api::testing
