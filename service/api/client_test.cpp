/*
 * Drives the service client against a local recording HTTP server and checks both what it sent and
 * what it made of the answer. SetUp writes the same three tokens to a real Redis and to an
 * in-memory store; Make and MakeInMemory choose which of the two a client reads. The client takes
 * its time from now_, so token expiry is judged against a fixed instant instead of the wall clock.
 * Table-driven cases set a new server handler per row and clear the recorder where they count
 * requests. The last test needs no fixture and calls the token decoder directly.
 */
#include "service/api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "internal/app/model/entity/guan.h"
#include "service/api/client_impl.h"
#include "service/api/testing/redis_tokens.h"
#include "service/api/testing/token_store.h"
#include "testsupport/http_recorder.h"
#include "testsupport/process.h"

namespace kesto::api {
namespace {

using testsupport::HttpRecorder;
using testsupport::RecordedRequest;
using testsupport::Reply;
using json = nlohmann::json;

// Tokens that expire at kNow + 3600 are valid for clients on the fixture's clock, and one that
// expires at kNow - 1 is already stale.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the text a token is stored as. Dumping through the JSON library escapes control
// characters, so a CR LF in `access` reappears only once the client decodes the entry.
std::string TokenJSON(const std::string& type, const std::string& access, std::int64_t expires) {
  return json{{"tokenType", type}, {"accessToken", access}, {"expiresAt", expires}}.dump();
}

// The tokens live in a real Redis (tokens_); the in-memory store (store_) serves only the cases
// a real server cannot produce on demand: a chosen failure text, a read held back, read counts.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(tokens_.Start(&err)) << err;
    // Each entry has its own access text, so the Authorization header on the wire shows which one
    // was looked up: "Bearer tok1" for default, "Bearer p1tok" for p1, "Basic base" for baseToken.
    const std::pair<std::string, std::string> tokens[] = {
        {"default", TokenJSON("Bearer", "tok1", kNow + 3600)},
        {"p1", TokenJSON("Bearer", "p1tok", kNow + 3600)},
        {"baseToken", TokenJSON("Basic", "base", kNow + 3600)},
    };
    // Inside this loop `json` is the token text and hides the JSON type alias of the same name.
    for (const auto& [project, json] : tokens) {
      ASSERT_TRUE(tokens_.Put(project, json));
      store_->Put(project, json);
    }
  }

  // A client that reads its tokens from the real Redis.
  std::shared_ptr<client> Make(std::int64_t timeout = 10, std::string host = "") {
    return MakeWith(tokens_.client(), timeout, std::move(host));
  }
  // A client that reads its tokens from the in-memory store.
  std::shared_ptr<client> MakeInMemory(std::int64_t timeout = 10) { return MakeWith(store_, timeout, ""); }
  // An empty `host` is replaced by the recorder's, so a test that needs a truly empty host in
  // Config has to call NewClient itself.
  std::shared_ptr<client> MakeWith(std::shared_ptr<redisdb::Client> tokens, std::int64_t timeout, std::string host) {
    // The clock function captures the fixture, so a client must not be asked for the time after
    // its test has ended. now_ is atomic because look-ups may call the clock from several threads
    // at once.
    auto c = NewClient(std::move(tokens), Config{"", host.empty() ? srv_.host() : host, timeout},
                       [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); });
    // The tests call members such as del and FindToken on `client` itself, so the pointer is cast
    // from what NewClient returns; an object of another type would give null.
    return std::dynamic_pointer_cast<client>(c);
  }
  // Paths are written without a leading slash: "core/x" reaches the server as "/core/x".
  URL At(std::string path, std::string query = "") { return URL{"http", srv_.host(), std::move(path), std::move(query)}; }

  testing::RedisTokens tokens_;
  std::shared_ptr<testing::TokenStore> store_ = std::make_shared<testing::TokenStore>();
  std::atomic<std::int64_t> now_{kNow};
  HttpRecorder srv_;
};

