#pragma once
// The record behind Client (internal to the api module): the token cache and the request
// sequence that every operation uses.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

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

  // The six standard operations of a resource, declared by parts (see resources.cpp).
#define KESTO_API_QUERY_DECL(R) Error Find##R##Query(Header& headers, const nlohmann::json& query, Result result) override;
#define KESTO_API_BY_ID_DECL(R) Error Find##R##ById(Header& headers, const std::string& id, Result result) override;
#define KESTO_API_WRITE_DECLS(R)                                                                      \
  Error Save##R(Header& headers, const Body& data, Result result) override;                           \
  Error Del##R##ById(Header& headers, const std::string& id, Result result) override;                 \
  Error Update##R##ById(Header& headers, const std::string& id, const Body& data, Result result) override; \
  Error Replace##R##ById(Header& headers, const std::string& id, const Body& data, Result result) override;
#define KESTO_API_STANDARD_DECLS(R) KESTO_API_QUERY_DECL(R) KESTO_API_BY_ID_DECL(R) KESTO_API_WRITE_DECLS(R)

  KESTO_API_STANDARD_DECLS(Event)
  KESTO_API_STANDARD_DECLS(Handler)
  KESTO_API_STANDARD_DECLS(Table)
  KESTO_API_STANDARD_DECLS(User)
  KESTO_API_STANDARD_DECLS(Gateway)
  KESTO_API_STANDARD_DECLS(Log)
  KESTO_API_STANDARD_DECLS(Flow)
  KESTO_API_STANDARD_DECLS(SystemVariable)
  KESTO_API_STANDARD_DECLS(Message)
  KESTO_API_STANDARD_DECLS(TaskManager)
  KESTO_API_BY_ID_DECL(Model)
  KESTO_API_WRITE_DECLS(Model)
  KESTO_API_BY_ID_DECL(Node)
  KESTO_API_WRITE_DECLS(Node)
  KESTO_API_QUERY_DECL(FlowTask)
  KESTO_API_WRITE_DECLS(FlowTask)
  KESTO_API_QUERY_DECL(Setting)
  KESTO_API_BY_ID_DECL(Setting)
  KESTO_API_QUERY_DECL(Department)
  KESTO_API_BY_ID_DECL(Department)
  KESTO_API_QUERY_DECL(Rule)
