/*
 * Sends authorised REST requests for the platform client and turns the answers into decoded values
 * or errors. A verb passes through send, which settles the project, obtains its token and fills
 * the caller's header map, then through Exchange, which builds the request, and Run, which
 * performs it and decodes a JSON answer. The plain verbs then judge the status with statusError,
 * while the Resp forms return the answer untested. Tokens come from one cache shared by all calls,
 * with a lock for the map and another for each project's slot. FindProjectQuery takes a path of
 * its own, with a separate token and time limit.
 */
#include "service/api/client_impl.h"

#include "service/util/json/json.h"
#include "service/util/logtext/logtext.h"

namespace kesto::api {
namespace {

constexpr const char* kProjectHeader = "x-request-project";
constexpr const char* kAuthorization = "Authorization";
// A token is renewed when it has less than this left.
constexpr std::int64_t kTokenMarginSeconds = 5;

Header DefaultHeaders() { return Header{{"Content-Type", "application/json"}, {"Request-Type", "service"}}; }

void AddMissing(Header& h, const Header& defaults) {
  for (const auto& [k, v] : defaults) h.emplace(k, v);  // emplace keeps a caller's value
}

// Narrower than the 2xx range that Run decodes: a 206 answer declared as JSON is written to the
// destination, and statusError still reports it as an error.
bool Success(int status) { return status >= 200 && status <= 204; }

}  // namespace

// No body and an empty text differ: a default Body gives nullopt, while Body("") gives an empty
// string that is present. Text is copied here, so the request no longer depends on the caller's
// buffer.
std::pair<std::optional<std::string>, Error> Body::Encode() const {
  if (std::holds_alternative<std::monostate>(v_)) return {std::nullopt, {}};
  if (auto* text = std::get_if<std::string_view>(&v_)) return {std::string(*text), {}};
  std::string out;
  // The two returns above leave just the JSON pointers, so the std::get in the second branch
  // cannot throw.
  Error err = std::holds_alternative<const nlohmann::json*>(v_) ? json::Marshal(*std::get<const nlohmann::json*>(v_), out)
                                                               : json::Marshal(*std::get<const nlohmann::ordered_json*>(v_), out);
  if (err) return {std::nullopt, err};
  return {std::move(out), {}};
}

// Writes into the caller's map, so the project used for the token look-up is also the one sent to
// the server. A value already there is kept, even an empty one.
std::string ProjectOf(Header& headers) {
  auto [it, inserted] = headers.emplace(kProjectHeader, "default");
  return it->second;
}

std::string AuthorizationOf(const AuthToken& t) { return t.TokenType + " " + t.AccessToken; }

// An answer's body can be as large as the answer cap: the error keeps a bounded prefix.
Error BodyError(const Response& r) { return Error::New(logtext::ClipString(TrimSpace(r.Body))); }

Error ParsePeerJSON(std::string_view text, nlohmann::json& out) {
  // nlohmann builds (and later copies, prints, destroys) whatever depth it is given; a scan of
  // the brackets outside strings refuses a deep text before any of that happens.
  int depth = 0;
  // Brackets inside a string are data and must not count: {"a":"[[["} has depth 1.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so in "a\"[" the inner quote does not end the string and
        // the bracket after it stays uncounted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth 128 still passes; the bracket that would open level 129 ends the scan.
      if (++depth > kMaxJSONDepth) {
        return Error::New("json: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;  // unbalanced text is the parser's to report
    }
  }
  nlohmann::json v;
  // The parser's message quotes the text it last read, which can be most of the answer.
  if (Error err = json::Unmarshal(text, v)) return Error::New(logtext::ClipString(err.message()));
  out = std::move(v);
  return {};
}

// A null data pointer sends no body. If the body cannot be encoded, the error returns before any
// request is made, so the result holds no answer.
RespResult Exchange(std::string_view method, const URL& url, const Header& headers, const Body* data,
                    const Result& result, std::chrono::milliseconds timeout) {
  Request req;
  req.Method = std::string(method);
  req.URL = url.String();
  req.Headers.assign(headers.begin(), headers.end());
  req.Timeout = timeout;
  if (data != nullptr) {
    auto [bytes, err] = data->Encode();
    if (err) return {std::nullopt, err};
    req.Body = std::move(bytes);
  }
  return Run(req, result);
}

RespResult Run(const Request& req, const Result& result) {
  auto [resp, err] = Do(req);
  if (err) return {std::nullopt, err};
  const int s = resp->Status;
  if (s >= 200 && s <= 299 && s != 204 && !result.Discards() && IsJSONType(resp->HeaderValue("Content-Type"))) {
    // An answer declared as XML is not decoded: no XML destinations exist here.
    nlohmann::json v;
    // The answer travels with the decoding error, so a caller of a Resp form can still read its
    // status and body.
    if (Error derr = ParsePeerJSON(resp->Body, v)) return {std::move(resp), derr};
    if (Error derr = result.Decode(v)) return {std::move(resp), derr};
  }
  return {std::move(resp), {}};
}

client::client(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now)
    : cli_(std::move(cli)), headers_(DefaultHeaders()), cfg_([&] {
        if (cfg.Schema.empty()) cfg.Schema = "http";
        if (cfg.Timeout == 0) cfg.Timeout = 60;
        return cfg;
      }()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

// The map lock covers just finding or creating the slot, never a store read. The reference stays
// valid after unlocking because the slot lives on the heap behind its unique_ptr and does not move
// when the map grows.
client::TokenSlot& client::slotOf(const std::string& project) {
  std::lock_guard lock(mu_);
  std::unique_ptr<TokenSlot>& slot = tokens_[project];
  if (!slot) slot = std::make_unique<TokenSlot>();
  return *slot;
}

std::pair<AuthToken, Error> client::FindToken(const std::string& project) {
  TokenSlot& slot = slotOf(project);
  // Held across the store read: a second caller for the same project waits here, then finds the
  // fresh token in the slot.
  std::lock_guard lock(slot.mu);
  const std::int64_t now =
      std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()).count();
  // With now at 1000, a token expiring at 1005 is served from the cache and one expiring at 1004
  // is read again.
  if (slot.token && slot.token->ExpiresAt >= now + kTokenMarginSeconds) return {*slot.token, {}};
  // No deadline of its own: the store's connect/read/write limits bound the read.
  auto [text, err] = cli_->HGet(Context{}, "authToken", project);
  // Handed back unwrapped so that callers such as FindProjectQuery can recognise it with IsNil. No
  // failure is cached, so the next call asks the store again.
  if (redisdb::IsNil(err)) return {AuthToken{}, err};
  if (err) return {AuthToken{}, Error::Wrap(err, "token查询错误")};
  AuthToken tok;
  if (Error derr = DecodeAuthToken(text, &tok)) return {AuthToken{}, Error::Wrap(derr, "token解析错误")};
  // Cached as read, even when already expired: such a token is read again next time.
  slot.token = tok;
  return {tok, {}};
}

// The token is looked up even when kKeep will leave an existing Authorization in place, so a
// failed look-up stops that request too. By then the map may already have gained its project
// entry, but no other header.
RespResult client::send(std::string_view method, const URL& url, Header& headers, const Body* data,
                        const Result& result, Auth auth) {
  const std::string project = ProjectOf(headers);
  auto [tok, err] = FindToken(project);
  if (err) return {std::nullopt, err};
  if (auth == Auth::kKeep) {
    AddMissing(headers, headers_);
    headers.emplace(kAuthorization, AuthorizationOf(tok));
  } else {
    headers[kAuthorization] = AuthorizationOf(tok);
    AddMissing(headers, headers_);
  }
  return Exchange(method, url, headers, data, result, std::chrono::seconds(cfg_.Timeout));
}

// Prepares the map as the kReplace branch of send does, without sending anything.
Error client::authorize(Header& headers) {
  auto [tok, err] = FindToken(ProjectOf(headers));
  if (err) return err;
  headers[kAuthorization] = AuthorizationOf(tok);
  AddMissing(headers, headers_);
  return {};
}

// The query is encoded first, so on failure the headers are untouched. It is appended after the
// parameters the caller passed.
Error client::getWithQuery(Service s, std::string path, Header& headers, const nlohmann::json& query, Result result,
                           std::vector<std::pair<std::string, std::string>> params) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return err;
  params.emplace_back("query", std::move(q));
  return Get(url(s, std::move(path), params), headers, std::move(result));
}

