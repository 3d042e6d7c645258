#pragma once
// The record behind Client (internal to the api module): the token cache and the request
// sequence that every operation uses.

#include <mutex>
#include <string>
#include <unordered_map>

#include "service/api/client.h"

namespace kesto::api {

class client final : public Client {
 public:
  client(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

  std::pair<AuthToken, Error> FindToken(const std::string& project) override;

  Error Get(const URL& url, Header& headers, Result result) override;
  RespResult GetResp(const URL& url, Header& headers, Result result) override;
  Error Post(const URL& url, Header& headers, const Body& data, Result result) override;
  RespResult PostResp(const URL& url, Header& headers, const Body& data, Result result) override;
  Error Put(const URL& url, Header& headers, const Body& data, Result result) override;
  RespResult PutResp(const URL& url, Header& headers, const Body& data, Result result) override;
  Error Patch(const URL& url, Header& headers, const Body& data, Result result) override;
  RespResult PatchResp(const URL& url, Header& headers, const Body& data, Result result) override;
  Error Delete(const URL& url, Header& headers, Result result) override;
  RespResult DeleteResp(const URL& url, Header& headers, Result result) override;

  std::pair<int, Error> FindProjectQuery(Header& headers, std::chrono::milliseconds timeout,
                                         const nlohmann::json& query, Result result) override;
  Error FindModelQuery(Header& headers, const nlohmann::json& query, Result result) override;
  Error FindNodeQuery(Header& headers, const nlohmann::json& query, Result result) override;

  // DELETE and PATCH returning the answer beside the status test's error (the answer is
  // absent only when the exchange itself failed).
  RespResult del(const URL& url, Header& headers, Result result);
  RespResult patch(const URL& url, Header& headers, const Body& data, Result result);

  const Config& cfg() const { return cfg_; }

 private:
  enum class Auth { kKeep, kReplace };  // what happens to an "Authorization" already in the map

  // Project, token and headers written into `headers`, then the exchange. No status test.
  RespResult send(std::string_view method, const URL& url, Header& headers, const Body* data,
                  const Result& result, Auth auth);
  // Error of the verbs without a response: the exchange's error, else the status test.
  static Error statusError(const RespResult& r);

  std::mutex mu_;  // held by FindToken only, around the store read
  std::shared_ptr<redisdb::Client> cli_;
  const Header headers_;
  const Config cfg_;
  std::unordered_map<std::string, AuthToken> tokens_;  // guarded by mu_
  const Clock now_;
};

// The project of a request: headers["x-request-project"], written as "default" when absent.
std::string ProjectOf(Header& headers);
// "<tokenType> <accessToken>"
std::string AuthorizationOf(const AuthToken& t);
// One exchange: every entry of `headers` as a request header, `data` encoded, a JSON answer
// with a 2xx status (204 aside) decoded into `result`. The response is kept beside a
// decoding error.
RespResult Exchange(std::string_view method, const URL& url, const Header& headers, const Body* data,
                    const Result& result, std::chrono::milliseconds timeout);
// The answer's body without surrounding white space, as an error.
Error BodyError(const Response& r);

}  // namespace kesto::api
