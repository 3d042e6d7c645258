/*
 * Gives tests a platform client with no behaviour of its own: a call returns straight away with an
 * error, whatever its arguments, and does no network or storage work. The error comes from one
 * shared helper, and methods that also return a value pair it with an empty one, such as zero, an
 * empty string, nullopt or nullptr. Arguments are left as they came, so a caller's header and
 * result target are unchanged after the call. There are no fields, so calls need no setup, have no
 * required order and leave nothing to reset between tests. No operation is built on another, so a
 * derived double has to override exactly the method that the code under test calls.
 */
#pragma once
// A base for test doubles of the platform client: every operation fails with "not supported
// by this client"; a double overrides only what its test uses.
//
//   class ScriptedPlatform : public api::testing::UnusedClient {
//     Error FindModelQuery(api::Header& h, const nlohmann::json& q, api::Result r) override { ... }
//   };

#include "service/api/client.h"

namespace kesto::api::testing {

// Implements the Client interface by public inheritance, so a derived double can be passed
// wherever a Client reference or pointer is expected. The override keyword on the operations ties
// them to Client: if a signature there changes, this class stops compiling instead of quietly
// leaving a method that nobody calls. A double should use override too, since a small mismatch in
// its parameters would otherwise declare a new method and leave the failing one in place.
class UnusedClient : public Client {
 public:
  // The token half of the pair is value-initialised, so it carries no usable credentials; callers
  // have to look at the error first. The request methods below do not come through here, so
  // overriding FindToken alone does not make any of them succeed.
  std::pair<AuthToken, Error> FindToken(const std::string&) override { return {{}, Unsupported()}; }
  Error Get(const URL&, Header&, Result) override { return Unsupported(); }
  // nullopt means there is no response object at all, not a response with an error status, so code
  // that reads the response before checking the error would dereference an empty optional. Get and
  // GetResp are independent: a double that scripts only Get still fails for code that calls
  // GetResp. The same holds for the Post, Put, Patch and Delete pairs.
  RespResult GetResp(const URL&, Header&, Result) override { return {std::nullopt, Unsupported()}; }
  Error Post(const URL&, Header&, const Body&, Result) override { return Unsupported(); }
  RespResult PostResp(const URL&, Header&, const Body&, Result) override { return {std::nullopt, Unsupported()}; }
  Error Put(const URL&, Header&, const Body&, Result) override { return Unsupported(); }
  RespResult PutResp(const URL&, Header&, const Body&, Result) override { return {std::nullopt, Unsupported()}; }
  Error Patch(const URL&, Header&, const Body&, Result) override { return Unsupported(); }
  RespResult PatchResp(const URL&, Header&, const Body&, Result) override { return {std::nullopt, Unsupported()}; }
  Error Delete(const URL&, Header&, Result) override { return Unsupported(); }
  RespResult DeleteResp(const URL&, Header&, Result) override { return {std::nullopt, Unsupported()}; }
  // The 0 accompanies a failure and says nothing about a real outcome; only the error tells the
  // two apart. A double has to return both halves, for example {2, Error{}} style values, and fill
  // the Result itself if the caller reads it.
  std::pair<int, Error> FindProjectQuery(Header&, std::chrono::milliseconds, const nlohmann::json&, Result) override { return {0, Unsupported()}; }
  Error FindModelQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindNodeQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindEventQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindEventById(Header&, const std::string&, Result) override { return Unsupported(); }
  // Body is const and the return value is only an Error, so a double that imitates a save can hand
  // data back only through Result or the mutable Header. Here neither is touched, and a caller
  // that ignores the error goes on with whatever its target held before.
  Error SaveEvent(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelEventById(Header&, const std::string&, Result) override { return Unsupported(); }
  // Update and Replace take the same parameter types, so the compiler cannot tell when a double
  // overrides the wrong one of the two; the sign of it is this class's error appearing at run
  // time.
  Error UpdateEventById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceEventById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindHandlerQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindHandlerById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveHandler(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelHandlerById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateHandlerById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceHandlerById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindModelById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveModel(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelModelById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateModelById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceModelById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindNodeById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveNode(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelNodeById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateNodeById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceNodeById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindTagsById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error FindTableQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindTableById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveTable(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelTableById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateTableById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceTableById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindUserQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindUserById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveUser(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelUserById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateUserById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceUserById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  // Separate from SaveUser and not a loop over it: a double that records calls to SaveUser sees
  // nothing when the code under test saves users through this method.
  Error SaveManyUser(Header&, const Body&, Result) override { return Unsupported(); }
  Error FindGatewayQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindGatewayById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveGateway(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelGatewayById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateGatewayById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceGatewayById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  // Has the same signature as FindGatewayById, but the string is a type rather than an id. A
  // double that serves both lookups needs two overrides.
  Error FindGatewayByType(Header&, const std::string&, Result) override { return Unsupported(); }
  Error FindLogQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindLogById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveLog(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelLogById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateLogById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceLogById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindFlowQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindFlowById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveFlow(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelFlowById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateFlowById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceFlowById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindSystemVariableQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindSystemVariableById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveSystemVariable(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelSystemVariableById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateSystemVariableById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceSystemVariableById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindFlowTaskQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  // Returns an int along with the error, unlike the other lookups by id that return a plain Error.
  // An override copied from one of those, such as FindFlowById, does not compile here because the
  // return type differs.
  std::pair<int, Error> FindFlowTaskById(Header&, const std::string&, Result) override { return {0, Unsupported()}; }
  Error SaveFlowTask(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelFlowTaskById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateFlowTaskById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceFlowTaskById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindMessageQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindMessageById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveMessage(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelMessageById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateMessageById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceMessageById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindTaskManagerQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindTaskManagerById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveTaskManager(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelTaskManagerById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateTaskManagerById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceTaskManagerById(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error FindSettingQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindSettingById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error SaveSetting(Header&, const Body&, Result) override { return Unsupported(); }
  Error DelSettingById(Header&, const std::string&, Result) override { return Unsupported(); }
  // Takes no id string, unlike UpdateUserById and its siblings, and the same goes for
  // ReplaceSettingById. A double therefore sees only the header and the body, and has to tell
  // settings apart by those.
  Error UpdateSettingById(Header&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceSettingById(Header&, const Body&, Result) override { return Unsupported(); }
  // The position of the bool varies within the Warn group: before the query here, after the id in
  // FindWarnById, after the body in SaveWarn, and between id and body in UpdateWarnById. Overrides
  // have to follow each order separately.
  Error FindWarnQuery(Header&, bool, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindWarnById(Header&, const std::string&, bool, Result) override { return Unsupported(); }
  Error SaveWarn(Header&, const Body&, bool, Result) override { return Unsupported(); }
  Error DelWarnById(Header&, const std::string&, bool, Result) override { return Unsupported(); }
  Error UpdateWarnById(Header&, const std::string&, bool, const Body&, Result) override { return Unsupported(); }
  Error ReplaceWarnById(Header&, const std::string&, bool, const Body&, Result) override { return Unsupported(); }
  Error FindDepartmentQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindDepartmentById(Header&, const std::string&, Result) override { return Unsupported(); }
  Error FindRuleQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindExtQuery(Header&, const std::string&, const nlohmann::json&, Result) override { return Unsupported(); }
  // Two strings of the same type stand side by side, so swapped arguments compile without
  // complaint. Because both are ignored here, this base cannot reveal such a swap; a double has to
  // check the values itself.
  Error FindExtById(Header&, const std::string&, const std::string&, Result) override { return Unsupported(); }
  Error SaveExt(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error SaveManyExt(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error DelExtById(Header&, const std::string&, const std::string&, Result) override { return Unsupported(); }
  Error DelExtAll(Header&, const std::string&, Result) override { return Unsupported(); }
  Error UpdateExtById(Header&, const std::string&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error ReplaceExtById(Header&, const std::string&, const std::string&, const Body&, Result) override { return Unsupported(); }
  // Takes the same parameters as UpdateExts but returns only an Error, where UpdateExts also
  // returns a 64-bit number. Neither forwards to the other, so a test has to script the one its
  // code calls; DelManyExt and DelExts differ in the same way.
  Error UpdateManyExt(Header&, const std::string&, const nlohmann::json&, const Body&, Result) override { return Unsupported(); }
  Error DelManyExt(Header&, const std::string&, const nlohmann::json&, Result) override { return Unsupported(); }
  std::pair<std::int64_t, Error> UpdateExts(Header&, const std::string&, const nlohmann::json&, const Body&, Result) override { return {0, Unsupported()}; }
  std::pair<std::int64_t, Error> DelExts(Header&, const std::string&, const nlohmann::json&, Result) override { return {0, Unsupported()}; }
  Error GetLatest(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error PostLatest(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error GetQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error PostQuery(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error FindDeviceOnlineStatus(Header&, const nlohmann::json&, Result) override { return Unsupported(); }
  Error ChangeCommand(Header&, const std::string&, const Body&, Result) override { return Unsupported(); }
  Error BatchCommand(Header&, const Body&, Result) override { return Unsupported(); }
  std::pair<std::string, Error> DriverConfig(Header&, const std::string&, const std::string&) override { return {{}, Unsupported()}; }
  Error MigrationApiStore(Header&, const Body&, Result) override { return Unsupported(); }
  Error MigrationApiConvert(Header&, const Body&, Result) override { return Unsupported(); }
  // Has no Result parameter, so the response in the return value is the only output besides the
  // header, and here it is nullopt.
  RespResult DataSourceProxy(Header&, const std::string&, const Body&) override { return {std::nullopt, Unsupported()}; }
  // Takes neither a header nor an id, so a double cannot choose its answer by request data; what
  // it returns has to come from its own state.
  Error FindProjectSetting(Result) override { return Unsupported(); }
  // The caller would own the returned object through the unique_ptr; on this failure there is
  // none. The value is spelled nullptr because unique_ptr cannot be copied, and nullptr lets the
  // pair construct it in place.
  std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFile(Header&, const std::string&) override { return {nullptr, Unsupported()}; }
  std::pair<std::unique_ptr<MediaFileInfo>, Error> GetMediaFileByURL(Header&, const std::string&) override { return {nullptr, Unsupported()}; }
  // An empty list with an error is not the same as an empty directory, which a double would
  // express as an empty list with no error.
  std::pair<std::vector<MediaFileFullInfo>, Error> GetAllMediaFilesInDirectory(Header&, const std::string&) override { return {{}, Unsupported()}; }
  // The stream is never read, so its position is unchanged after the call and the caller could
  // still consume it from the same place.
  std::pair<std::string, Error> UploadMediaFile(Header&, const std::string&, const std::string&, const std::string&, std::istream&) override { return {{}, Unsupported()}; }
  Error DeleteMediaFile(Header&, const std::string&, bool) override { return Unsupported(); }

 protected:
  // Protected so that a derived double can return the same error itself, for instance from an
  // override that handles one id and rejects the others. Static because it needs no object state;
  // each call builds a new Error.
  static Error Unsupported() { return Error::New("not supported by this client"); }
};

}  // namespace kesto::api::testing