// Every verb, called the same way: the response when the verb returns one.
struct Verb {
  const char* name;
  const char* method;
  bool body;        // sends `data`
  bool keeps_auth;  // a caller's "Authorization" stays
  // The header map is taken by mutable reference because the verbs write their headers into it.
  // Rows with `body` false ignore the Body argument.
  std::function<RespResult(client&, const URL&, Header&, const Body&, Result)> call;
};

// Gives verbs that return only an Error the same shape as the others. The response is empty on
// success too, so for these rows a missing response says nothing about failure.
RespResult NoResp(Error e) { return {std::nullopt, std::move(e)}; }

// The table is built once and shared by the tests that loop over it. Get is the one row with
// keeps_auth set; even GetResp, which uses the same HTTP method, replaces the caller's
// Authorization.
const std::vector<Verb>& Verbs() {
  static const std::vector<Verb> verbs = {
      {"Get", "GET", false, true, [](client& c, const URL& u, Header& h, const Body&, Result r) { return NoResp(c.Get(u, h, r)); }},
      {"GetResp", "GET", false, false, [](client& c, const URL& u, Header& h, const Body&, Result r) { return c.GetResp(u, h, r); }},
      {"Post", "POST", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return NoResp(c.Post(u, h, d, r)); }},
      {"PostResp", "POST", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return c.PostResp(u, h, d, r); }},
      {"Put", "PUT", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return NoResp(c.Put(u, h, d, r)); }},
      {"PutResp", "PUT", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return c.PutResp(u, h, d, r); }},
      {"Patch", "PATCH", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return NoResp(c.Patch(u, h, d, r)); }},
      {"PatchResp", "PATCH", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return c.PatchResp(u, h, d, r); }},
      {"Delete", "DELETE", false, false, [](client& c, const URL& u, Header& h, const Body&, Result r) { return NoResp(c.Delete(u, h, r)); }},
      {"DeleteResp", "DELETE", false, false, [](client& c, const URL& u, Header& h, const Body&, Result r) { return c.DeleteResp(u, h, r); }},
      {"del", "DELETE", false, false, [](client& c, const URL& u, Header& h, const Body&, Result r) { return c.del(u, h, r); }},
      {"patch", "PATCH", true, false, [](client& c, const URL& u, Header& h, const Body& d, Result r) { return c.patch(u, h, d, r); }},
  };
  return verbs;
}

TEST_F(ClientTest, VerbsSendTheHeaderMapWithTheirAuthorizationRule) {
  auto c = Make();
  const json data = {{"b", 2}, {"a", "<&>"}};
  for (const Verb& v : Verbs()) {
    SCOPED_TRACE(v.name);
    // Without this the count would add up over the verbs, and the check for exactly one request
    // would fail from the second row on.
    srv_.Clear();
    // Built anew for each verb, since the call changes it; a shared map would carry one verb's
    // Authorization into the next.
    Header h = {{"Authorization", "Mine x"}, {"Content-Type", "text/plain"}, {"X-Extra", "1"}};
    auto [resp, err] = v.call(*c, At("core/thing/a b", "q=1"), h, data, Ignore());
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(srv_.Count(), 1u);
    RecordedRequest r = srv_.Last();
    const std::string auth = v.keeps_auth ? "Mine x" : "Bearer tok1";
    EXPECT_EQ(r.Method, v.method);
    EXPECT_EQ(r.Path, "/core/thing/a%20b");
    EXPECT_EQ(r.RawQuery, "q=1");
    EXPECT_EQ(r.Header("Authorization"), auth);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("Request-Type"), "service");
    EXPECT_EQ(r.Header("x-request-project"), "default");
    EXPECT_EQ(r.Header("X-Extra"), "1");
    // libcurl can add "Expect: 100-continue" to requests with a body, which costs a round trip.
    // Prepare suppresses it with an empty "Expect:" entry.
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_EQ(r.Body, v.body ? R"({"a":"\u003c\u0026\u003e","b":2})" : "");
    // The caller's map ends up holding what was sent, token included, so a map used for a second
    // call carries these values along.
    EXPECT_EQ(h, (Header{{"Authorization", auth},
                         {"Content-Type", "text/plain"},
                         {"Request-Type", "service"},
                         {"X-Extra", "1"},
                         {"x-request-project", "default"}}));
  }
}

