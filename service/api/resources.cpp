// The platform's resource operations. The standard shapes are written once (below) and given
// to each resource by the table of resources; the operations with a sequence of their own
// follow, one function each.
#include <charconv>
#include <istream>
#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/util/json/json.h"
#include "service/util/logtext/logtext.h"

namespace kesto::api {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// A resource of the standard shapes: its service, its base path and the path its FindById
// appends "/<id>" to.
struct Resource {
  Service service;
  const char* base;
  const char* by_id;
};

constexpr Resource kEvent{Service::kEvent, "event/event", "event/event"};
constexpr Resource kHandler{Service::kEvent, "event/eventHandler", "event/eventHandler"};
constexpr Resource kModel{Service::kCore, "core/model", "core/model"};
// The one entry whose by_id differs from its base: for id 7, FindNodeById reads core/node/_id/7,
// while Del, Update and Replace go to core/node/7.
constexpr Resource kNode{Service::kCore, "core/node", "core/node/_id"};
constexpr Resource kSetting{Service::kCore, "core/setting", "core/setting"};
constexpr Resource kTable{Service::kExt, "ext/table", "ext/table"};
constexpr Resource kUser{Service::kCore, "core/user", "core/user"};
constexpr Resource kWarn{Service::kWarning, "warning/warning", "warning/warning"};
constexpr Resource kGateway{Service::kGateway, "gateway/gateway", "gateway/gateway"};
constexpr Resource kLog{Service::kCore, "core/log", "core/log"};
constexpr Resource kFlow{Service::kFlow, "flow/flow", "flow/flow"};
constexpr Resource kSystemVariable{Service::kCore, "core/systemVariable", "core/systemVariable"};
constexpr Resource kDepartment{Service::kCore, "core/department", "core/department"};
constexpr Resource kFlowTask{Service::kFlow, "flow/flowTask", "flow/flowTask"};
constexpr Resource kMessage{Service::kCore, "core/message", "core/message"};
constexpr Resource kTaskManager{Service::kCore, "core/taskmanager", "core/taskmanager"};
constexpr Resource kRule{Service::kWarning, "warning/rule", "warning/rule"};

std::string Join(const char* base, const std::string& id) { return std::string(base) + "/" + id; }

// The media library's calls take a fixed limit, whatever API.Timeout says.
constexpr std::chrono::seconds kMediaTimeout(60);

// For calls that judge the status on their own and report the raw answer. The body is trimmed
// before it is clipped, so that blanks around it do not take up room in the message.
Error StatusError(const Response& r) {
  return Error::New(fmt::format("请求状态:{},响应:{}", r.Status, logtext::Clip(TrimSpace(r.Body))));
}

// Up to n bytes of an upload's source. Only the end of the data ends the file; a stream that
// fails (bad, or failed before its end) or throws is an error.
std::pair<std::size_t, Error> ReadSome(std::istream& in, char* buf, std::size_t n) {
  auto failure = [&in] {
    return Error::New(in.bad() ? "stream failed (badbit)" : "stream failed (failbit)");
  };
  try {
    // A read that reaches the end early leaves eofbit and failbit set, so the call after the last
    // data lands here. With a 10-byte source and n = 4096 the first call returns 10, the second
    // finds eof() without bad() and returns 0, which ends the file.
    if (!in.good()) {
      if (in.eof() && !in.bad()) return {0, {}};
      return {0, failure()};
    }
    in.read(buf, static_cast<std::streamsize>(n));
    const auto k = static_cast<std::size_t>(in.gcount());
    // failbit together with eofbit is just a short last read; failbit alone is a failure. Bytes
    // that came in before a failure are given up, as the error aborts the whole upload.
    if (in.bad() || (in.fail() && !in.eof())) return {0, failure()};
    return {k, {}};
  } catch (const std::exception& e) {
    // A stream with exceptions enabled reports its failure this way.
    return {0, Error::New(logtext::ClipString(e.what()))};
  }
}

// The answer's "count" header: 0 when absent or empty, else a decimal integer with an
// optional sign.
std::pair<std::int64_t, Error> CountOf(const Response& r) {
  const std::string v = r.HeaderValue("count");
  if (v.empty()) return {0, {}};
  std::string_view digits = v;
  bool negative = false;
  // The sign is taken off by hand because from_chars into an unsigned number accepts neither + nor
  // -. For that reason "+-5" is refused as well, and a lone "-" leaves nothing to parse.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Syntax is judged before range: from_chars moves p past all the digits even when the number is
  // too large, so twenty nines followed by an x count as invalid syntax, not as out of range.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return {0, Error::New("parsing count \"" + v + "\": invalid syntax")};
  }
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  // A negative count may be one larger in size than a positive one: -9223372036854775808 passes,
  // 9223372036854775808 does not. On overflow from_chars leaves n at 0, so ec has to be tested
  // too.
  if (ec == std::errc::result_out_of_range || n > kMax || (!negative && n == kMax)) {
    return {0, Error::New("parsing count \"" + v + "\": value out of range")};
  }
  // Negated while still unsigned, where wrapping is defined; negating after the cast would
  // overflow for 2^63. For "-5", 0 - 5 wraps to 2^64 - 5, which the cast turns into -5.
  return {negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n), {}};
}

