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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "service/api/http.h"
#include "service/api/url.h"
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

// A request body, given as an argument: text and bytes are sent as they stand, JSON values
// encoded with the service's codec (keys sorted for nlohmann::json, in insertion order for
// ordered_json). A Body refers to the value it was made from and must not outlive it.
class Body {
 public:
  Body() = default;  // no body
  Body(std::string_view text) : v_(text) {}
  Body(const std::string& text) : v_(std::string_view(text)) {}
  Body(const char* text) : v_(std::string_view(text)) {}
  Body(const nlohmann::json& v) : v_(&v) {}
  Body(const nlohmann::ordered_json& v) : v_(&v) {}

  // The bytes to send (none for no body), or the codec's error (NaN or infinity inside).
  std::pair<std::optional<std::string>, Error> Encode() const;

 private:
  std::variant<std::monostate, std::string_view, const nlohmann::json*, const nlohmann::ordered_json*> v_;
};

// What the response-returning verbs give back: the answer as far as one was received (none
// when no exchange took place) and the error.
using RespResult = std::pair<std::optional<Response>, Error>;

// The current time; the token cache's notion of "now".
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The client. Operations of the platform's other resources extend this interface.
class Client {
 public:
  virtual ~Client() = default;

  // The token of `project` (cached; read again from the store within 5 s of its expiry).
  // Errors: "token查询错误: <cause>", the nil reply ("redis: nil", see redisdb::IsNil),
  // "token解析错误: <cause>".
  virtual std::pair<AuthToken, Error> FindToken(const std::string& project) = 0;

  // The request verbs. Each takes the project from headers["x-request-project"] (writing
  // "default" there when absent), looks up its token (on error nothing is sent), writes the
  // default headers ("Content-Type: application/json", "Request-Type: service") that the map
  // lacks and "Authorization: <tokenType> <accessToken>" into `headers`, then sends every
  // entry of `headers` within API.Timeout. Get keeps an "Authorization" the map already holds;
  // all other verbs replace it. A 2xx answer (204 aside) declared as JSON is decoded into
  // `result`; a body that does not decode is an error.
  //
  // Error forms: token errors (see FindToken); the exchange's error (no connection, time
  // limit, body too large, body not encodable, answer not decodable); for a status outside
  // 200..204, an error whose text is the answer's body without surrounding white space.
  // The *Resp forms make no status test: they return the answer with the exchange's error.
  virtual Error Get(const URL& url, Header& headers, Result result) = 0;
  virtual RespResult GetResp(const URL& url, Header& headers, Result result) = 0;
  virtual Error Post(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual RespResult PostResp(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual Error Put(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual RespResult PutResp(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual Error Patch(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual RespResult PatchResp(const URL& url, Header& headers, const Body& data, Result result) = 0;
  virtual Error Delete(const URL& url, Header& headers, Result result) = 0;
  virtual RespResult DeleteResp(const URL& url, Header& headers, Result result) = 0;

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
// The same with the clock the token margin is measured against (tests).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

// Decodes the JSON text of a stored token (keys matched regardless of case, unknown keys
// ignored, null leaves a field empty). Error: the codec's text; `out` is then unspecified.
Error DecodeAuthToken(std::string_view text, AuthToken* out);

}  // namespace kesto::api