TEST_F(ClientTest, GetFillsAnEmptyHeaderMapAndUsesTheGivenProject) {
  auto c = Make();
  Header h;
  ASSERT_FALSE(c->Get(At("core/x"), h, Ignore()));
  EXPECT_EQ(h, (Header{{"Authorization", "Bearer tok1"},
                       {"Content-Type", "application/json"},
                       {"Request-Type", "service"},
                       {"x-request-project", "default"}}));
  // A project already in the map is kept and selects the token: p1 leads to "Bearer p1tok", not to
  // the default entry.
  Header p = {{"x-request-project", "p1"}};
  // A text body goes out byte for byte; encoding it as JSON would have added quotes.
  ASSERT_FALSE(c->Post(At("core/x"), p, "raw text", Ignore()));
  EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer p1tok");
  EXPECT_EQ(srv_.Last().Header("x-request-project"), "p1");
  EXPECT_EQ(srv_.Last().Body, "raw text");
}

// Sends each answer through Get, GetResp and del, because they treat the same status differently.
// For a 404, Get returns an error, GetResp returns the response without one, and del returns both.
TEST_F(ClientTest, OutcomesByAnswer) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> err;  // Get's error text; nullopt: success; "*": any text
    bool decoded;                    // result replaced by the answer
    int resp_status;                 // status GetResp returns; 0: no response
  };
  // The delay must outlast the limit given to Make below, so that the exchange fails before any
  // answer arrives.
  Reply slow = Reply::Json(200, "[]");
  slow.Delay = std::chrono::seconds(5);
  Reply huge = Reply::Json(200, "");
  // One byte over the limit with no length announced, so the excess shows only while the body
  // arrives; OnBody adds up the sizes and ends the transfer.
  huge.Filler = kMaxBodyBytes + 1;
  Reply declared = Reply::Json(200, "");
  // Here the length header alone is over the limit, so libcurl can refuse the answer through its
  // maximum file size option before OnBody has counted that much.
  declared.DeclaredLength = static_cast<long long>(kMaxBodyBytes) + 1;
  // Success ends at 204: an empty 205 is an error whose text is empty, so an error has to be
  // tested as a flag and not by its message. Status error texts are the trimmed body. JSON sent
  // under a text content type counts as success but is not decoded.
  const Case cases[] = {
      {"200 json", Reply::Json(200, R"([{"id":"a"}])"), std::nullopt, true, 200},
      {"201 json", Reply::Json(201, R"([{"id":"b"}])"), std::nullopt, true, 201},
      {"202 json", Reply::Json(202, "[]"), std::nullopt, true, 202},
      {"203 json", Reply::Json(203, "[]"), std::nullopt, true, 203},
      {"204 empty", Reply::Json(204, ""), std::nullopt, false, 204},
      {"205 empty", Reply::Text(205, ""), "", false, 205},
      {"401", Reply::Text(401, "unauthorized\n"), "unauthorized", false, 401},
      {"404 padded", Reply::Text(404, "  not found\n"), "not found", false, 404},
      {"500 json", Reply::Json(500, R"( {"message":"boom"} )"), R"({"message":"boom"})", false, 500},
      {"200 undecodable", Reply::Json(200, "{not json"), "*", false, 200},
      {"200 wrong shape", Reply::Json(200, R"({"id":"a"})"), "*", false, 200},
      {"200 wrong type", Reply::Text(200, R"([{"id":"a"}])"), std::nullopt, false, 200},
      {"slow", slow, "*", false, 0},
      {"huge chunked", huge, "*", false, 0},
      {"huge declared", declared, "*", false, 0},
  };
  auto c = Make(/*timeout=*/1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    // A value that no answer contains. Starting from an empty list, the "[]" answers could not be
    // told apart from no decoding at all.
    const std::vector<json> untouched = {json("untouched")};

    Header h1;
    std::vector<json> got = untouched;
    Error err = c->Get(At("core/x"), h1, Into(got));
    if (!k.err) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_TRUE(err);
      // The star rows fail inside the parser or the transfer, where the exact wording is not part
      // of what is tested.
      if (*k.err != "*") {
        EXPECT_EQ(err.message(), *k.err);
      }
    }
    // After an error the destination's content is left open, so it is compared only for decoded
    // rows and for successes without a decodable body.
    if (k.decoded) {
      EXPECT_NE(got, untouched);
    } else if (!k.err) {
      EXPECT_EQ(got, untouched);
    }

    Header h2;
    auto [resp, rerr] = c->GetResp(At("core/x"), h2, Ignore());
    EXPECT_EQ(resp ? resp->Status : 0, k.resp_status);
    if (resp && k.resp_status >= 300) {
      EXPECT_FALSE(rerr) << "no status test in GetResp";
    }

    Header h3;
    std::vector<json> dgot;
    auto [dresp, derr] = c->del(At("core/x"), h3, Into(dgot));
    EXPECT_EQ(static_cast<bool>(derr), k.err.has_value());
    // del keeps the answer beside a status error, but not beside an exchange failure.
    const bool status_error = k.err && k.resp_status >= 205;
    EXPECT_EQ(dresp.has_value(), !k.err || status_error);
  }
}