// The error must be tested first, since the answer may be absent when there is one.
Error client::statusError(const RespResult& r) {
  if (r.second) return r.second;
  if (!Success(r.first->Status)) return BodyError(*r.first);
  return {};
}

Error client::Get(const URL& url, Header& headers, Result result) {
  return statusError(send("GET", url, headers, nullptr, result, Auth::kKeep));
}
RespResult client::GetResp(const URL& url, Header& headers, Result result) {
  return send("GET", url, headers, nullptr, result, Auth::kReplace);
}
Error client::Post(const URL& url, Header& headers, const Body& data, Result result) {
  return statusError(send("POST", url, headers, &data, result, Auth::kReplace));
}
RespResult client::PostResp(const URL& url, Header& headers, const Body& data, Result result) {
  return send("POST", url, headers, &data, result, Auth::kReplace);
}
Error client::Put(const URL& url, Header& headers, const Body& data, Result result) {
  return statusError(send("PUT", url, headers, &data, result, Auth::kReplace));
}
RespResult client::PutResp(const URL& url, Header& headers, const Body& data, Result result) {
  return send("PUT", url, headers, &data, result, Auth::kReplace);
}
Error client::Patch(const URL& url, Header& headers, const Body& data, Result result) {
  return statusError(send("PATCH", url, headers, &data, result, Auth::kReplace));
}
RespResult client::PatchResp(const URL& url, Header& headers, const Body& data, Result result) {
  return send("PATCH", url, headers, &data, result, Auth::kReplace);
}
Error client::Delete(const URL& url, Header& headers, Result result) {
  return statusError(send("DELETE", url, headers, nullptr, result, Auth::kReplace));
}
RespResult client::DeleteResp(const URL& url, Header& headers, Result result) {
  return send("DELETE", url, headers, nullptr, result, Auth::kReplace);
}

