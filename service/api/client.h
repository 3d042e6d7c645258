#pragma once
// The platform REST client: the access-token look-up (tokens in the Redis hash "authToken"),
// the request verbs every platform operation rests on, and the operations the business uses
// (projects, models, assets).
//
//   std::shared_ptr<api::Client> cli = api::NewClient(rdb, cfg.API);
//   api::Header h;                                  // filled in place by every operation
//   std::vector<entity::Project> projects;
//   auto [status, err] = cli->FindProjectQuery(h, std::chrono::seconds(5), nlohmann::json::object(),
//                                              api::Into(projects));
//
// Results: an operation decodes the answer's JSON body into the caller's destination through
// a Result, made by Into(x) for any x that nlohmann can read (`from_json`), or by Ignore().

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/config/sections.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/errors/error.h"

namespace kesto::api {

// Request headers; keys compared exactly, case included.
using Header = std::map<std::string, std::string>;

using Config = config::APIConfig;

// The platform's access token of one project (JSON text in the hash "authToken").
struct AuthToken {
  std::string TokenType;     // "tokenType"
  std::int64_t ExpiresAt = 0;  // "expiresAt": seconds since 1970-01-01 UTC
  std::string AccessToken;   // "accessToken"
};

// Where a decoded answer goes. Decode returns an error (the codec's text) when the JSON
// value does not fit the destination; the destination may then be partly written.
class Result {
 public:
  Result() = default;  // discard the answer
  explicit Result(std::function<Error(const nlohmann::json&)> decode) : decode_(std::move(decode)) {}
  Error Decode(const nlohmann::json& v) const { return decode_ ? decode_(v) : Error{}; }
  bool Discards() const { return !decode_; }

 private:
  std::function<Error(const nlohmann::json&)> decode_;
};

template <class T>
Result Into(T& dst) {
  return Result([&dst](const nlohmann::json& v) -> Error {
    try {
      v.get_to(dst);
      return {};
    } catch (const std::exception& e) {
      return Error::New(e.what());
    }
  });
}
inline Result Ignore() { return Result(); }

// The client. Operations of the platform's other resources extend this interface.
class Client {
 public:
  virtual ~Client() = default;

  // The token of `project` (cached; read again from the store within 5 s of its expiry).
  // Errors: "token查询错误: <cause>", the nil reply ("redis: nil", see redisdb::IsNil),
  // "token解析错误: <cause>".
  virtual std::pair<AuthToken, Error> FindToken(const std::string& project) = 0;

  // GET "spm/project" with the parameter query, authorised by the "baseToken" token, within
  // `timeout`. Returns the HTTP-like status (200 success; 200 without error and without a
  // request when there is no "baseToken"; 400 query or token error; 500 exchange failure;
  // the answer's status otherwise) and the error.
  virtual std::pair<int, Error> FindProjectQuery(Header& headers, std::chrono::milliseconds timeout,
                                                 const nlohmann::json& query, Result result) = 0;
  // GET "core/model" with the parameter query (through Get).
  virtual Error FindModelQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  // GET "core/node" with the parameter query (through Get).
  virtual Error FindNodeQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
};

// The client over the key-value store `cli` (shared, not owned) with `cfg`'s defaults applied
// ("http" for an empty Schema, 60 s for a zero Timeout). Cannot fail.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace kesto::api
