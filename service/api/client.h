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
// a Result, made by Into(x) for any x that nlohmann can read (`from_json`), or by Ignore()
// (the answer is not decoded at all, so a malformed body is then no error).
//
// Beside the business's three queries the client offers the platform's resource operations
// (events, models, assets, tables, users, warnings, gateways, flows, extension rows, live data,
// driver commands, the data-source proxy and the media library), all on the same verbs.
// Requests go to API.Host, or with it empty to each service's default endpoint (url.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/api/http.h"
#include "service/api/url.h"
#include "service/config/sections.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/datetime/datetime.h"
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

// Destinations that a null answer empties: lists and maps (not text, not JSON values).
template <class T>
concept NullableList = requires(T& t) {
  typename T::value_type;
  t.clear();
} && !std::is_same_v<T, std::string> && !nlohmann::detail::is_basic_json<T>::value;

// The platform's services write an empty list as null: a null answer empties a list or map
// destination instead of failing.
template <class T>
Result Into(T& dst) {
  return Result([&dst](const nlohmann::json& v) -> Error {
    try {
      if constexpr (NullableList<T>) {
        if (v.is_null()) {
          dst.clear();
          return {};
        }
      }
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

// The end of a media file's data ("EOF"): what Read gives at the end and ReadAll and Close
// give once the stream was released.
Error EndOfData();
bool IsEndOfData(const Error& err);

// A file fetched from the media library, readable once as a stream. Belongs to one caller.
class MediaFileInfo {
 public:
  MediaFileInfo(std::string name, std::int64_t size, std::unique_ptr<Stream> body);
  ~MediaFileInfo();
  MediaFileInfo(const MediaFileInfo&) = delete;
  MediaFileInfo& operator=(const MediaFileInfo&) = delete;

  std::string Name;       // "name": the request path after its last "/"
  std::int64_t Size = 0;  // "size": the answer's Content-Length, 0 when it has none

  // Up to n bytes of the file; (0, EndOfData()) at its end and after ReadAll or Close.
  std::pair<std::size_t, Error> Read(char* buf, std::size_t n);
  // The rest of the file, then releases the stream (no error at the end of the data). Without
  // a stream: nothing and EndOfData(). More than 64 MiB is an error.
  std::pair<std::string, Error> ReadAll();
  // Releases the stream; EndOfData() when there is none any more.
  Error Close();

 private:
  std::unique_ptr<Stream> reader_;
};

// One entry of a media-library directory listing.
struct MediaFileFullInfo {
  std::string Name;            // "name"
  bool IsDir = false;          // "isDir"
  std::string Path;            // "path"
  std::string FilePath;        // "filePath"
  std::int64_t Size = 0;       // "size"
  datetime::Instant ModTime;   // "modTime", RFC 3339 text
  std::string Category;        // "category"
  std::string FileSource;      // "fileSource"
};
// Reads an entry; missing or null members stay empty. Throws nlohmann's type_error or
// std::invalid_argument (a "modTime" that is no RFC 3339 time).
void from_json(const nlohmann::json& j, MediaFileFullInfo& out);
// Reads RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00").
Error ParseRFC3339(std::string_view text, datetime::Instant& out);

// The client. Operations of the platform's other resources extend this interface.
class Client {
 public:
  virtual ~Client() = default;

  // The token of `project` (cached; read again from the store within 5 s of its expiry).
  // Look-ups of one project run one at a time (one store read per renewal); a slow look-up
  // never holds up another project's.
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

  // ---- Resources -----------------------------------------------------------------------
  // Standard shapes, for a resource R with base path B (its service in parentheses):
  //   FindRQuery(headers, query, result)        GET B?query=<JSON of query>  (through Get)
  //   FindRById(headers, id, result)            GET B/<id>                   (Get)
  //   SaveR(headers, data, result)              POST B                       (Post)
  //   DelRById(headers, id, result)             DELETE B/<id>                (Delete)
  //   UpdateRById(headers, id, data, result)    PATCH B/<id>                 (Patch)
  //   ReplaceRById(headers, id, data, result)   PUT B/<id>                   (Put)
  // Identifiers go into paths as given. A query that cannot be encoded is the codec's error
  // and nothing is sent; everything else is the verb's outcome.

  // event/event (event)
  virtual Error FindEventQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindEventById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveEvent(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelEventById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateEventById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceEventById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // event/eventHandler (event)
  virtual Error FindHandlerQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindHandlerById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveHandler(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelHandlerById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateHandlerById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceHandlerById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/model (core); FindModelQuery is above
  virtual Error FindModelById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveModel(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelModelById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateModelById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceModelById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/node (core); FindNodeById asks core/node/_id/<id>; FindNodeQuery is above
  virtual Error FindNodeById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveNode(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelNodeById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateNodeById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceNodeById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  // GET core/node/tag/<id>
  virtual Error FindTagsById(Header& headers, const std::string& id, Result result) = 0;

  // ext/table (ext)
  virtual Error FindTableQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindTableById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveTable(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelTableById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateTableById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceTableById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/user (core)
  virtual Error FindUserQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindUserById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveUser(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelUserById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateUserById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceUserById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  // POST core/user/many
  virtual Error SaveManyUser(Header& headers, const Body& data, Result result) = 0;

  // gateway/gateway (gateway)
  virtual Error FindGatewayQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindGatewayById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveGateway(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelGatewayById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateGatewayById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceGatewayById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  // GET gateway/gateway/type/<typeName>
  virtual Error FindGatewayByType(Header& headers, const std::string& typeName, Result result) = 0;

  // core/log (core)
  virtual Error FindLogQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindLogById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveLog(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelLogById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateLogById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceLogById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // flow/flow (flow)
  virtual Error FindFlowQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindFlowById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveFlow(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelFlowById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateFlowById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceFlowById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/systemVariable (core)
  virtual Error FindSystemVariableQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindSystemVariableById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveSystemVariable(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelSystemVariableById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateSystemVariableById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceSystemVariableById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // flow/flowTask (flow); FindFlowTaskById has a sequence of its own
  virtual Error FindFlowTaskQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  // GET flow/flowTask/<id>: the status (400 for a token or exchange failure) and an error
  // whose text is the trimmed body for a status outside 200..204.
  virtual std::pair<int, Error> FindFlowTaskById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveFlowTask(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelFlowTaskById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateFlowTaskById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceFlowTaskById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/message (core)
  virtual Error FindMessageQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindMessageById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveMessage(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelMessageById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateMessageById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceMessageById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/taskmanager (core)
  virtual Error FindTaskManagerQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindTaskManagerById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveTaskManager(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelTaskManagerById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateTaskManagerById(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceTaskManagerById(Header& headers, const std::string& id, const Body& data, Result result) = 0;

  // core/setting (core); Update and Replace address the setting itself (no identifier).
  virtual Error FindSettingQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindSettingById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error SaveSetting(Header& headers, const Body& data, Result result) = 0;
  virtual Error DelSettingById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error UpdateSettingById(Header& headers, const Body& data, Result result) = 0;
  virtual Error ReplaceSettingById(Header& headers, const Body& data, Result result) = 0;

  // warning/warning (warning); each sends the parameter archive="true"/"false" as well.
  virtual Error FindWarnQuery(Header& headers, bool archive, const nlohmann::json& query, Result result) = 0;
  virtual Error FindWarnById(Header& headers, const std::string& id, bool archive, Result result) = 0;
  virtual Error SaveWarn(Header& headers, const Body& data, bool archive, Result result) = 0;
  virtual Error DelWarnById(Header& headers, const std::string& id, bool archive, Result result) = 0;
  virtual Error UpdateWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) = 0;
  virtual Error ReplaceWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) = 0;

  // core/department (core), warning/rule (warning): queries only.
  virtual Error FindDepartmentQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindDepartmentById(Header& headers, const std::string& id, Result result) = 0;
  virtual Error FindRuleQuery(Header& headers, const nlohmann::json& query, Result result) = 0;

  // ---- Extension-table rows (ext): ext/ext/<tableName>[/<id>], ext/ext/<tableName>/many,
  // ext/ext/many/<tableName>?query=<JSON>.
  virtual Error FindExtQuery(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) = 0;
  virtual Error FindExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) = 0;
  virtual Error SaveExt(Header& headers, const std::string& tableName, const Body& data, Result result) = 0;
  virtual Error SaveManyExt(Header& headers, const std::string& tableName, const Body& data, Result result) = 0;
  virtual Error DelExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) = 0;
  virtual Error DelExtAll(Header& headers, const std::string& tableName, Result result) = 0;
  virtual Error UpdateExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data, Result result) = 0;
  virtual Error ReplaceExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data, Result result) = 0;
  virtual Error UpdateManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query, const Body& data, Result result) = 0;
  virtual Error DelManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) = 0;
  // As UpdateManyExt / DelManyExt, returning the answer's "count" header (0 when absent or
  // empty; 0 and the parse error when it is not a decimal integer).
  virtual std::pair<std::int64_t, Error> UpdateExts(Header& headers, const std::string& tableName, const nlohmann::json& query, const Body& data, Result result) = 0;
  virtual std::pair<std::int64_t, Error> DelExts(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) = 0;

  // ---- Data and commands -----------------------------------------------------------------
  // GET core/data/latest?query=…, POST core/data/latest with the query as the body, and the
  // same for core/data/query; GET core/status/stats?query=… (core).
  virtual Error GetLatest(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error PostLatest(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error GetQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error PostQuery(Header& headers, const nlohmann::json& query, Result result) = 0;
  virtual Error FindDeviceOnlineStatus(Header& headers, const nlohmann::json& query, Result result) = 0;
  // POST driver/driver/<id>/command, POST driver/driver/batchRun (driver).
  virtual Error ChangeCommand(Header& headers, const std::string& id, const Body& data, Result result) = 0;
  virtual Error BatchCommand(Header& headers, const Body& data, Result result) = 0;
  // GET driver/driver/<driverId>/<serviceId>/config with the filled header map: the raw body
  // on 200, else the error "请求状态:<status>,响应:<trimmed body>".
  virtual std::pair<std::string, Error> DriverConfig(Header& headers, const std::string& driverId, const std::string& serviceId) = 0;
  // POST api/store, POST api/convert (migration).
  virtual Error MigrationApiStore(Header& headers, const Body& data, Result result) = 0;
  virtual Error MigrationApiConvert(Header& headers, const Body& data, Result result) = 0;
  // POST /ds/p/<opName> (data-source proxy) within API.Timeout: the answer for a status below
  // 400, else no answer and an error whose text is the trimmed body.
  virtual RespResult DataSourceProxy(Header& headers, const std::string& opName, const Body& data) = 0;
  // GET spm/setting (spm) with no headers at all and no token.
  virtual Error FindProjectSetting(Result result) = 0;

  // ---- Media library (core), each within a fixed 60 s -------------------------------------
  // GET /core/fileServer/mediaLibrary/<project>/<filePath without one leading "/">. An empty
  // path is an error.
  virtual std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFile(Header& headers, const std::string& filePath) = 0;
  // GET <fileUrl>: on 200 the file named after the path's last "/", its body as a stream;
  // else "请求状态:<status>,响应:<first 1024 bytes of the body at most>".
  virtual std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFileByURL(Header& headers, const std::string& fileUrl) = 0;
  // GET /core/mediaLibrary[?catalog=<catalog without surrounding white space>] (through Get).
  virtual std::pair<std::vector<MediaFileFullInfo>, Error> GetAllMediaFilesInDirectory(Header& headers, const std::string& catalog) = 0;
  // POST /core/mediaLibrary/upload?action=…&catalog=…, multipart with the file part "file":
  // the answer's "url" on 200.
  virtual std::pair<std::string, Error> UploadMediaFile(Header& headers, const std::string& filename, const std::string& catalog, const std::string& action, std::istream& reader) = 0;
  // DELETE /core/mediaLibrary?completeDelete=…&path=…; success on 200 only.
  virtual Error DeleteMediaFile(Header& headers, const std::string& path, bool completeDelete) = 0;
};

// The client over the key-value store `cli` (shared, not owned) with `cfg`'s defaults applied
// ("http" for an empty Schema, 60 s for a zero Timeout). Cannot fail.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);
// The same with the clock the token margin is measured against (tests).
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg, Clock now);

// The deepest nesting of arrays and objects accepted in a peer's JSON text (answers, stored
// tokens). The platform's records are a few levels deep; this leaves ample room.
inline constexpr int kMaxJSONDepth = 128;

// Parses a peer's JSON text. Text nesting deeper than kMaxJSONDepth is refused by a scan before
// any value is built, with the error "json: nesting deeper than 128 levels"; a parser error's
// text is cut to a bounded prefix with the full length noted. `out` is unchanged on error.
Error ParsePeerJSON(std::string_view text, nlohmann::json& out);

// Decodes the JSON text of a stored token (keys matched regardless of case, unknown keys
// ignored, null leaves a field empty). Error: the codec's text; `out` is then unspecified.
Error DecodeAuthToken(std::string_view text, AuthToken* out);

}  // namespace kesto::api