// "%+v" of a map: map[k1:v1 k2:v2], keys ascending.
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) out += ' ';
    out += it->first + ":" + it->second;
  }
  return out + "]";
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- The standard shapes -------------------------------------------------------------------

#define KESTO_API_QUERY(R, res)                                                                    \
  Error client::Find##R##Query(Header& headers, const nlohmann::json& query, Result result) {     \
    return getWithQuery(res.service, res.base, headers, query, std::move(result));                 \
  }
// Reads use by_id, where the writes below use base with the same id. R is pasted into the method's
// name, so it must be spelt as in the class declaration: Event defines FindEventById.
#define KESTO_API_BY_ID(R, res)                                                                    \
  Error client::Find##R##ById(Header& headers, const std::string& id, Result result) {            \
    return Get(url(res.service, Join(res.by_id, id)), headers, std::move(result));                 \
  }
// Save posts to the bare base path; the other three append the identifier to base, not to by_id.
// Update and Replace share one address, so only the verb, PATCH or PUT, tells the server which is
// meant.
#define KESTO_API_WRITES(R, res)                                                                   \
  Error client::Save##R(Header& headers, const Body& data, Result result) {                        \
    return Post(url(res.service, res.base), headers, data, std::move(result));                     \
  }                                                                                                \
  Error client::Del##R##ById(Header& headers, const std::string& id, Result result) {              \
    return Delete(url(res.service, Join(res.base, id)), headers, std::move(result));               \
  }                                                                                                \
  Error client::Update##R##ById(Header& headers, const std::string& id, const Body& data, Result result) { \
    return Patch(url(res.service, Join(res.base, id)), headers, data, std::move(result));          \
  }                                                                                                \
  Error client::Replace##R##ById(Header& headers, const std::string& id, const Body& data, Result result) { \
    return Put(url(res.service, Join(res.base, id)), headers, data, std::move(result));            \
  }
#define KESTO_API_STANDARD(R, res) KESTO_API_QUERY(R, res) KESTO_API_BY_ID(R, res) KESTO_API_WRITES(R, res)

// A STANDARD line expands to six complete member definitions, here FindEventQuery, FindEventById,
// SaveEvent, DelEventById, UpdateEventById and ReplaceEventById, which is why no semicolon
// follows. A resource that deviates in one of them has to name its shapes singly, since a member
// defined twice does not compile.
KESTO_API_STANDARD(Event, kEvent)
KESTO_API_STANDARD(Handler, kHandler)
KESTO_API_STANDARD(Table, kTable)
KESTO_API_STANDARD(User, kUser)
KESTO_API_STANDARD(Gateway, kGateway)
KESTO_API_STANDARD(Log, kLog)
KESTO_API_STANDARD(Flow, kFlow)
KESTO_API_STANDARD(SystemVariable, kSystemVariable)
KESTO_API_STANDARD(Message, kMessage)
KESTO_API_STANDARD(TaskManager, kTaskManager)
KESTO_API_BY_ID(Model, kModel)  // FindModelQuery: client.cpp
KESTO_API_WRITES(Model, kModel)
KESTO_API_BY_ID(Node, kNode)  // FindNodeQuery: client.cpp
KESTO_API_WRITES(Node, kNode)
KESTO_API_QUERY(FlowTask, kFlowTask)  // FindFlowTaskById: below
KESTO_API_WRITES(FlowTask, kFlowTask)
KESTO_API_QUERY(Setting, kSetting)  // Update and Replace: below
KESTO_API_BY_ID(Setting, kSetting)
KESTO_API_QUERY(Department, kDepartment)
KESTO_API_BY_ID(Department, kDepartment)
KESTO_API_QUERY(Rule, kRule)