// Unlike DeleteResp, this tests the status, and it drops the answer when the exchange or decoding
// failed. A refused status keeps the answer beside the error.
RespResult client::del(const URL& url, Header& headers, Result result) {
  RespResult r = send("DELETE", url, headers, nullptr, result, Auth::kReplace);
  if (r.second) return {std::nullopt, r.second};
  // std::move is only a cast here: BodyError reads the answer before the pair's constructor moves
  // it.
  if (!Success(r.first->Status)) return {std::move(r.first), BodyError(*r.first)};
  return r;
}

// The PATCH counterpart of del, with the same rules for when the answer is kept.
RespResult client::patch(const URL& url, Header& headers, const Body& data, Result result) {
  RespResult r = send("PATCH", url, headers, &data, result, Auth::kReplace);
  if (r.second) return {std::nullopt, r.second};
  if (!Success(r.first->Status)) return {std::move(r.first), BodyError(*r.first)};
  return r;
}

std::pair<int, Error> client::FindProjectQuery(Header& headers, std::chrono::milliseconds timeout,
                                               const nlohmann::json& query, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return {400, err};
  const URL url = MakeURL(cfg_, Service::kSpm, "spm/project", {{"query", q}});
  // "baseToken" is a field of the same hash as the project tokens and goes through the same cache
  // and expiry margin.
  auto [tok, err] = FindToken("baseToken");
  // Without a base token there are no projects to list: not an error.
  if (redisdb::IsNil(err)) return {200, {}};
  if (err) return {400, err};
  // Only the token: the project list belongs to no project and takes no default headers.
  headers[kAuthorization] = AuthorizationOf(tok);
  auto [resp, xerr] = Exchange("GET", url, headers, nullptr, result, timeout);
  // Includes an answer that arrived with status 200 but did not decode.
  if (xerr) return {500, xerr};
  // Only 200 counts as success here, so a 201 or 204 is returned as that status with an error.
  if (resp->Status != 200) return {resp->Status, BodyError(*resp)};
  return {200, {}};
}

Error client::FindModelQuery(Header& headers, const nlohmann::json& query, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return err;
  return Get(MakeURL(cfg_, Service::kCore, "core/model", {{"query", q}}), headers, std::move(result));
}

Error client::FindNodeQuery(Header& headers, const nlohmann::json& query, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return err;
  return Get(MakeURL(cfg_, Service::kCore, "core/node", {{"query", q}}), headers, std::move(result));
}

// The empty Clock makes the constructor fall back to the system clock.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), Clock());
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now) {
  return std::make_shared<client>(std::move(cli), std::move(cfg), std::move(now));
}

}  // namespace kesto::api