TEST_F(ClientTest, RefusedConnectionAndUnencodableBody) {
  // The configured host and the URLs below each use a port from FreePort, where no server is
  // expected to listen, so neither address can answer.
  auto c = Make(5, "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  Header h;
  Error err = c->Get(URL{"http", "127.0.0.1:" + std::to_string(testsupport::FreePort()), "core/x", ""}, h, Ignore());
  EXPECT_TRUE(err);
  auto [resp, rerr] = c->DeleteResp(URL{"http", "127.0.0.1:" + std::to_string(testsupport::FreePort()), "x", ""}, h, Ignore());
  EXPECT_TRUE(rerr);
  EXPECT_FALSE(resp);

  auto ok = Make();
  Header h2;
  // NaN has no JSON form. This client points at the working recorder, so encoding is the only step
  // that can fail, and the count of 0 shows it happens before anything is sent.
  const json nan = {{"v", std::nan("")}};
  Error berr = ok->Post(At("core/x"), h2, nan, Ignore());
  EXPECT_EQ(berr.message(), "json: unsupported value: NaN");
  EXPECT_EQ(srv_.Count(), 0u);
}

TEST_F(ClientTest, TokenErrorsSendNothing) {
  auto c = MakeInMemory();
  store_->FailWith("dial tcp: connection refused");
  for (const Verb& v : Verbs()) {
    Header hv;
    auto [resp, err] = v.call(*c, At("core/x"), hv, "", Ignore());
    // The store's own text is kept after a fixed prefix, the same for every verb, so the cause
    // stays readable to the caller.
    EXPECT_EQ(err.message(), "token查询错误: dial tcp: connection refused") << v.name;
    EXPECT_FALSE(resp);
  }
  store_->FailWith("");
  EXPECT_EQ(srv_.Count(), 0u);

  // A token that would forge a header line is refused, not sent.
  ASSERT_TRUE(tokens_.Put("default", TokenJSON("Bearer", "x\r\nX-Forged: 1", kNow + 3600)));
  Header hf;
  // The stored entry is valid JSON and decodes normally; the line break is caught when the
  // Authorization header is built. ValidValue rejects CR, LF and NUL before a transfer starts.
  EXPECT_TRUE(Make()->Get(At("core/x"), hf, Ignore()));
  EXPECT_EQ(srv_.Count(), 0u);
}

// FindProjectQuery returns a status beside its error and has stricter rules than Get: a 201 is an
// error here. With no baseToken entry it reports 200 and success with an empty list and sends no
// request.
TEST_F(ClientTest, FindProjectQuery) {
  struct Case {
    const char* name;
    bool base_token;
    Reply reply;
    int status;
    std::optional<std::string> err;
    std::size_t projects;
    std::size_t sent;
  };
  const Case cases[] = {
      {"200", true, Reply::Json(200, R"([{"id":"p1"},{"id":"p2"}])"), 200, std::nullopt, 2, 1},
      {"201 is an error", true, Reply::Text(201, " created "), 201, "created", 0, 1},
      {"404", true, Reply::Text(404, "  not found\n"), 404, "not found", 0, 1},
      {"no base token", false, Reply::Json(200, R"([{"id":"p1"}])"), 200, std::nullopt, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Redis keeps its entries from row to row, so each row sets or removes the base token
    // explicitly and does not depend on the table's order.
    if (k.base_token) {
      ASSERT_TRUE(tokens_.Put("baseToken", TokenJSON("Basic", "base", kNow + 3600)));
    } else {
      ASSERT_TRUE(tokens_.Remove("baseToken"));
    }
    srv_.Clear();
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    // A new client per row, so that a token remembered from an earlier row cannot hide the
    // removal.
    auto c = Make();
    Header h;
    std::vector<json> projects;
    auto [status, err] = c->FindProjectQuery(h, std::chrono::seconds(5), json::object(), Into(projects));
    EXPECT_EQ(status, k.status);
    EXPECT_EQ(err ? std::optional(err.message()) : std::nullopt, k.err);
    EXPECT_EQ(projects.size(), k.projects);
    ASSERT_EQ(srv_.Count(), k.sent);
    // Nothing was recorded for this row, so there is no last request to inspect.
    if (k.sent == 0) continue;
    RecordedRequest r = srv_.Last();
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.Path, "/spm/project");
    // This is "{}" percent-encoded, the empty query object.
    EXPECT_EQ(r.RawQuery, "query=%7B%7D");
    EXPECT_EQ(r.Header("Authorization"), "Basic base");
    EXPECT_FALSE(r.HasHeader("x-request-project"));
    EXPECT_FALSE(r.HasHeader("Request-Type"));
    EXPECT_EQ(h, (Header{{"Authorization", "Basic base"}}));
  }

  // The time limit is the argument's; a refused connection is 500; a store failure 400.
  ASSERT_TRUE(tokens_.Put("baseToken", TokenJSON("Basic", "base", kNow + 3600)));
  // Chosen far above the server's delay: if this value were used instead of the 500 ms argument,
  // the answer would arrive after 10 s with status 200.
  auto c = Make(/*timeout=*/60);
  Reply slow = Reply::Json(200, "[]");
  slow.Delay = std::chrono::seconds(10);
  srv_.SetHandler([&](const RecordedRequest&) { return slow; });
  Header h;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c->FindProjectQuery(h, std::chrono::milliseconds(500), json::object(), Ignore()).first, 500);
  // 8 s lies between the 500 ms limit and the 10 s delay, leaving room for a slow machine while
  // still proving that the call did not wait for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  auto refused = Make(5, "127.0.0.1:" + std::to_string(testsupport::FreePort()));
  EXPECT_EQ(refused->FindProjectQuery(h, std::chrono::seconds(5), json::object(), Ignore()).first, 500);
  // Affects only clients built by MakeInMemory; the ones above read Redis.
  store_->FailWith("down");
  auto failing = MakeInMemory();
  auto [status, err] = failing->FindProjectQuery(h, std::chrono::seconds(5), json::object(), Ignore());
  EXPECT_EQ(status, 400);
  EXPECT_EQ(err.message(), "token查询错误: down");
}