#undef KESTO_API_STANDARD
#undef KESTO_API_WRITES
#undef KESTO_API_BY_ID
#undef KESTO_API_QUERY

// ---- Deviations of single resources ---------------------------------------------------------

Error client::FindTagsById(Header& headers, const std::string& id, Result result) {
  return Get(url(Service::kCore, "core/node/tag/" + id), headers, std::move(result));
}

Error client::SaveManyUser(Header& headers, const Body& data, Result result) {
  return Post(url(Service::kCore, "core/user/many"), headers, data, std::move(result));
}

Error client::FindGatewayByType(Header& headers, const std::string& typeName, Result result) {
  return Get(url(Service::kGateway, "gateway/gateway/type/" + typeName), headers, std::move(result));
}

// Written by hand because KESTO_API_WRITES would also define Update and Replace with an id
// parameter, which the setting's versions do not take.
Error client::SaveSetting(Header& headers, const Body& data, Result result) {
  return Post(url(kSetting.service, kSetting.base), headers, data, std::move(result));
}
Error client::DelSettingById(Header& headers, const std::string& id, Result result) {
  return Delete(url(kSetting.service, Join(kSetting.base, id)), headers, std::move(result));
}
// The setting is one record per project: it is changed as a whole, without an identifier.
Error client::UpdateSettingById(Header& headers, const Body& data, Result result) {
  return Patch(url(kSetting.service, kSetting.base), headers, data, std::move(result));
}
Error client::ReplaceSettingById(Header& headers, const Body& data, Result result) {
  return Put(url(kSetting.service, kSetting.base), headers, data, std::move(result));
}

// All six warning calls send archive in the address, even when it is false; the macros have no
// place for it, hence the handwritten functions.
Error client::FindWarnQuery(Header& headers, bool archive, const nlohmann::json& query, Result result) {
  return getWithQuery(kWarn.service, kWarn.base, headers, query, std::move(result), {{"archive", BoolText(archive)}});
}
Error client::FindWarnById(Header& headers, const std::string& id, bool archive, Result result) {
  return Get(url(kWarn.service, Join(kWarn.by_id, id), {{"archive", BoolText(archive)}}), headers, std::move(result));
}
// archive is a query parameter here too and not part of data. It follows data in this signature
// but precedes it in UpdateWarnById and ReplaceWarnById.
Error client::SaveWarn(Header& headers, const Body& data, bool archive, Result result) {
  return Post(url(kWarn.service, kWarn.base, {{"archive", BoolText(archive)}}), headers, data, std::move(result));
}
Error client::DelWarnById(Header& headers, const std::string& id, bool archive, Result result) {
  return Delete(url(kWarn.service, Join(kWarn.base, id), {{"archive", BoolText(archive)}}), headers, std::move(result));
}
Error client::UpdateWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) {
  return Patch(url(kWarn.service, Join(kWarn.base, id), {{"archive", BoolText(archive)}}), headers, data,
               std::move(result));
}
Error client::ReplaceWarnById(Header& headers, const std::string& id, bool archive, const Body& data, Result result) {
  return Put(url(kWarn.service, Join(kWarn.base, id), {{"archive", BoolText(archive)}}), headers, data,
             std::move(result));
}

// Gives the caller the HTTP status beside the error, which Get cannot do, so it runs Exchange
// itself. A 400 also stands for a failed authorisation or exchange; it does not prove that the
// server replied.
std::pair<int, Error> client::FindFlowTaskById(Header& headers, const std::string& id, Result result) {
  const URL u = url(Service::kFlow, Join(kFlowTask.by_id, id));
  if (Error err = authorize(headers)) return {400, err};
  auto [resp, err] = Exchange("GET", u, headers, nullptr, result, timeout());
  if (err) return {400, err};
  // 200 to 204 count as success; any other status, 206 or 304 included, comes back as it is
  // together with the error drawn from the body.
  if (resp->Status >= 200 && resp->Status <= 204) return {resp->Status, {}};
  return {resp->Status, BodyError(*resp)};
}

// ---- Extension-table rows ----------------------------------------------------------------------

