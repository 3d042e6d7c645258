// Every platform operation against the recording server: method, path, raw query, headers and
// body received; then the operations with a sequence of their own, answer by answer.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "service/api/client.h"
#include "service/api/client_impl.h"
#include "service/api/testing/token_store.h"
#include "testsupport/http_recorder.h"
#include "testsupport/process.h"

namespace kesto::api {
namespace {

using nlohmann::json;
using testsupport::HttpRecorder;
using testsupport::RecordedRequest;
using testsupport::Reply;

constexpr std::int64_t kNow = 1'700'000'000;

Error Err(Error e) { return e; }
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

class ResourcesTest : public ::testing::Test {
 protected:
  ResourcesTest() {
    store_->Put("default", R"({"tokenType":"Bearer","accessToken":"tok1","expiresAt":4102444800})");
    store_->Put("p1", R"({"tokenType":"Bearer","accessToken":"p1tok","expiresAt":4102444800})");
    srv_.SetHandler([](const RecordedRequest& r) {
      if (r.Path == "/core/mediaLibrary/upload") return Reply::Json(200, R"({"url":"/files/f.txt"})");
      if (r.Path == "/core/mediaLibrary" && r.Method == "GET") return Reply::Json(200, "[]");
      return Reply::Json(200, "{}");
    });
  }
  std::shared_ptr<client> Make(std::string host = "") {
    return std::dynamic_pointer_cast<client>(
        NewClient(store_, Config{"", host.empty() ? srv_.host() : host, 10},
                  [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); }));
  }

  std::shared_ptr<testing::TokenStore> store_ = std::make_shared<testing::TokenStore>();
  HttpRecorder srv_;
};

TEST_F(ResourcesTest, EveryOperationSendsItsRequest) {
  struct Op {
    const char* name;
    std::function<Error(client&, Header&)> call;
    const char* method;
    const char* path;
    const char* query;
    Auth auth;
    const char* body;
  };
  const json q = {{"k", "v"}};
  const json d = {{"a", 1}};
  std::istringstream upload("file content");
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
  std::set<std::string> names;
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    names.insert(op.name);
    srv_.Clear();
    Header h = {{"Authorization", "Mine"}, {"Content-Type", "text/plain"}};
    Error err = op.call(*c, h);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(srv_.Count(), 1u);
    RecordedRequest r = srv_.Last();
    EXPECT_EQ(r.Method, op.method);
    EXPECT_EQ(r.Path, op.path);
    EXPECT_EQ(r.RawQuery, op.query);
    switch (op.auth) {
      case Auth::kKeep:
      case Auth::kReplace:
        EXPECT_EQ(r.Header("Authorization"), op.auth == Auth::kKeep ? "Mine" : "Bearer tok1");
        EXPECT_EQ(r.Header("Content-Type"), "text/plain");
        break;
      case Auth::kDefaults:
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok1");
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        break;
      case Auth::kMultipart:
        EXPECT_EQ(r.Header("Authorization"), "Bearer tok1");
        EXPECT_EQ(r.Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u) << r.Header("Content-Type");
        EXPECT_NE(r.Body.find("name=\"file\"; filename=\"f.txt\""), std::string::npos) << r.Body;
        EXPECT_NE(r.Body.find("file content"), std::string::npos);
        break;
      case Auth::kNone:
        EXPECT_FALSE(r.HasHeader("Authorization"));
        EXPECT_FALSE(r.HasHeader("x-request-project"));
        EXPECT_FALSE(r.HasHeader("Request-Type"));
        continue;
    }
    EXPECT_EQ(r.Header("Request-Type"), "service");
    EXPECT_EQ(r.Header("x-request-project"), "default");
    if (op.auth != Auth::kMultipart) {
      EXPECT_EQ(r.Body, op.body);
    }
  }
  // The 123 resource operations and the two business queries they sit beside.
  EXPECT_EQ(names.size(), 125u);
}

}  // namespace
}  // namespace kesto::api