TEST_F(ClientTest, ModelAndNodeQueriesOfTheBusiness) {
  srv_.SetHandler([](const RecordedRequest&) { return Reply::Json(200, R"([{"id":"m1","name":"油罐"}])"); });
  auto c = Make();
  Header h = {{"x-request-project", "p1"}};
  std::vector<json> models;
  ASSERT_FALSE(c->FindModelQuery(h, {{"filter", {{"name", "油罐"}}}, {"project", {{"name", 1}}}}, Into(models)));
  ASSERT_EQ(models.size(), 1u);
  RecordedRequest r = srv_.Last();
  EXPECT_EQ(r.Path, "/core/model");
  // The query is compact JSON, percent-encoded byte by byte in UTF-8: 油罐 becomes
  // %E6%B2%B9%E7%BD%90.
  EXPECT_EQ(r.RawQuery,
            "query=%7B%22filter%22%3A%7B%22name%22%3A%22%E6%B2%B9%E7%BD%90%22%7D%2C%22project%22%3A%7B%22name%22%3A1%7D%7D");
  EXPECT_EQ(r.Header("Authorization"), "Bearer p1tok");

  std::vector<json> nodes;
  // uid is given before name but comes out after it, as JSON object keys are sorted. The header
  // map is reused, so the project stays p1.
  ASSERT_FALSE(c->FindNodeQuery(h, {{"filter", {{"modelId", "m1"}}}, {"project", {{"uid", 1}, {"name", 1}}}}, Into(nodes)));
  r = srv_.Last();
  EXPECT_EQ(r.Path, "/core/node");
  EXPECT_EQ(r.RawQuery, "query=%7B%22filter%22%3A%7B%22modelId%22%3A%22m1%22%7D%2C%22project%22%3A%7B%22name%22%3A1%2C%22uid%22%3A1%7D%7D");
  EXPECT_EQ(r.Header("x-request-project"), "p1");

  Header bad;
  // A query that cannot be encoded fails with the same text as an unencodable body.
  EXPECT_EQ(c->FindNodeQuery(bad, {{"v", std::nan("")}}, Ignore()).message(), "json: unsupported value: NaN");
}