Error client::FindExtQuery(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) {
  // The table is chosen by the caller at run time, so these functions build the path from
  // tableName instead of taking a Resource: table t1 gives ext/ext/t1.
  return getWithQuery(Service::kExt, "ext/ext/" + tableName, headers, query, std::move(result));
}
Error client::FindExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) {
  return Get(url(Service::kExt, "ext/ext/" + tableName + "/" + id), headers, std::move(result));
}
Error client::SaveExt(Header& headers, const std::string& tableName, const Body& data, Result result) {
  return Post(url(Service::kExt, "ext/ext/" + tableName), headers, data, std::move(result));
}
// Here "many" follows the table name, whereas the calls that select by a query put it before:
// ext/ext/t1/many against ext/ext/many/t1.
Error client::SaveManyExt(Header& headers, const std::string& tableName, const Body& data, Result result) {
  return Post(url(Service::kExt, "ext/ext/" + tableName + "/many"), headers, data, std::move(result));
}
Error client::DelExtById(Header& headers, const std::string& tableName, const std::string& id, Result result) {
  return Delete(url(Service::kExt, "ext/ext/" + tableName + "/" + id), headers, std::move(result));
}
// Neither identifier nor query narrows this down: the DELETE is addressed to the table itself.
// Removing selected rows is the task of DelManyExt or DelExts.
Error client::DelExtAll(Header& headers, const std::string& tableName, Result result) {
  return Delete(url(Service::kExt, "ext/ext/" + tableName), headers, std::move(result));
}
Error client::UpdateExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data,
                            Result result) {
  return Patch(url(Service::kExt, "ext/ext/" + tableName + "/" + id), headers, data, std::move(result));
}
Error client::ReplaceExtById(Header& headers, const std::string& tableName, const std::string& id, const Body& data,
                             Result result) {
  return Put(url(Service::kExt, "ext/ext/" + tableName + "/" + id), headers, data, std::move(result));
}
// Carries two inputs: query, as JSON text in the address, selects the rows, and data, in the body,
// is the change. A query that cannot be marshalled ends the call before anything is sent.
Error client::UpdateManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query,
                            const Body& data, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return err;
  return Patch(url(Service::kExt, "ext/ext/many/" + tableName, {{"query", q}}), headers, data, std::move(result));
}
Error client::DelManyExt(Header& headers, const std::string& tableName, const nlohmann::json& query, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return err;
  return Delete(url(Service::kExt, "ext/ext/many/" + tableName, {{"query", q}}), headers, std::move(result));
}

// Sends the request of UpdateManyExt, but through patch, which returns the response as well, since
// the result is read from its count header.
std::pair<std::int64_t, Error> client::UpdateExts(Header& headers, const std::string& tableName,
                                                  const nlohmann::json& query, const Body& data, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return {0, err};
  auto [resp, err] = patch(url(Service::kExt, "ext/ext/many/" + tableName, {{"query", q}}), headers, data,
                           std::move(result));
  if (err) return {0, err};
  // A missing count header yields 0 without an error. A malformed one yields an error although the
  // server has already answered the change, so a retry on that error would send the change a
  // second time.
  return CountOf(*resp);
}

std::pair<std::int64_t, Error> client::DelExts(Header& headers, const std::string& tableName,
                                               const nlohmann::json& query, Result result) {
  std::string q;
  if (Error err = json::Marshal(query, q)) return {0, err};
  auto [resp, err] = del(url(Service::kExt, "ext/ext/many/" + tableName, {{"query", q}}), headers, std::move(result));
  if (err) return {0, err};
  return CountOf(*resp);
}

// ---- Data and commands --------------------------------------------------------------------------

Error client::GetLatest(Header& headers, const nlohmann::json& query, Result result) {
  return getWithQuery(Service::kCore, "core/data/latest", headers, query, std::move(result));
}
// Addresses the same path as GetLatest but carries the query as the body, which keeps a long one
// out of the address.
Error client::PostLatest(Header& headers, const nlohmann::json& query, Result result) {
  return Post(url(Service::kCore, "core/data/latest"), headers, query, std::move(result));
}
Error client::GetQuery(Header& headers, const nlohmann::json& query, Result result) {
  return getWithQuery(Service::kCore, "core/data/query", headers, query, std::move(result));
}
Error client::PostQuery(Header& headers, const nlohmann::json& query, Result result) {
  return Post(url(Service::kCore, "core/data/query"), headers, query, std::move(result));
}
Error client::FindDeviceOnlineStatus(Header& headers, const nlohmann::json& query, Result result) {
  return getWithQuery(Service::kCore, "core/status/stats", headers, query, std::move(result));
}
Error client::ChangeCommand(Header& headers, const std::string& id, const Body& data, Result result) {
  return Post(url(Service::kDriver, "driver/driver/" + id + "/command"), headers, data, std::move(result));
}
Error client::BatchCommand(Header& headers, const Body& data, Result result) {
  return Post(url(Service::kDriver, "driver/driver/batchRun"), headers, data, std::move(result));
}
Error client::MigrationApiStore(Header& headers, const Body& data, Result result) {
  return Post(url(Service::kMigration, "api/store"), headers, data, std::move(result));
}
Error client::MigrationApiConvert(Header& headers, const Body& data, Result result) {
  return Post(url(Service::kMigration, "api/convert"), headers, data, std::move(result));
}