#undef KESTO_API_STANDARD_DECLS
#undef KESTO_API_WRITE_DECLS
#undef KESTO_API_BY_ID_DECL
#undef KESTO_API_QUERY_DECL

  Error FindTagsById(Header& headers, const std::string& id, Result result) override;
  Error SaveManyUser(Header& headers, const Body& data, Result result) override;
  Error FindGatewayByType(Header& headers, const std::string& typeName, Result result) override;
  std::pair<int, Error> FindFlowTaskById(Header& headers, const std::string& id, Result result) override;
  Error SaveSetting(Header& headers, const Body& data, Result result) override;
  Error DelSettingById(Header& headers, const std::string& id, Result result) override;
  Error UpdateSettingById(Header& headers, const Body& data, Result result) override;
  Error ReplaceSettingById(Header& headers, const Body& data, Result result) override;

  Error FindWarnQuery(Header& headers, bool archive, const nlohmann::json& query, Result result) override;
  Error FindWarnById(Header& headers, const std::string& id, bool archive, Result result) override;
  Error SaveWarn(Header& headers, const Body& data, bool archive, Result result) override;
  Error DelWarnById(Header& headers, const std::string& id, bool archive, Result result) override;
  Error UpdateWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) override;
  Error ReplaceWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) override;

  Error FindExtQuery(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) override;
  Error FindExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) override;
  Error SaveExt(Header& headers, const std::string& tableName, const Body& data, Result result) override;
  Error SaveManyExt(Header& headers, const std::string& tableName, const Body& data, Result result) override;
  Error DelExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) override;
  Error DelExtAll(Header& headers, const std::string& tableName, Result result) override;
  Error UpdateExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data,
                      Result result) override;
  Error ReplaceExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data,
                       Result result) override;
  Error UpdateManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query, const Body& data,
                      Result result) override;
  Error DelManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) override;
  std::pair<std::int64_t, Error> UpdateExts(Header& headers, const std::string& tableName, const nlohmann::json& query,
                                            const Body& data, Result result) override;
  std::pair<std::int64_t, Error> DelExts(Header& headers, const std::string& tableName, const nlohmann::json& query,
                                         Result result) override;

  Error GetLatest(Header& headers, const nlohmann::json& query, Result result) override;
  Error PostLatest(Header& headers, const nlohmann::json& query, Result result) override;
  Error GetQuery(Header& headers, const nlohmann::json& query, Result result) override;
  Error PostQuery(Header& headers, const nlohmann::json& query, Result result) override;
  Error FindDeviceOnlineStatus(Header& headers, const nlohmann::json& query, Result result) override;
  Error ChangeCommand(Header& headers, const std::string& id, const Body& data, Result result) override;
  Error BatchCommand(Header& headers, const Body& data, Result result) override;
  std::pair<std::string, Error> DriverConfig(Header& headers, const std::string& driverId,
                                             const std::string& serviceId) override;
  Error MigrationApiStore(Header& headers, const Body& data, Result result) override;
  Error MigrationApiConvert(Header& headers, const Body& data, Result result) override;
  RespResult DataSourceProxy(Header& headers, const std::string& opName, const Body& data) override;
  Error FindProjectSetting(Result result) override;

  std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFile(Header& headers, const std::string& filePath) override;
  std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFileByURL(Header& headers, const std::string& fileUrl) override;
  std::pair<std::vector<MediaFileFullInfo>, Error> GetAllMediaFilesInDirectory(Header& headers,
                                                                               const std::string& catalog) override;
  std::pair<std::string, Error> UploadMediaFile(Header& headers, const std::string& filename, const std::string& catalog,
                                                const std::string& action, std::istream& reader) override;
  Error DeleteMediaFile(Header& headers, const std::string& path, bool completeDelete) override;

  // DELETE and PATCH returning the answer beside the status test's error (the answer is
  // absent only when the exchange itself failed).
  RespResult del(const URL& url, Header& headers, Result result);
  RespResult patch(const URL& url, Header& headers, const Body& data, Result result);

  const Config& cfg() const { return cfg_; }

 private:
  enum class Auth { kKeep, kReplace };  // what happens to an "Authorization" already in the map

  // Project, token and headers written into `headers` ("Authorization" replaced, missing
  // default headers added); the token's error otherwise.
  Error authorize(Header& headers);
  // The query encoded as the parameter "query" beside `params`, then Get.
  Error getWithQuery(Service s, std::string path, Header& headers, const nlohmann::json& query, Result result,
                     std::vector<std::pair<std::string, std::string>> params = {});
  URL url(Service s, std::string path, const std::vector<std::pair<std::string, std::string>>& params = {}) const {
    return MakeURL(cfg_, s, std::move(path), params);
  }
  std::chrono::milliseconds timeout() const { return std::chrono::seconds(cfg_.Timeout); }

  // Project, token and headers written into `headers`, then the exchange. No status test.
  RespResult send(std::string_view method, const URL& url, Header& headers, const Body* data,
                  const Result& result, Auth auth);
  // Error of the verbs without a response: the exchange's error, else the status test.
  static Error statusError(const RespResult& r);

  // The cached token of one project. Its lock is held across that project's store read, so
  // concurrent look-ups of one project make one read and see one token, while a slow read for
  // one project never holds up another's.
  struct TokenSlot {
    std::mutex mu;
    std::optional<AuthToken> token;  // guarded by mu
  };
  // The slot of `project`, made on first use; slots are never removed, so the reference stays
  // valid for the client's life.
  TokenSlot& slotOf(const std::string& project);

  std::mutex mu_;  // guards tokens_ (the map, not the slots); never held across I/O
  std::shared_ptr<redisdb::Client> cli_;
  const Header headers_;
  const Config cfg_;
  std::unordered_map<std::string, std::unique_ptr<TokenSlot>> tokens_;  // guarded by mu_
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
// The exchange of a prepared request, with the decoding of Exchange.
RespResult Run(const Request& req, const Result& result);
// The answer's body without surrounding white space, as an error.
Error BodyError(const Response& r);

}  // namespace kesto::api