TEST_F(ClientTest, EmptyHostAndSchemaGoToTheCoreServiceOnPort9000) {
  // Built directly because MakeWith would put the recorder's host in place of the empty one.
  auto c = NewClient(tokens_.client(), Config{"", "", 2});
  Header h;
  Error err = c->FindNodeQuery(h, json::object(), Ignore());
  ASSERT_TRUE(err);
  // The host core is not expected to answer. Every transfer error starts with the method and the
  // full URL, so the failure itself shows which address was chosen.
  EXPECT_NE(err.message().find("\"http://core:9000/core/node?query=%7B%7D\""), std::string::npos) << err.message();
}

TEST_F(ClientTest, TokenLookUpsOfOneProjectRunOneAtATime) {
  store_->Put("p", TokenJSON("B", "t", kNow - 1));  // expired: every look-up reads the store
  auto c = MakeInMemory();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // An expired token is still returned without an error, so each of these calls must succeed.
      for (int n = 0; n < 200; ++n) EXPECT_FALSE(c->FindToken("p").second);
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 200 calls make 1600 reads: an expired entry is neither reused nor shared
  // between waiting callers, while the lock still keeps the reads apart.
  EXPECT_EQ(store_->Reads(), 8 * 200);
  EXPECT_FALSE(store_->Overlapped());
}