std::pair<std::string, Error> client::DriverConfig(Header& headers, const std::string& driverId,
                                                   const std::string& serviceId) {
  // The project is read from the caller's headers before the defaults are merged in, so a default
  // that overwrites a header below has no influence on which token is fetched.
  auto [tok, err] = FindToken(ProjectOf(headers));
  if (err) return {std::string(), err};
  for (const auto& [k, v] : headers_) headers[k] = v;  // the defaults win over the caller's values here
  // Set last, so that an Authorization among the defaults cannot replace the token. headers is the
  // caller's own map: the defaults and the token are still in it after the call.
  headers["Authorization"] = AuthorizationOf(tok);
  const URL u = url(Service::kDriver, "driver/driver/" + driverId + "/" + serviceId + "/config");
  // The filled map is what the driver service authorises the call by.
  auto [resp, xerr] = Exchange("GET", u, headers, nullptr, Ignore(), timeout());
  if (xerr) return {std::string(), xerr};
  // Stricter than the 200 to 204 accepted elsewhere: the text of the body is the result, so a 204
  // is an error here.
  if (resp->Status != 200) return {std::string(), StatusError(*resp)};
  return {std::move(resp->Body), {}};
}

RespResult client::DataSourceProxy(Header& headers, const std::string& opName, const Body& data) {
  const URL u = url(Service::kDataSourceProxy, "/ds/p/" + opName);
  if (Error err = authorize(headers)) return {std::nullopt, err};
  // Bounded like every other call, by API.Timeout.
  auto [resp, err] = Exchange("POST", u, headers, &data, Ignore(), timeout());
  if (err) return {std::nullopt, err};
  // Statuses below 400 all pass as success, so a 302 would reach the caller as a response; 400 and
  // above give an error and no response.
  if (resp->Status >= 400) return {std::nullopt, BodyError(*resp)};
  return {std::move(resp), {}};
}

Error client::FindProjectSetting(Result result) {
  // The project setting is public: no token, no project, no default headers.
  auto [resp, err] = Exchange("GET", url(Service::kSpm, "spm/setting"), Header{}, nullptr, result, timeout());
  if (err) return err;
  if (resp->Status < 200 || resp->Status > 204) return BodyError(*resp);
  return {};
}

// ---- Media library ------------------------------------------------------------------------------

std::pair<std::unique_ptr<MediaFileInfo>, Error> client::GetMediaFile(Header& headers, const std::string& filePath) {
  const std::string project = ProjectOf(headers);
  std::string_view path = filePath;
  // Takes off one leading slash, so "/a/b.png" and "a/b.png" name the same file. "/" becomes empty
  // and is refused below just as "" is, since the address would otherwise end at the project's
  // folder.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return {nullptr, Error::New("媒体文件路径为空")};
  return GetMediaFileByURL(headers, "/core/fileServer/mediaLibrary/" + project + "/" + std::string(path));
}

