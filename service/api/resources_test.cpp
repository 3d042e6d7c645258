// Every platform operation against the recording server: method, path, raw query, headers and
// body received; then the operations with a sequence of their own, answer by answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <sstream>

#include "service/api/client.h"
#include "service/api/client_impl.h"
#include "service/api/testing/redis_tokens.h"
#include "service/api/testing/unused_client.h"
#include "testsupport/http_recorder.h"
#include "testsupport/process.h"

namespace kesto::api {
namespace {

using nlohmann::json;
using testsupport::HttpRecorder;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The tests run on this fixed clock, in seconds since the Unix epoch, instead of the system time.
// It lies well below the expiresAt value 4102444800 of the tokens stored in SetUp, so the result
// does not depend on the day the tests run.
constexpr std::int64_t kNow = 1'700'000'000;

// The operations return either a bare Error or a pair whose second member is the Error. These two
// overloads bring both shapes to one type, so that a single std::function signature can hold each
// row of the operation table.
Error Err(Error e) { return e; }
// Drops the first member of the pair. A status, count, file or response returned next to the error
// is therefore not checked by the table test; the tests with sequences of their own look at those
// values.
template <class T>
Error Err(const std::pair<T, Error>& r) {
  return r.second;
}

// How an operation treats the caller's header map {"Authorization": "Mine", "Content-Type": "text/plain"}.
enum class Auth {
  kKeep,       // Get: the caller's "Authorization" stays
  kReplace,    // "Authorization" replaced, the caller's "Content-Type" stays
  kDefaults,   // "Authorization" and the default headers replace the caller's
  kMultipart,  // "Authorization" replaced, the multipart type replaces "Content-Type"
  kNone,       // no token, no project, no default headers
};

// GoogleTest builds a new fixture object for each TEST_F, so stored tokens, recorded requests and
// a replaced handler do not carry over from one test to the next.
class ResourcesTest : public ::testing::Test {
 protected:
  // The ASSERT macros here are fatal: if the token store does not start or a Put fails, GoogleTest
  // skips the test body rather than letting it fail later with misleading token errors.
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(tokens_.Start(&err)) << err;
    // Tokens are stored under the project name. "default" is the project used when the caller's
    // header map names none, and the expected header value "Bearer tok1" is tokenType, a space and
    // accessToken.
    ASSERT_TRUE(tokens_.Put("default", R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"));
    // A second project with a different access token lets a test tell from the Authorization
    // header which project's token was chosen.
    ASSERT_TRUE(tokens_.Put("p1", R"({"tokenType":"Bearer","accessToken":"p1tok","expiresAt":4102444800})"));
    // Default answers, shaped so that each operation can parse its own: an upload looks for a url,
    // a listing needs an array, and an empty object does for the rest. A test that calls
    // SetHandler again replaces all three.
    srv_.SetHandler([](const RecordedRequest& r) {
      if (r.Path == "/core/mediaLibrary/upload") return Reply::Json(200, R"({"url":"/files/f.txt"})");
      // The method is part of the condition because DeleteMediaFile uses the same path with DELETE
      // and has to get the plain object instead of the array.
      if (r.Path == "/core/mediaLibrary" && r.Method == "GET") return Reply::Json(200, "[]");
      return Reply::Json(200, "{}");
    });
  }
  // Builds a client on the shared token store. With no argument it talks to the recording server;
  // a test passes a host only when it wants to reach something else, such as a port where nobody
  // answers.
  std::shared_ptr<client> Make(std::string host = "") {
    // The cast gives access to the concrete class, which the table's lambdas take by reference. It
    // yields a null pointer if NewClient returns an object of another type, so the factory and
    // this cast have to change together.
    return std::dynamic_pointer_cast<client>(
        NewClient(tokens_.client(), Config{"", host.empty() ? srv_.host() : host, 10},
                  [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }));
  }

  testing::RedisTokens tokens_;
  HttpRecorder srv_;
};

// Runs one table row per operation: call it with a header map already filled in, then compare the
// single request the server recorded with the row. A new operation needs a new row here and a
// higher number in the final count.
TEST_F(ResourcesTest, EveryOperationSendsItsRequest) {
  // One row: the call to make and the request it has to produce. The name serves both as the
  // failure trace and as the key for counting distinct operations.
  struct Op {
    const char* name;
    // Takes the header map by non-const reference, as the operations do, and reduces the result to
    // its Error through Err. The lambdas capture q, d and upload by reference, so these must
    // outlive the table.
    std::function<Error(client&, Header&)> call;
    const char* method;
    const char* path;
    // Compared with the raw query string, before any decoding, so a row fixes the order of the
    // parameters and their escaping as well as their values.
    const char* query;
    Auth auth;
    // Compared exactly, except for kMultipart, whose body is checked piece by piece, and kNone,
    // whose row leaves the loop body before the comparison.
    const char* body;
  };
  // As a query parameter this becomes query=%7B%22k%22%3A%22v%22%7D, the escaped form of
  // {"k":"v"}. PostLatest and PostQuery send the same value as the request body instead, so their
  // rows expect an empty query.
  const json q = {{"k", "v"}};
  const json d = {{"a", 1}};
  // A stream can be read to its end only once, so one row alone may use it. A second upload row
  // would need a stream of its own, or it would send an empty file.
  std::istringstream upload("file content");
  // Some rows break the usual pattern on purpose to hold the exact route: FindNodeById has an
  // extra _id segment, UpdateSettingById and ReplaceSettingById put no id in the path, and
  // FindFlowTaskById is a GET that replaces the caller's Authorization. SaveManyExt ends in /many
  // while UpdateManyExt has many before the table name. The media rows show input being changed: "
  // pics " is sent as catalog=pics, and "/a/b c.png" as path=%2Fa%2Fb+c.png, with the space
  // written as a plus sign.
  const Op ops[] = {
      {"FindEventQuery", [&](client& c, Header& h) { return Err(c.FindEventQuery(h, q, Ignore())); }, "GET", "/event/event", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindEventById", [&](client& c, Header& h) { return Err(c.FindEventById(h, "i1", Ignore())); }, "GET", "/event/event/i1", "", Auth::kKeep, R"()"},
      {"SaveEvent", [&](client& c, Header& h) { return Err(c.SaveEvent(h, d, Ignore())); }, "POST", "/event/event", "", Auth::kReplace, R"({"a":1})"},
      {"DelEventById", [&](client& c, Header& h) { return Err(c.DelEventById(h, "i1", Ignore())); }, "DELETE", "/event/event/i1", "", Auth::kReplace, R"()"},
      {"UpdateEventById", [&](client& c, Header& h) { return Err(c.UpdateEventById(h, "i1", d, Ignore())); }, "PATCH", "/event/event/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceEventById", [&](client& c, Header& h) { return Err(c.ReplaceEventById(h, "i1", d, Ignore())); }, "PUT", "/event/event/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindHandlerQuery", [&](client& c, Header& h) { return Err(c.FindHandlerQuery(h, q, Ignore())); }, "GET", "/event/eventHandler", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindHandlerById", [&](client& c, Header& h) { return Err(c.FindHandlerById(h, "i1", Ignore())); }, "GET", "/event/eventHandler/i1", "", Auth::kKeep, R"()"},
      {"SaveHandler", [&](client& c, Header& h) { return Err(c.SaveHandler(h, d, Ignore())); }, "POST", "/event/eventHandler", "", Auth::kReplace, R"({"a":1})"},
      {"DelHandlerById", [&](client& c, Header& h) { return Err(c.DelHandlerById(h, "i1", Ignore())); }, "DELETE", "/event/eventHandler/i1", "", Auth::kReplace, R"()"},
      {"UpdateHandlerById", [&](client& c, Header& h) { return Err(c.UpdateHandlerById(h, "i1", d, Ignore())); }, "PATCH", "/event/eventHandler/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceHandlerById", [&](client& c, Header& h) { return Err(c.ReplaceHandlerById(h, "i1", d, Ignore())); }, "PUT", "/event/eventHandler/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindModelQuery", [&](client& c, Header& h) { return Err(c.FindModelQuery(h, q, Ignore())); }, "GET", "/core/model", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindModelById", [&](client& c, Header& h) { return Err(c.FindModelById(h, "i1", Ignore())); }, "GET", "/core/model/i1", "", Auth::kKeep, R"()"},
      {"SaveModel", [&](client& c, Header& h) { return Err(c.SaveModel(h, d, Ignore())); }, "POST", "/core/model", "", Auth::kReplace, R"({"a":1})"},
      {"DelModelById", [&](client& c, Header& h) { return Err(c.DelModelById(h, "i1", Ignore())); }, "DELETE", "/core/model/i1", "", Auth::kReplace, R"()"},
      {"UpdateModelById", [&](client& c, Header& h) { return Err(c.UpdateModelById(h, "i1", d, Ignore())); }, "PATCH", "/core/model/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceModelById", [&](client& c, Header& h) { return Err(c.ReplaceModelById(h, "i1", d, Ignore())); }, "PUT", "/core/model/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindNodeQuery", [&](client& c, Header& h) { return Err(c.FindNodeQuery(h, q, Ignore())); }, "GET", "/core/node", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindNodeById", [&](client& c, Header& h) { return Err(c.FindNodeById(h, "i1", Ignore())); }, "GET", "/core/node/_id/i1", "", Auth::kKeep, R"()"},
      {"SaveNode", [&](client& c, Header& h) { return Err(c.SaveNode(h, d, Ignore())); }, "POST", "/core/node", "", Auth::kReplace, R"({"a":1})"},
      {"DelNodeById", [&](client& c, Header& h) { return Err(c.DelNodeById(h, "i1", Ignore())); }, "DELETE", "/core/node/i1", "", Auth::kReplace, R"()"},
      {"UpdateNodeById", [&](client& c, Header& h) { return Err(c.UpdateNodeById(h, "i1", d, Ignore())); }, "PATCH", "/core/node/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceNodeById", [&](client& c, Header& h) { return Err(c.ReplaceNodeById(h, "i1", d, Ignore())); }, "PUT", "/core/node/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindTagsById", [&](client& c, Header& h) { return Err(c.FindTagsById(h, "i1", Ignore())); }, "GET", "/core/node/tag/i1", "", Auth::kKeep, R"()"},
      {"FindSettingQuery", [&](client& c, Header& h) { return Err(c.FindSettingQuery(h, q, Ignore())); }, "GET", "/core/setting", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindSettingById", [&](client& c, Header& h) { return Err(c.FindSettingById(h, "i1", Ignore())); }, "GET", "/core/setting/i1", "", Auth::kKeep, R"()"},
      {"SaveSetting", [&](client& c, Header& h) { return Err(c.SaveSetting(h, d, Ignore())); }, "POST", "/core/setting", "", Auth::kReplace, R"({"a":1})"},
      {"DelSettingById", [&](client& c, Header& h) { return Err(c.DelSettingById(h, "i1", Ignore())); }, "DELETE", "/core/setting/i1", "", Auth::kReplace, R"()"},
      {"UpdateSettingById", [&](client& c, Header& h) { return Err(c.UpdateSettingById(h, d, Ignore())); }, "PATCH", "/core/setting", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceSettingById", [&](client& c, Header& h) { return Err(c.ReplaceSettingById(h, d, Ignore())); }, "PUT", "/core/setting", "", Auth::kReplace, R"({"a":1})"},
      {"FindTableQuery", [&](client& c, Header& h) { return Err(c.FindTableQuery(h, q, Ignore())); }, "GET", "/ext/table", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindTableById", [&](client& c, Header& h) { return Err(c.FindTableById(h, "i1", Ignore())); }, "GET", "/ext/table/i1", "", Auth::kKeep, R"()"},
      {"SaveTable", [&](client& c, Header& h) { return Err(c.SaveTable(h, d, Ignore())); }, "POST", "/ext/table", "", Auth::kReplace, R"({"a":1})"},
      {"DelTableById", [&](client& c, Header& h) { return Err(c.DelTableById(h, "i1", Ignore())); }, "DELETE", "/ext/table/i1", "", Auth::kReplace, R"()"},
      {"UpdateTableById", [&](client& c, Header& h) { return Err(c.UpdateTableById(h, "i1", d, Ignore())); }, "PATCH", "/ext/table/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceTableById", [&](client& c, Header& h) { return Err(c.ReplaceTableById(h, "i1", d, Ignore())); }, "PUT", "/ext/table/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindUserQuery", [&](client& c, Header& h) { return Err(c.FindUserQuery(h, q, Ignore())); }, "GET", "/core/user", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindUserById", [&](client& c, Header& h) { return Err(c.FindUserById(h, "i1", Ignore())); }, "GET", "/core/user/i1", "", Auth::kKeep, R"()"},
      {"SaveUser", [&](client& c, Header& h) { return Err(c.SaveUser(h, d, Ignore())); }, "POST", "/core/user", "", Auth::kReplace, R"({"a":1})"},
      {"DelUserById", [&](client& c, Header& h) { return Err(c.DelUserById(h, "i1", Ignore())); }, "DELETE", "/core/user/i1", "", Auth::kReplace, R"()"},
      {"UpdateUserById", [&](client& c, Header& h) { return Err(c.UpdateUserById(h, "i1", d, Ignore())); }, "PATCH", "/core/user/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceUserById", [&](client& c, Header& h) { return Err(c.ReplaceUserById(h, "i1", d, Ignore())); }, "PUT", "/core/user/i1", "", Auth::kReplace, R"({"a":1})"},
      {"SaveManyUser", [&](client& c, Header& h) { return Err(c.SaveManyUser(h, d, Ignore())); }, "POST", "/core/user/many", "", Auth::kReplace, R"({"a":1})"},
      {"FindWarnQuery", [&](client& c, Header& h) { return Err(c.FindWarnQuery(h, true, q, Ignore())); }, "GET", "/warning/warning", "archive=true&query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindWarnById", [&](client& c, Header& h) { return Err(c.FindWarnById(h, "i1", false, Ignore())); }, "GET", "/warning/warning/i1", "archive=false", Auth::kKeep, R"()"},
      {"SaveWarn", [&](client& c, Header& h) { return Err(c.SaveWarn(h, d, true, Ignore())); }, "POST", "/warning/warning", "archive=true", Auth::kReplace, R"({"a":1})"},
      {"DelWarnById", [&](client& c, Header& h) { return Err(c.DelWarnById(h, "i1", true, Ignore())); }, "DELETE", "/warning/warning/i1", "archive=true", Auth::kReplace, R"()"},
      {"UpdateWarnById", [&](client& c, Header& h) { return Err(c.UpdateWarnById(h, "i1", false, d, Ignore())); }, "PATCH", "/warning/warning/i1", "archive=false", Auth::kReplace, R"({"a":1})"},
      {"ReplaceWarnById", [&](client& c, Header& h) { return Err(c.ReplaceWarnById(h, "i1", true, d, Ignore())); }, "PUT", "/warning/warning/i1", "archive=true", Auth::kReplace, R"({"a":1})"},
      {"FindGatewayQuery", [&](client& c, Header& h) { return Err(c.FindGatewayQuery(h, q, Ignore())); }, "GET", "/gateway/gateway", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindGatewayById", [&](client& c, Header& h) { return Err(c.FindGatewayById(h, "i1", Ignore())); }, "GET", "/gateway/gateway/i1", "", Auth::kKeep, R"()"},
      {"SaveGateway", [&](client& c, Header& h) { return Err(c.SaveGateway(h, d, Ignore())); }, "POST", "/gateway/gateway", "", Auth::kReplace, R"({"a":1})"},
      {"DelGatewayById", [&](client& c, Header& h) { return Err(c.DelGatewayById(h, "i1", Ignore())); }, "DELETE", "/gateway/gateway/i1", "", Auth::kReplace, R"()"},
      {"UpdateGatewayById", [&](client& c, Header& h) { return Err(c.UpdateGatewayById(h, "i1", d, Ignore())); }, "PATCH", "/gateway/gateway/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceGatewayById", [&](client& c, Header& h) { return Err(c.ReplaceGatewayById(h, "i1", d, Ignore())); }, "PUT", "/gateway/gateway/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindGatewayByType", [&](client& c, Header& h) { return Err(c.FindGatewayByType(h, "modbus", Ignore())); }, "GET", "/gateway/gateway/type/modbus", "", Auth::kKeep, R"()"},
      {"FindLogQuery", [&](client& c, Header& h) { return Err(c.FindLogQuery(h, q, Ignore())); }, "GET", "/core/log", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindLogById", [&](client& c, Header& h) { return Err(c.FindLogById(h, "i1", Ignore())); }, "GET", "/core/log/i1", "", Auth::kKeep, R"()"},
      {"SaveLog", [&](client& c, Header& h) { return Err(c.SaveLog(h, d, Ignore())); }, "POST", "/core/log", "", Auth::kReplace, R"({"a":1})"},
      {"DelLogById", [&](client& c, Header& h) { return Err(c.DelLogById(h, "i1", Ignore())); }, "DELETE", "/core/log/i1", "", Auth::kReplace, R"()"},
      {"UpdateLogById", [&](client& c, Header& h) { return Err(c.UpdateLogById(h, "i1", d, Ignore())); }, "PATCH", "/core/log/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceLogById", [&](client& c, Header& h) { return Err(c.ReplaceLogById(h, "i1", d, Ignore())); }, "PUT", "/core/log/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindFlowQuery", [&](client& c, Header& h) { return Err(c.FindFlowQuery(h, q, Ignore())); }, "GET", "/flow/flow", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindFlowById", [&](client& c, Header& h) { return Err(c.FindFlowById(h, "i1", Ignore())); }, "GET", "/flow/flow/i1", "", Auth::kKeep, R"()"},
      {"SaveFlow", [&](client& c, Header& h) { return Err(c.SaveFlow(h, d, Ignore())); }, "POST", "/flow/flow", "", Auth::kReplace, R"({"a":1})"},
      {"DelFlowById", [&](client& c, Header& h) { return Err(c.DelFlowById(h, "i1", Ignore())); }, "DELETE", "/flow/flow/i1", "", Auth::kReplace, R"()"},
      {"UpdateFlowById", [&](client& c, Header& h) { return Err(c.UpdateFlowById(h, "i1", d, Ignore())); }, "PATCH", "/flow/flow/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceFlowById", [&](client& c, Header& h) { return Err(c.ReplaceFlowById(h, "i1", d, Ignore())); }, "PUT", "/flow/flow/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindSystemVariableQuery", [&](client& c, Header& h) { return Err(c.FindSystemVariableQuery(h, q, Ignore())); }, "GET", "/core/systemVariable", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindSystemVariableById", [&](client& c, Header& h) { return Err(c.FindSystemVariableById(h, "i1", Ignore())); }, "GET", "/core/systemVariable/i1", "", Auth::kKeep, R"()"},
      {"SaveSystemVariable", [&](client& c, Header& h) { return Err(c.SaveSystemVariable(h, d, Ignore())); }, "POST", "/core/systemVariable", "", Auth::kReplace, R"({"a":1})"},
      {"DelSystemVariableById", [&](client& c, Header& h) { return Err(c.DelSystemVariableById(h, "i1", Ignore())); }, "DELETE", "/core/systemVariable/i1", "", Auth::kReplace, R"()"},
      {"UpdateSystemVariableById", [&](client& c, Header& h) { return Err(c.UpdateSystemVariableById(h, "i1", d, Ignore())); }, "PATCH", "/core/systemVariable/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceSystemVariableById", [&](client& c, Header& h) { return Err(c.ReplaceSystemVariableById(h, "i1", d, Ignore())); }, "PUT", "/core/systemVariable/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindDepartmentQuery", [&](client& c, Header& h) { return Err(c.FindDepartmentQuery(h, q, Ignore())); }, "GET", "/core/department", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindDepartmentById", [&](client& c, Header& h) { return Err(c.FindDepartmentById(h, "i1", Ignore())); }, "GET", "/core/department/i1", "", Auth::kKeep, R"()"},
      {"FindFlowTaskQuery", [&](client& c, Header& h) { return Err(c.FindFlowTaskQuery(h, q, Ignore())); }, "GET", "/flow/flowTask", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"SaveFlowTask", [&](client& c, Header& h) { return Err(c.SaveFlowTask(h, d, Ignore())); }, "POST", "/flow/flowTask", "", Auth::kReplace, R"({"a":1})"},
      {"DelFlowTaskById", [&](client& c, Header& h) { return Err(c.DelFlowTaskById(h, "i1", Ignore())); }, "DELETE", "/flow/flowTask/i1", "", Auth::kReplace, R"()"},
      {"UpdateFlowTaskById", [&](client& c, Header& h) { return Err(c.UpdateFlowTaskById(h, "i1", d, Ignore())); }, "PATCH", "/flow/flowTask/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceFlowTaskById", [&](client& c, Header& h) { return Err(c.ReplaceFlowTaskById(h, "i1", d, Ignore())); }, "PUT", "/flow/flowTask/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindFlowTaskById", [&](client& c, Header& h) { return Err(c.FindFlowTaskById(h, "i1", Ignore())); }, "GET", "/flow/flowTask/i1", "", Auth::kReplace, R"()"},
      {"FindMessageQuery", [&](client& c, Header& h) { return Err(c.FindMessageQuery(h, q, Ignore())); }, "GET", "/core/message", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindMessageById", [&](client& c, Header& h) { return Err(c.FindMessageById(h, "i1", Ignore())); }, "GET", "/core/message/i1", "", Auth::kKeep, R"()"},
      {"SaveMessage", [&](client& c, Header& h) { return Err(c.SaveMessage(h, d, Ignore())); }, "POST", "/core/message", "", Auth::kReplace, R"({"a":1})"},
      {"DelMessageById", [&](client& c, Header& h) { return Err(c.DelMessageById(h, "i1", Ignore())); }, "DELETE", "/core/message/i1", "", Auth::kReplace, R"()"},
      {"UpdateMessageById", [&](client& c, Header& h) { return Err(c.UpdateMessageById(h, "i1", d, Ignore())); }, "PATCH", "/core/message/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceMessageById", [&](client& c, Header& h) { return Err(c.ReplaceMessageById(h, "i1", d, Ignore())); }, "PUT", "/core/message/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindTaskManagerQuery", [&](client& c, Header& h) { return Err(c.FindTaskManagerQuery(h, q, Ignore())); }, "GET", "/core/taskmanager", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindTaskManagerById", [&](client& c, Header& h) { return Err(c.FindTaskManagerById(h, "i1", Ignore())); }, "GET", "/core/taskmanager/i1", "", Auth::kKeep, R"()"},
      {"SaveTaskManager", [&](client& c, Header& h) { return Err(c.SaveTaskManager(h, d, Ignore())); }, "POST", "/core/taskmanager", "", Auth::kReplace, R"({"a":1})"},
      {"DelTaskManagerById", [&](client& c, Header& h) { return Err(c.DelTaskManagerById(h, "i1", Ignore())); }, "DELETE", "/core/taskmanager/i1", "", Auth::kReplace, R"()"},
      {"UpdateTaskManagerById", [&](client& c, Header& h) { return Err(c.UpdateTaskManagerById(h, "i1", d, Ignore())); }, "PATCH", "/core/taskmanager/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceTaskManagerById", [&](client& c, Header& h) { return Err(c.ReplaceTaskManagerById(h, "i1", d, Ignore())); }, "PUT", "/core/taskmanager/i1", "", Auth::kReplace, R"({"a":1})"},
      {"FindRuleQuery", [&](client& c, Header& h) { return Err(c.FindRuleQuery(h, q, Ignore())); }, "GET", "/warning/rule", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindExtQuery", [&](client& c, Header& h) { return Err(c.FindExtQuery(h, "t1", q, Ignore())); }, "GET", "/ext/ext/t1", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"FindExtById", [&](client& c, Header& h) { return Err(c.FindExtById(h, "t1", "i1", Ignore())); }, "GET", "/ext/ext/t1/i1", "", Auth::kKeep, R"()"},
      {"SaveExt", [&](client& c, Header& h) { return Err(c.SaveExt(h, "t1", d, Ignore())); }, "POST", "/ext/ext/t1", "", Auth::kReplace, R"({"a":1})"},
      {"SaveManyExt", [&](client& c, Header& h) { return Err(c.SaveManyExt(h, "t1", d, Ignore())); }, "POST", "/ext/ext/t1/many", "", Auth::kReplace, R"({"a":1})"},
      {"DelExtById", [&](client& c, Header& h) { return Err(c.DelExtById(h, "t1", "i1", Ignore())); }, "DELETE", "/ext/ext/t1/i1", "", Auth::kReplace, R"()"},
      {"DelExtAll", [&](client& c, Header& h) { return Err(c.DelExtAll(h, "t1", Ignore())); }, "DELETE", "/ext/ext/t1", "", Auth::kReplace, R"()"},
      {"UpdateExtById", [&](client& c, Header& h) { return Err(c.UpdateExtById(h, "t1", "i1", d, Ignore())); }, "PATCH", "/ext/ext/t1/i1", "", Auth::kReplace, R"({"a":1})"},
      {"ReplaceExtById", [&](client& c, Header& h) { return Err(c.ReplaceExtById(h, "t1", "i1", d, Ignore())); }, "PUT", "/ext/ext/t1/i1", "", Auth::kReplace, R"({"a":1})"},
      {"UpdateManyExt", [&](client& c, Header& h) { return Err(c.UpdateManyExt(h, "t1", q, d, Ignore())); }, "PATCH", "/ext/ext/many/t1", "query=%7B%22k%22%3A%22v%22%7D", Auth::kReplace, R"({"a":1})"},
      {"UpdateExts", [&](client& c, Header& h) { return Err(c.UpdateExts(h, "t1", q, d, Ignore())); }, "PATCH", "/ext/ext/many/t1", "query=%7B%22k%22%3A%22v%22%7D", Auth::kReplace, R"({"a":1})"},
      {"DelManyExt", [&](client& c, Header& h) { return Err(c.DelManyExt(h, "t1", q, Ignore())); }, "DELETE", "/ext/ext/many/t1", "query=%7B%22k%22%3A%22v%22%7D", Auth::kReplace, R"()"},
      {"DelExts", [&](client& c, Header& h) { return Err(c.DelExts(h, "t1", q, Ignore())); }, "DELETE", "/ext/ext/many/t1", "query=%7B%22k%22%3A%22v%22%7D", Auth::kReplace, R"()"},
      {"GetLatest", [&](client& c, Header& h) { return Err(c.GetLatest(h, q, Ignore())); }, "GET", "/core/data/latest", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"PostLatest", [&](client& c, Header& h) { return Err(c.PostLatest(h, q, Ignore())); }, "POST", "/core/data/latest", "", Auth::kReplace, R"({"k":"v"})"},
      {"GetQuery", [&](client& c, Header& h) { return Err(c.GetQuery(h, q, Ignore())); }, "GET", "/core/data/query", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"PostQuery", [&](client& c, Header& h) { return Err(c.PostQuery(h, q, Ignore())); }, "POST", "/core/data/query", "", Auth::kReplace, R"({"k":"v"})"},
      {"FindDeviceOnlineStatus", [&](client& c, Header& h) { return Err(c.FindDeviceOnlineStatus(h, q, Ignore())); }, "GET", "/core/status/stats", "query=%7B%22k%22%3A%22v%22%7D", Auth::kKeep, R"()"},
      {"ChangeCommand", [&](client& c, Header& h) { return Err(c.ChangeCommand(h, "i1", d, Ignore())); }, "POST", "/driver/driver/i1/command", "", Auth::kReplace, R"({"a":1})"},
      {"BatchCommand", [&](client& c, Header& h) { return Err(c.BatchCommand(h, d, Ignore())); }, "POST", "/driver/driver/batchRun", "", Auth::kReplace, R"({"a":1})"},
      {"DriverConfig", [&](client& c, Header& h) { return Err(c.DriverConfig(h, "drv", "svc")); }, "GET", "/driver/driver/drv/svc/config", "", Auth::kDefaults, R"()"},
      {"MigrationApiStore", [&](client& c, Header& h) { return Err(c.MigrationApiStore(h, d, Ignore())); }, "POST", "/api/store", "", Auth::kReplace, R"({"a":1})"},
      {"MigrationApiConvert", [&](client& c, Header& h) { return Err(c.MigrationApiConvert(h, d, Ignore())); }, "POST", "/api/convert", "", Auth::kReplace, R"({"a":1})"},
      {"DataSourceProxy", [&](client& c, Header& h) { return Err(c.DataSourceProxy(h, "op1", d)); }, "POST", "/ds/p/op1", "", Auth::kReplace, R"({"a":1})"},
      {"FindProjectSetting", [&](client& c, Header&) { return Err(c.FindProjectSetting(Ignore())); }, "GET", "/spm/setting", "", Auth::kNone, R"()"},
      {"GetMediaFile", [&](client& c, Header& h) { return Err(c.GetMediaFile(h, "/a/b.png")); }, "GET", "/core/fileServer/mediaLibrary/default/a/b.png", "", Auth::kReplace, R"()"},
      {"GetMediaFileByURL", [&](client& c, Header& h) { return Err(c.GetMediaFileByURL(h, "/x/y.bin")); }, "GET", "/x/y.bin", "", Auth::kReplace, R"()"},
      {"GetAllMediaFilesInDirectory", [&](client& c, Header& h) { return Err(c.GetAllMediaFilesInDirectory(h, " pics ")); }, "GET", "/core/mediaLibrary", "catalog=pics", Auth::kReplace, R"()"},
      {"UploadMediaFile", [&](client& c, Header& h) { return Err(c.UploadMediaFile(h, "f.txt", "", "", upload)); }, "POST", "/core/mediaLibrary/upload", "action=&catalog=", Auth::kMultipart, R"()"},
      {"DeleteMediaFile", [&](client& c, Header& h) { return Err(c.DeleteMediaFile(h, "/a/b c.png", true)); }, "DELETE", "/core/mediaLibrary", "completeDelete=true&path=%2Fa%2Fb+c.png", Auth::kReplace, R"()"},
  };
  auto c = Make();
  // A set rather than a counter: a row copied without changing its name collapses into the
  // existing entry, and the size check after the loop then fails, as it does when a row is
  // removed.
  std::set<std::string> names;
  for (const Op& op : ops) {
    // Adds the operation's name to every failure below, since the assertions themselves are the
    // same lines for each row.
    SCOPED_TRACE(op.name);
    names.insert(op.name);
    // Empties the recorder so that the count checked after the call belongs to this operation
    // only.
    srv_.Clear();
    // A fresh map for each row, because the operations receive it by non-const reference and a
    // change made by one must not reach the next. Both keys start with values no operation would
    // produce, which makes keeping and replacing them distinguishable.
    Header h = {{"Authorization", "Mine"}, {"Content-Type", "text/plain"}};
    Error err = op.call(*c, h);
    // Fatal, so the table stops at the first operation that fails: without a successful call there
    // may be no request to compare, and Last would have nothing of this row to return.
    ASSERT_FALSE(err) << err.message();
    // Exactly one request also means that the operation neither repeats itself nor makes a further
    // call to this server, for instance to fetch a token.
    ASSERT_EQ(srv_.Count(), 1u);
    RecordedRequest r = srv_.Last();
    EXPECT_EQ(r.Method, op.method);
    EXPECT_EQ(r.Path, op.path);
    EXPECT_EQ(r.RawQuery, op.query);
    switch (op.auth) {
      // The two modes differ only in who supplies Authorization; in both, the caller's text/plain
      // has to survive, even when the body sent is JSON.
      case Auth::kKeep:
      case Auth::kReplace:
        EXPECT_EQ(r.Header("Authorization"), op.auth == Auth::kKeep ? "Mine" : "Bearer tok1");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
        break;
      case Auth::kDefaults:
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok1");
        // Here the default header wins over the caller's text/plain, which is the one visible
        // difference from kReplace.
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        break;
      case Auth::kMultipart:
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok1");
        // rfind with start position 0 can match only at the beginning, so it works as a prefix
        // test. The boundary that follows is left out of the comparison because the row cannot
        // know it in advance.
        EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.Header("Content-Type");
        // Looks for the part's own header inside the body: the form field has to be called file
        // and carry the file name given to UploadMediaFile.
        EXPECT_NE(r.Body.find("name=\"file\"; filename=\"f.txt\""), std::string::npos) << r.Body;
        EXPECT_NE(r.Body.find("file content"), std::string::npos);
        break;
      // The lambda of this row ignores the header map, since FindProjectSetting has no parameter
      // for it. The checks make sure that the client does not add its own project and token
      // headers either.
      case Auth::kNone:
        EXPECT_FALSE(r.HasHeader("Authorization"));
        EXPECT_FALSE(r.HasHeader("x-request-project"));
        EXPECT_FALSE(r.HasHeader("Request-Type"));
        // Inside a switch, continue applies to the enclosing loop: it moves on to the next row and
        // skips the header and body checks below, which would fail for a request without default
        // headers.
        continue;
    }
    EXPECT_EQ(r.Header("Request-Type"), "service");
    // The header map named no project, so this value was filled in by the client. It is also the
    // key of the token expected above.
    EXPECT_EQ(r.Header("x-request-project"), "default");
    if (op.auth != Auth::kMultipart) {
      EXPECT_EQ(r.Body, op.body);
    }
  }
  // The 123 resource operations and the two business queries they sit beside.
  EXPECT_EQ(names.size(), 125u);
}

// UpdateExts and DelExts return a number taken from the Count response header, not from the body.
// The table covers the header being absent, empty, valid, malformed and too large, and an error
// status that carries a valid one.
TEST_F(ResourcesTest, CountOperationsReadTheCountHeader) {
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t count;
    // With no value the call has to succeed; any other text than the star has to equal the error
    // message exactly.
    std::optional<std::string> err;  // "*": any text
  };
  // Builds a JSON answer with an empty object as body, so the count can come from nowhere but the
  // added header.
  auto with_count = [](int status, std::string count) {
    Reply r = Reply::Json(status, "{}");
    r.Headers.emplace_back("Count", std::move(count));
    return r;
  };
  // A missing or empty header counts as zero without an error, and a sign is accepted. "17x" must
  // fail rather than yield 17, so the whole text has to be a number. 9223372036854775808 is one
  // more than the largest std::int64_t and must be an error, not a wrapped or clamped value. With
  // status 500 the header's 5 is ignored: the count is 0 and the error text is the body.
  const Case cases[] = {
      {"no header", Reply::Json(200, "{}"), 0, std::nullopt},
      {"empty", with_count(200, ""), 0, std::nullopt},
      {"17", with_count(200, "17"), 17, std::nullopt},
      {"signed", with_count(204, "-3"), -3, std::nullopt},
      {"not a number", with_count(200, "17x"), 0, "*"},
      {"out of range", with_count(200, "9223372036854775808"), 0, "*"},
      {"status error", with_count(500, "5"), 0, "{}"},
  };
  auto c = Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The handler refers to the loop's current case, so it is set anew on each pass, before any
    // request is made.
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    // Both operations go through the same table, which keeps their reading of the header
    // identical: pass 0 calls UpdateExts and pass 1 calls DelExts.
    for (int op = 0; op < 2; ++op) {
      Header h;
      auto [count, err] = op == 0 ? c->UpdateExts(h, "t1", json::object(), json{{"a", 1}}, Ignore())
                                  : c->DelExts(h, "t1", json::object(), Ignore());
      EXPECT_EQ(count, k.count);
      EXPECT_EQ(static_cast<bool>(err), k.err.has_value()) << err.message();
      // The star stands for a parse failure, where only the presence of an error matters and its
      // wording is left open.
      if (k.err && *k.err != "*") {
        EXPECT_EQ(err.message(), *k.err);
      }
    }
  }
}

// Follows a returned file through partial reads, a read of the remainder, the end and Close, first
// for a small answer of known length, then for a large one without a length, and at last for one
// closed early.
TEST_F(ResourcesTest, MediaFileIsStreamedAndReleased) {
  Reply file = Reply::Text(200, "0123456789");
  Reply big = Reply::Text(200, "head");
  // 3 << 20 is 3145728 bytes, which follow the four bytes of "head". That is far more than the
  // read buffer used below, so the body cannot arrive in one Read.
  big.Filler = 3 << 20;  // chunked: no Content-Length
  srv_.SetHandler([&](const RecordedRequest& r) { return r.Path.ends_with("big.bin") ? big : file; });
  auto c = Make();

  // A media path may be written with or without its leading slash; both forms must lead to the
  // same request path, without a doubled or missing separator.
  for (const char* path : {"/a/b.png", "a/b.png"}) {
    SCOPED_TRACE(path);
    // The project named by the caller decides two things at once: the path segment after
    // mediaLibrary and the stored token that is sent, here p1 and p1tok.
    Header h = {{"x-request-project", "p1"}};
    auto [info, err] = c->GetMediaFile(h, path);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(srv_.Last().Path, "/core/fileServer/mediaLibrary/p1/a/b.png");
    EXPECT_EQ(srv_.Last().Header("Authorization"), "Bearer p1tok");
    // The name is the last component of the path, without its directories.
    EXPECT_EQ(info->Name, "b.png");
    EXPECT_EQ(info->Size, 10);
    char buf[4];
    // Asks for 4 of the 10 bytes. The count returned gives the valid length of the buffer, which
    // has no terminating null, so the string is built from both.
    auto [n, rerr] = info->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "0123");
    // Continues where Read stopped: "0123" is gone and the remaining six bytes come back. Reaching
    // the end this way is not an error for the call that still delivered data.
    auto [rest, aerr] = info->ReadAll();
    EXPECT_FALSE(aerr);
    EXPECT_EQ(rest, "456789");
    // Once the data is used up, a further ReadAll and a further Read both report the end-of-data
    // error instead of an empty success.
    auto [again, eof] = info->ReadAll();
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(IsEndOfData(eof));
    EXPECT_TRUE(IsEndOfData(info->Read(buf, sizeof buf).second));
    // After ReadAll has taken the rest, Close reports end of data too. The large file below is
    // drained by Read alone, and there Close has to return no error, so a caller should not treat
    // every error from Close as a failure.
    EXPECT_TRUE(IsEndOfData(info->Close()));
  }

  Header h;
  auto [info, err] = c->GetMediaFileByURL(h, "/x/big.bin");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(info->Name, "big.bin");
  // Without a Content-Length the size is unknown and reported as 0. It must not be taken to mean
  // an empty file, as the reads below show.
  EXPECT_EQ(info->Size, 0);
  std::size_t total = 0;
  std::vector<char> buf(100000);
  // Only an error ends the loop, and it has to be the end-of-data one. The count that comes with
  // that error is not added, so the total below is right only if each byte was delivered by a Read
  // that returned no error.
  while (true) {
    auto [n, rerr] = info->Read(buf.data(), buf.size());
    if (rerr) {
      EXPECT_TRUE(IsEndOfData(rerr)) << rerr.message();
      break;
    }
    total += n;
  }
  EXPECT_EQ(total, 4u + (3u << 20));
  EXPECT_FALSE(info->Close());

  // Closed before the end: the rest of the transfer is dropped.
  auto [early, eerr] = c->GetMediaFileByURL(h, "/x/big.bin");
  // Not a single byte has been read at this point, so Close has to cope with a transfer still
  // under way and must report no error for it.
  ASSERT_FALSE(eerr);
  EXPECT_FALSE(early->Close());
}

// Collects the ways a media download is refused: paths without a file name, error statuses with
// long and short bodies, and a project that has no token.
TEST_F(ResourcesTest, MediaFileFailures) {
  auto c = Make();
  Header h;
  EXPECT_EQ(c->GetMediaFile(h, "").second.message(), "媒体文件路径为空");
  // A lone slash counts as an empty path as well, so the check applies to what is left once the
  // leading slash is set aside.
  EXPECT_EQ(c->GetMediaFile(h, "/").second.message(), "媒体文件路径为空");
  // Both empty paths must be refused before anything is sent, which is why the recorder is still
  // empty.
  EXPECT_EQ(srv_.Count(), 0u);

  // The file name is taken from what follows a slash in the URL path. "file.png" has none, so the
  // call fails with the path quoted in the message, although the text looks like a usable name.
  EXPECT_EQ(c->GetMediaFileByURL(h, "file.png").second.message(), "无法从文件路径[file.png]中解析出名件名称");

  // Longer than the part of a body that the error message quotes: of these 2000 bytes the message
  // below keeps the first 1024.
  const std::string long_body = std::string(2000, 'e');
  srv_.SetHandler([&](const RecordedRequest& r) {
    return r.Path.ends_with("long") ? Reply::Text(404, long_body) : Reply::Text(403, "  denied\n");
  });
  EXPECT_EQ(c->GetMediaFileByURL(h, "/x/long").second.message(), "请求状态:404,响应:" + std::string(1024, 'e'));
  // A short body is quoted whole, with its leading spaces and newline. The upload and deletion
  // errors in the next test trim theirs, so the two message forms are not interchangeable.
  EXPECT_EQ(c->GetMediaFileByURL(h, "/x/short").second.message(), "请求状态:403,响应:  denied\n");

  // No token was stored under this project, and the store's missing-key text reaches the caller
  // unchanged as the error of the download.
  Header nobody = {{"x-request-project", "nobody"}};
  EXPECT_EQ(c->GetMediaFileByURL(nobody, "/x/y").second.message(), "redis: nil");
}

TEST_F(ResourcesTest, MediaLibraryListingUploadAndDeletion) {
  auto c = Make();
  // The first entry has every field filled in; the second gives only a name, the directory flag
  // and the year 1 timestamp, so parsing must accept entries with fields left out.
  srv_.SetHandler([](const RecordedRequest&) {
    return Reply::Json(200, R"([{"name":"a.png","isDir":false,"path":"/p/a.png","filePath":"p/a.png","size":12,)"
                            R"("modTime":"2024-01-05T08:30:00.5+08:00","category":"image","fileSource":"upload"},)"
                            R"({"name":"d","isDir":true,"modTime":"0001-01-01T00:00:00Z"}])");
  });
  Header h;
  // A catalog of blanks is trimmed to nothing, and then the parameter is dropped altogether, so
  // the raw query is empty rather than "catalog=".
  auto [list, err] = c->GetAllMediaFilesInDirectory(h, "   ");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(srv_.Last().RawQuery, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a.png");
  EXPECT_EQ(list[0].Size, 12);
  EXPECT_EQ(list[0].ModTime.unix_seconds, 1704414600);  // 2024-01-05T00:30:00Z
  // The fraction is scaled to nanoseconds: .5 of a second becomes 500000000, not 5.
  EXPECT_EQ(list[0].ModTime.nanos, 500000000);
  EXPECT_EQ(list[0].Category, "image");
  EXPECT_TRUE(list[1].IsDir);

  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> err;
  };
  // Success takes status 200 and a url in the answer; 201 is an error even though it is a success
  // status in HTTP. Without a url the message prints the answer as map[a:1 b:2], with the keys
  // sorted although b came first. The body quoted with a status is trimmed, so " full \n" appears
  // as full.
  const Case uploads[] = {
      {"url", Reply::Json(200, R"({"url":"/f/x.txt"})"), std::nullopt},
      {"no url", Reply::Json(200, R"({"b":"2","a":"1"})"), "响应结果中未找到 url 信息, map[a:1 b:2]"},
      {"500", Reply::Text(500, " full \n"), "请求状态:500,响应:full"},
      {"201", Reply::Text(201, "made"), "请求状态:201,响应:made"},
  };
  for (const Case& k : uploads) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    // Each case needs a new stream, because the upload before it has read its own to the end.
    std::istringstream in("bytes");
    Header hu;
    auto [url, uerr] = c->UploadMediaFile(hu, "x.txt", "docs", "add", in);
    // Turning the error into an optional text compares two things in one step: whether there was
    // an error, and its exact message.
    EXPECT_EQ(uerr ? std::optional(uerr.message()) : std::nullopt, k.err);
    if (!k.err) {
      EXPECT_EQ(url, "/f/x.txt");
    }
    // The parameters go out in alphabetical order, action before catalog, while the call takes the
    // catalog first. This holds for the failing cases too, since the request is sent before the
    // answer is judged.
    EXPECT_EQ(srv_.Last().RawQuery, "action=add&catalog=docs");
  }

  // Only 200 counts as deleted. A 204 is reported as an error with nothing after the last colon,
  // as its body is empty.
  const Case deletions[] = {
      {"200", Reply::Json(200, R"({"status":"ok"})"), std::nullopt},
      {"204", Reply::Text(204, ""), "请求状态:204,响应:"},
      {"404", Reply::Text(404, "  not found\n"), "请求状态:404,响应:not found"},
  };
  for (const Case& k : deletions) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    Header hd;
    Error derr = c->DeleteMediaFile(hd, "a.png", false);
    EXPECT_EQ(derr ? std::optional(derr.message()) : std::nullopt, k.err);
    EXPECT_EQ(srv_.Last().RawQuery, "completeDelete=false&path=a.png");
  }
}

// A source that gives `good` bytes, then fails: its streambuf throws, as a failing device does.
class FailingBuf : public std::streambuf {
 public:
  // The argument is the number of bytes handed out before the failure. Explicit, so that a plain
  // number does not turn into a buffer by accident.
  explicit FailingBuf(std::size_t good) : left_(good) {}

 protected:
  // The stream calls this when the current chunk is used up. Each call supplies at most 4096
  // bytes, so 307200 good bytes take 75 calls and the 76th throws.
  int_type underflow() override {
    // std::istream catches an exception from its buffer and sets badbit; it passes the exception
    // on only if the caller enabled exceptions for badbit. The test below uses both behaviours.
    if (left_ == 0) throw std::runtime_error("device gone");
    const std::size_t k = std::min(left_, sizeof buf_);
    std::fill_n(buf_, k, 'a');
    left_ -= k;
    // Makes the whole chunk readable, starting at its first byte. underflow must leave that byte
    // in place and only return its value, otherwise it would be lost.
    setg(buf_, buf_, buf_ + k);
    // to_int_type keeps a character value apart from the end-of-file marker, which a plain char
    // conversion could not guarantee.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  // Good bytes still to be supplied; zero means that the next refill fails.
  std::size_t left_;
  char buf_[4096];
};

// A read error must not look like the end of the file, or a shortened upload would be reported as
// a success. The failing cases come first, followed by a stream of the same length that ends
// normally.
TEST_F(ResourcesTest, UploadFromAFailingStreamIsAnError) {
  auto c = Make();
  // 307200 bytes, many times the 4096-byte chunks of FailingBuf, so the failure comes when a good
  // part of the file has already been read.
  constexpr std::size_t kGood = 300 * 1024;
  struct Case {
    const char* name;
    // Puts the stream into its starting state before the upload: left as it is, set to throw on
    // badbit, or already failed.
    std::function<void(std::istream&)> prepare;
    std::optional<std::string> err;  // a part of the error text; nullopt: success
  };
  // By default the exception is swallowed and only badbit remains, so the message can name no more
  // than the bit. With exceptions enabled the original text "device gone" comes through. In the
  // last case failbit is set before the first read, and the upload has to fail although the buffer
  // itself still has data.
  const Case cases[] = {
      {"fails midway", [](std::istream&) {}, "stream failed (badbit)"},
      {"fails midway, exceptions on", [](std::istream& in) { in.exceptions(std::ios::badbit); }, "device gone"},
      {"failed before the start", [](std::istream& in) { in.setstate(std::ios::failbit); }, "stream failed (failbit)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The recorder is not cleared between the cases, so the requests of this case are those from
    // this index on.
    const std::size_t before = srv_.Count();
    // The stream keeps a pointer to this buffer, so the buffer is declared first and is destroyed
    // last.
    FailingBuf buf(kGood);
    std::istream in(&buf);
    k.prepare(in);
    Header h;
    auto [url, err] = c->UploadMediaFile(h, "x.bin", "docs", "add", in);
    ASSERT_TRUE(err) << "a truncated file reported as uploaded: " << url;
    EXPECT_NE(err.message().find(*k.err), std::string::npos) << err.message();
    // This part has to be present for every cause, so that a failure of the source can be told
    // from an error of the server or the connection.
    EXPECT_NE(err.message().find("reading the file to upload"), std::string::npos) << err.message();
    EXPECT_EQ(url, "");
    // Whatever reached the server is not a whole request that it answered.
    const std::vector<RecordedRequest> seen = srv_.Requests();
    // The server may have recorded nothing at all or a part of the upload; both are accepted. A
    // recorded body of kGood bytes or more would mean that the complete file had arrived in spite
    // of the failure.
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_LT(seen[i].Body.size(), kGood) << "the whole file reached the server";
    }
  }

  // A stream that simply ends uploads all of it.
  std::istringstream whole(std::string(kGood, 'b'));
  Header h;
  auto [url, err] = c->UploadMediaFile(h, "x.bin", "docs", "add", whole);
  EXPECT_FALSE(err) << err.message();
  // This test does not replace the handler, so the url is the one from SetUp.
  EXPECT_EQ(url, "/files/f.txt");
  // Searching for the complete run of 307200 bytes shows that nothing was dropped or inserted
  // between the chunks.
  EXPECT_NE(srv_.Last().Body.find(std::string(kGood, 'b')), std::string::npos);
}

// An error message quotes the server's answer, so a huge answer must not produce a huge message.
// Three operations with their own status handling are checked, then a listing whose contents
// cannot be parsed.
TEST_F(ResourcesTest, StatusErrorsOfLargeAnswersAreBounded) {
  auto c = Make();
  // 4 << 20 is 4194304, the number that has to appear in the messages below.
  const std::string big(4 << 20, 'e');
  srv_.SetHandler([&](const RecordedRequest&) { return Reply::Text(500, big); });
  Header h1;
  const std::string driver = c->DriverConfig(h1, "d", "s").second.message();
  Header h2;
  const std::string proxy = c->DataSourceProxy(h2, "op", json::object()).second.message();
  Header h3;
  std::istringstream in("bytes");
  const std::string upload = c->UploadMediaFile(h3, "x.txt", "", "", in).second.message();
  for (const std::string& text : {driver, proxy, upload}) {
    // The limit covers the whole message: the quoted beginning, any text in front of it and the
    // note about the length.
    EXPECT_LT(text.size(), 2048u);
    // The shortened text has to say how long the full answer was, so that a reader can see that
    // something was left out.
    EXPECT_NE(text.find("… (4194304 bytes)"), std::string::npos) << text.substr(0, 100);
  }
  // A megabyte of nines is no valid time, so parsing fails on it. The error may mention the
  // offending value but must not repeat it in full.
  srv_.SetHandler([](const RecordedRequest&) { return Reply::Json(200, R"([{"modTime":")" + std::string(1 << 20, '9') + R"("}])"); });
  Header h4;
  auto [list, lerr] = c->GetAllMediaFilesInDirectory(h4, "");
  ASSERT_TRUE(lerr);
  EXPECT_LT(lerr.message().size(), 2048u);
}

// Sends the same five answers through four operations that judge a status differently, and so
// fixes for each one where success ends and how the error text is built.
TEST_F(ResourcesTest, OwnSequencesByAnswer) {
  auto c = Make();
  struct Case {
    const char* name;
    Reply reply;
  };
  // The statuses sit on the limits: 200 and 204 are success for some operations only, 399 is the
  // last value below the limit of 400, and the bodies of 400 and 404 have blanks around them that
  // show whether the text is trimmed.
  const Case cases[] = {
      {"200", Reply::Json(200, R"({"driver":"cfg"})")},
      {"204", Reply::Text(204, "")},
      {"399", Reply::Text(399, "odd")},
      {"400", Reply::Text(400, "  bad request\n")},
      {"404", Reply::Text(404, "  not found\n")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv_.SetHandler([&](const RecordedRequest&) { return k.reply; });
    const int s = k.reply.Status;
    // The error texts below quote the body in this form, while a successful DriverConfig has to
    // return it untouched.
    const std::string trimmed(TrimSpace(k.reply.Body));

    Header h1;
    auto [bytes, derr] = c->DriverConfig(h1, "d", "s");
    // DriverConfig accepts 200 alone. Even 204 gives an error, with the status in the message, and
    // no bytes are returned with it.
    if (s == 200) {
      EXPECT_FALSE(derr);
      EXPECT_EQ(bytes, k.reply.Body);
    } else {
      EXPECT_EQ(derr.message(), "请求状态:" + std::to_string(s) + ",响应:" + trimmed);
      EXPECT_TRUE(bytes.empty());
    }

    Header h2;
    auto [resp, perr] = c->DataSourceProxy(h2, "op", json{{"x", 1}});
    // DataSourceProxy hands over any answer below 400 as it came, including 204 and 399, for the
    // caller to judge. From 400 on there is no response, and the error is just the trimmed body,
    // without the status in front.
    EXPECT_EQ(resp.has_value(), s < 400);
    EXPECT_EQ(perr ? std::optional(perr.message()) : std::nullopt, s < 400 ? std::nullopt : std::optional(trimmed));
    if (resp) {
      EXPECT_EQ(resp->Status, s);
    }

    Header h3;
    auto [status, ferr] = c->FindFlowTaskById(h3, "t", Ignore());
    // The status is returned next to the error, also when the call fails, so a caller can tell a
    // 404 from a 400 without reading the message.
    EXPECT_EQ(status, s);
    // For the flow task and the project setting below, the cases split after 204: 399 is an error
    // here although DataSourceProxy accepts it.
    EXPECT_EQ(ferr ? std::optional(ferr.message()) : std::nullopt, s <= 204 ? std::nullopt : std::optional(trimmed));

    Error serr = c->FindProjectSetting(Ignore());
    EXPECT_EQ(serr ? std::optional(serr.message()) : std::nullopt, s <= 204 ? std::nullopt : std::optional(trimmed));
  }

  // The project setting needs no token; the flow task reports an unreachable service as 400.
  ASSERT_TRUE(tokens_.Remove("default"));
  srv_.SetHandler([](const RecordedRequest&) { return Reply::Json(200, "{}"); });
  // Succeeds while no token is stored under "default", which shows that the operation does not
  // look one up.
  EXPECT_FALSE(c->FindProjectSetting(Ignore()));
  // Put back before the next call: without a token that call could fail at the lookup and would
  // not show what happens when the connection fails.
  ASSERT_TRUE(tokens_.Put("default", R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})"));
  // A second client on the same token store, aimed at a local port that is expected to have no
  // listener, so the connection is refused.
  auto unreachable = Make("127.0.0.1:" + std::to_string(testsupport::FreePort()));
  Header h;
  auto [status, err] = unreachable->FindFlowTaskById(h, "t", Ignore());
  // There was no answer to take a status from, so the 400 comes from the client itself; only the
  // error beside it tells this from a real 400.
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(err);
}

// Accepted forms are checked by their value in UTC, rejected ones only by the error. Each rejected
// text departs from a valid form in a single point.
TEST(ParseRFC3339, Forms) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // An offset is subtracted: 23:59:59 on that day is 1709251199 in UTC, and -01:30 puts the
  // instant 5400 seconds later. Lower-case t and z are accepted. Refused are February 29 outside a
  // leap year, a missing zone, a space in place of the T, a decimal point without digits, and an
  // offset without its colon.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2024-02-29T23:59:59.123456789-01:30", true, 1709251199 + 5400, 123456789},
      {"2024-01-05t08:30:00z", true, 1704443400, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},
      {"2024-01-05T08:30:00", false, 0, 0},
      {"2024-01-05 08:30:00Z", false, 0, 0},
      {"2024-01-05T08:30:00.Z", false, 0, 0},
      {"2024-01-05T08:30:00+0800", false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    datetime::Instant t;
    Error err = ParseRFC3339(k.text, t);
    EXPECT_EQ(!err, k.ok) << err.message();
    // After a failed parse the contents of t are not checked, so callers should not count on them.
    if (k.ok) {
      EXPECT_EQ(t.unix_seconds, k.seconds);
      EXPECT_EQ(t.nanos, k.nanos);
    }
  }
}

TEST(UnusedClient, CoversTheWholeInterface) {
  testing::UnusedClient c;  // compiles only while it overrides every operation
  Header h;
  // This operation returns a bare Error, while DelExts below returns a pair, so its error is read
  // from the second member.
  EXPECT_EQ(c.FindNodeQuery(h, json::object(), Ignore()).message(), "not supported by this client");
  EXPECT_TRUE(c.DelExts(h, "t", json::object(), Ignore()).second);
}

}  // namespace
}  // namespace kesto::api