TEST_F(ClientTest, SlowTokenLookUpOfOneProjectDoesNotHoldUpAnother) {
  store_->Put("pa", TokenJSON("Bearer", "a", kNow + 3600));
  store_->Put("pb", TokenJSON("Bearer", "b", kNow + 3600));
  auto c = MakeInMemory();
  store_->Hold("pa");
  auto first_a = std::async(std::launch::async, [&] { return c->FindToken("pa"); });
  // Makes sure the first look-up is inside its store read before the others start; otherwise the
  // second one could become the reader and the test would prove nothing.
  ASSERT_TRUE(store_->WaitUntilHeld(std::chrono::seconds(30)));
  // A second look-up of the same project waits for the first one's read instead of reading again.
  auto second_a = std::async(std::launch::async, [&] { return c->FindToken("pa"); });

  auto b = std::async(std::launch::async, [&] { return c->FindToken("pb"); });
  // A bounded wait turns a lock shared by all projects into a test failure instead of a hang.
  const bool b_done = b.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // pa's read is still held at this point, which shows that pb finished during it and not after
  // it.
  EXPECT_EQ(first_a.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  store_->Release();  // whatever happened, so that every look-up ends
  // Must come after Release: a failed assertion leaves the function, and the destructors of
  // futures from std::async block until their tasks end.
  ASSERT_TRUE(b_done) << "project pb waited for project pa's store read";
  auto [tb, eb] = b.get();
  EXPECT_FALSE(eb);
  EXPECT_EQ(tb.AccessToken, "b");

  auto [ta1, ea1] = first_a.get();
  auto [ta2, ea2] = second_a.get();
  EXPECT_FALSE(ea1);
  EXPECT_FALSE(ea2);
  EXPECT_EQ(ta1.AccessToken, "a");
  EXPECT_EQ(ta2.AccessToken, "a");
  // One read for pa and one for pb. The second pa look-up found the token the first had fetched.
  EXPECT_EQ(store_->Reads(), 2) << "one read per project";
}

// A node answer whose single asset has `levels` nested "parents".
std::string NestedParents(int levels) {
  // One level gives [{"id":"T01","name":"罐","parents":[{"id":"p","parents":null}]}]. The JSON
  // depth is 2 + 2 * levels, so 33 levels nest only 68 deep and meet the parents limit first,
  // while 100000 levels run into the general limit of 128.
  std::string out = R"([{"id":"T01","name":"罐","parents":)";
  for (int i = 0; i < levels; ++i) out += R"([{"id":"p","parents":)";
  out += "null";
  for (int i = 0; i < levels; ++i) out += "}]";
  return out + "}]";
}

TEST_F(ClientTest, HostileAnswersAreRefusedOrReadAsEmpty) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> err;  // nullopt: success; else a part of the error text
    std::size_t nodes = 0;           // nodes decoded on success
  };
  // The list and its object already nest 2 deep, so 126 more brackets reach exactly 128 and pass,
  // and 127 make 129 and fail. Brackets inside a string must not count, even after an escaped
  // quote. A null element still yields a node, hence 2 nodes from [null, {...}].
  const Case cases[] = {
      {"null list", "null", std::nullopt, 0},
      {"empty list", "[]", std::nullopt, 0},
      {"null element", R"([null,{"id":"T02"}])", std::nullopt, 2},
      {"parents at the limit", NestedParents(entity::kMaxNodeParentsDepth), std::nullopt, 1},
      {"parents over the limit", NestedParents(entity::kMaxNodeParentsDepth + 1), "deeper than 32 levels"},
      {"parents 100000 deep", NestedParents(100000), "json: nesting deeper than 128 levels"},
      {"nesting at the limit", R"([{"id":"x","z":)" + std::string(126, '[') + std::string(126, ']') + "}]",
       std::nullopt, 1},
      {"nesting over the limit", R"([{"id":"x","z":)" + std::string(127, '[') + std::string(127, ']') + "}]",
       "json: nesting deeper than 128 levels"},
      {"brackets inside text", R"([{"id":")" + std::string(1000, '[') + R"(\"{"}])", std::nullopt, 1},
      {"unbalanced", std::string(100000, ']'), "parse error"},
  };
  auto c = Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return Reply::Json(200, k.body); });
    Header h = {{"x-request-project", "p1"}};
    std::vector<entity::NodeObj> nodes(3);  // a null list empties the destination
    Error err = c->FindNodeQuery(h, json::object(), Into(nodes));
    if (!k.err) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(nodes.size(), k.nodes);
    } else {
      EXPECT_TRUE(err);
      // Only a part is compared, since the full message may carry context around the cause.
      EXPECT_NE(err.message().find(*k.err), std::string::npos) << err.message();
    }
  }

  // Null lists of the other queries: models, projects and a resource's list.
  srv_.SetHandler([](const RecordedRequest&) { return Reply::Json(200, "null"); });
  Header hm = {{"x-request-project", "p1"}};
  // Each destination starts non-empty, so an empty one afterwards proves that null cleared it and
  // was not merely skipped.
  std::vector<entity::ModelObj> models(1);
  EXPECT_FALSE(c->FindModelQuery(hm, json::object(), Into(models)));
  EXPECT_TRUE(models.empty());
  Header hp;
  std::vector<entity::Project> projects(1);
  auto [status, perr] = c->FindProjectQuery(hp, std::chrono::seconds(5), json::object(), Into(projects));
  EXPECT_EQ(status, 200);
  EXPECT_FALSE(perr) << perr.message();
  EXPECT_TRUE(projects.empty());
  Header hr;
  // The same rule for a map destination: its one entry must be gone.
  std::map<std::string, json> events = {{"x", 1}};
  EXPECT_FALSE(c->FindEventQuery(hr, json::object(), Into(events)));
  EXPECT_TRUE(events.empty());
  // A record or text destination is left as it was by null.
  entity::ModelObj one{"m", "n"};
  EXPECT_FALSE(c->FindModelById(hr, "m", Into(one)));
  EXPECT_EQ(one.Id, "m");
}