std::pair<std::unique_ptr<MediaFileInfo>, Error> client::GetMediaFileByURL(Header& headers,
                                                                           const std::string& fileUrl) {
  if (Error err = authorize(headers)) return {nullptr, err};
  Request req;
  req.Method = "GET";
  req.URL = url(Service::kCore, fileUrl).String();
  // Copied after authorize, so whatever it put into the map goes out with this request.
  req.Headers.assign(headers.begin(), headers.end());
  // The clock runs on after this function returns, because the caller reads the body later through
  // MediaFileInfo: opening and reading together must fit into 60 seconds.
  req.Timeout = kMediaTimeout;
  auto [stream, err] = Stream::Open(req);
  if (err) return {nullptr, err};
  const Response& head = stream->Head();
  if (head.Status != 200) {
    // Enough of the body to explain the failure, never all of it.
    std::string text(1024, '\0');
    size_t got = 0;
    // Read may deliver less than asked for, so the loop goes on until 1024 bytes, the end or an
    // error. A read error only ends the excerpt; the status stays the reported cause.
    while (got < text.size()) {
      auto [k, rerr] = stream->Read(text.data() + got, text.size() - got);
      if (rerr || k == 0) break;
      got += k;
    }
    text.resize(got);
    return {nullptr, Error::New(fmt::format("请求状态:{},响应:{}", head.Status, text))};
  }
  // The file's name is what follows the last slash: b.png for /a/b.png. Paths built by
  // GetMediaFile always contain one; only a direct caller can reach the error.
  const size_t slash = fileUrl.rfind('/');
  if (slash == std::string::npos) {
    return {nullptr, Error::New(fmt::format("无法从文件路径[{}]中解析出名件名称", fileUrl))};
  }
  std::int64_t size = 0;
  const std::string length = head.HeaderValue("Content-Length");
  if (auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
      ec != std::errc() || p != length.data() + length.size() || size < 0) {
    // A length that is absent, not a plain number or out of range becomes 0, so a size of 0 means
    // unknown as well as empty and does not tell whether there is data to read.
    size = 0;
  }
  return {std::make_unique<MediaFileInfo>(fileUrl.substr(slash + 1), size, std::move(stream)), Error{}};
}

std::pair<std::vector<MediaFileFullInfo>, Error> client::GetAllMediaFilesInDirectory(Header& headers,
                                                                                     const std::string& catalog) {
  if (Error err = authorize(headers)) return {{}, err};
  Params params;
  // A catalog of nothing but white space is left out altogether instead of being sent as an empty
  // parameter; otherwise the trimmed text is sent.
  if (std::string_view c = TrimSpace(catalog); !c.empty()) params.emplace_back("catalog", std::string(c));
  std::vector<MediaFileFullInfo> list;
  if (Error err = Get(url(Service::kCore, "/core/mediaLibrary", params), headers, Into(list))) return {{}, err};
  return {std::move(list), {}};
}

std::pair<std::string, Error> client::UploadMediaFile(Header& headers, const std::string& filename,
                                                      const std::string& catalog, const std::string& action,
                                                      std::istream& reader) {
  if (Error err = authorize(headers)) return {std::string(), err};
  Request req;
  req.Method = "POST";
  req.URL = url(Service::kCore, "/core/mediaLibrary/upload", {{"action", action}, {"catalog", catalog}}).String();
  req.Headers.assign(headers.begin(), headers.end());
  req.Timeout = kMediaTimeout;
  // The lambda holds reader by reference, so req must not outlive this call. Reading starts at the
  // stream's current position: bytes the caller has already consumed are not uploaded.
  req.File = Request::FilePart{"file", filename, [&reader](char* buf, std::size_t n) { return ReadSome(reader, buf, n); }};
  std::map<std::string, std::string> answer;
  auto [resp, err] = Run(req, Into(answer));
  if (err) return {std::string(), err};
  // Only 200 is accepted, as in DeleteMediaFile; even 201 or 204 counts as a failure.
  if (resp->Status != 200) return {std::string(), StatusError(*resp)};
  auto it = answer.find("url");
  // An answer without url is an error despite status 200, because that value is all this function
  // returns; the message lists what did arrive.
  if (it == answer.end()) return {std::string(), Error::New("响应结果中未找到 url 信息, " + logtext::ClipString(MapText(answer)))};
  return {it->second, {}};
}

Error client::DeleteMediaFile(Header& headers, const std::string& path, bool completeDelete) {
  if (Error err = authorize(headers)) return err;
  Request req;
  req.Method = "DELETE";
  // Here the path is a query parameter, unlike in GetMediaFile, where it forms part of the address
  // and loses its leading slash; this one is passed on as given.
  req.URL = url(Service::kCore, "/core/mediaLibrary", {{"completeDelete", BoolText(completeDelete)}, {"path", path}})
                .String();
  req.Headers.assign(headers.begin(), headers.end());
  req.Timeout = kMediaTimeout;
  std::map<std::string, std::string> answer;
  auto [resp, err] = Run(req, Into(answer));
  if (err) return err;
  if (resp->Status != 200) return StatusError(*resp);
  return {};
}

}  // namespace kesto::api