TEST_F(ClientTest, ErrorTextsFromLargeAnswersAreBounded) {
  // 4 MiB, far above the 2048 bytes an error text may take.
  const std::string big(4 << 20, 'x');
  struct Case {
    const char* name;
    Reply reply;
  };
  // Error text can come from a plain body, from a JSON body, or from a parser message that quotes
  // its input; each source has to be shortened.
  const Case cases[] = {
      {"500 text", Reply::Text(500, big)},
      {"500 json", Reply::Json(500, R"({"message":")" + big + R"("})")},
      {"200 unterminated text", Reply::Json(200, R"([")" + big)},
  };
  auto c = Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    Header h = {{"x-request-project", "p1"}};
    std::vector<json> got;
    Error err = c->FindNodeQuery(h, json::object(), Into(got));
    ASSERT_TRUE(err);
    EXPECT_LT(err.message().size(), 2048u);
    // A shortened text carries a size note, so a reader can tell that it was cut.
    EXPECT_NE(err.message().find(" bytes)"), std::string::npos) << err.message().substr(0, 200);

    Header hp;
    // FindProjectQuery handles statuses by its own rules, so its error text is checked for length
    // separately.
    auto [status, perr] = c->FindProjectQuery(hp, std::chrono::seconds(5), json::object(), Into(got));
    ASSERT_TRUE(perr);
    EXPECT_LT(perr.message().size(), 2048u);
  }
}

TEST(DecodeAuthToken, Forms) {
  struct Case {
    const char* text;
    bool ok;
    AuthToken want;
  };
  // Field names match in any letter case, unknown fields are ignored, and null, for a field or the
  // whole document, leaves the defaults. expiresAt must be a whole number that fits a signed
  // 64-bit integer: 1.5 and 18446744073709551615, which is 2^64 - 1, are refused, and so is a
  // number in quotes.
  const Case cases[] = {
      {R"({"tokenType":"Bearer","expiresAt":1700000000,"accessToken":"a"})", true, {"Bearer", 1700000000, "a"}},
      {R"({"TokenType":"B","EXPIRESAT":-1,"accesstoken":"x","other":[1]})", true, {"B", -1, "x"}},
      {R"({"tokenType":null})", true, {}},
      {"null", true, {}},
      {R"({"expiresAt":1.5})", false, {}},
      {R"({"expiresAt":18446744073709551615})", false, {}},
      {R"({"expiresAt":"1"})", false, {}},
      {R"({"tokenType":1})", false, {}},
      {"[]", false, {}},
      {"", false, {}},
      {"{", false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    AuthToken t;
    Error err = DecodeAuthToken(k.text, &t);
    EXPECT_EQ(!err, k.ok) << err.message();
    // For refused text only the error is checked; the state of `t` is left open.
    if (!k.ok) continue;
    EXPECT_EQ(t.TokenType, k.want.TokenType);
    EXPECT_EQ(t.ExpiresAt, k.want.ExpiresAt);
    EXPECT_EQ(t.AccessToken, k.want.AccessToken);
  }
  AuthToken t;
  // The brackets balance, so this is well-formed JSON and the depth limit, not a syntax error,
  // must be what refuses it.
  EXPECT_EQ(DecodeAuthToken(std::string(100000, '[') + std::string(100000, ']'), &t).message(),
            "json: nesting deeper than 128 levels");
}

}  // namespace
}  // namespace kesto::api
