/*
 * Builds HTTP error records and lets them travel inside kesto::Error. ToError attaches the whole
 * record as the error's detail beside its text, and UnWrapResponse recovers it by its exact type.
 */
#include "service/errors/errors.h"

namespace kesto::errors {

namespace {
ResponseError Entry(int code, const char* message) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = code;
  e.Message = message;
  return e;
}
}  // namespace

// These are initialised dynamically, so initialisers of globals in other source files must not
// rely on them being built yet.
const ResponseError ErrBadRequest = Entry(400, "请求发生错误");
const ResponseError ErrInvalidParent = Entry(400, "无效的父级节点");
const ResponseError ErrNotAllowDeleteWithChild = Entry(400, "含有子级，不能删除");
const ResponseError ErrNotAllowDelete = Entry(400, "资源不允许删除");
const ResponseError ErrInvalidUserName = Entry(400, "无效的用户名");
const ResponseError ErrInvalidPassword = Entry(400, "无效的密码");
const ResponseError ErrInvalidUser = Entry(400, "无效的用户");
const ResponseError ErrUserDisable = Entry(400, "用户被禁用，请联系管理员");
const ResponseError ErrNoPerm = Entry(401, "无访问权限");
const ResponseError ErrInvalidToken = Entry(401, "令牌失效");
const ResponseError ErrNotToken = Entry(401, "未找到令牌");
const ResponseError ErrNotFound = Entry(404, "资源不存在");
const ResponseError ErrMethodNotAllow = Entry(405, "方法不被允许");
const ResponseError ErrTooManyRequests = Entry(429, "请求过于频繁");
const ResponseError ErrInternalServer = Entry(500, "服务器发生错误");

std::string ResponseError::Error() const {
  // A cause hides Message in the text only; ToError still carries Message in the detail.
  if (ERR) return ERR.message();
  return Message;
}

// The detail includes ERR and Key, so nothing of the record is lost on the way.
kesto::Error ResponseError::ToError() const { return kesto::Error::WithDetail(Error(), *this); }

ResponseError NewResponseText(int code, int status, std::string message) {
  ResponseError e;
  e.Code = code;
  e.StatusCode = status;
  e.Message = std::move(message);
  return e;
}

std::optional<ResponseError> UnWrapResponse(const kesto::Error& err) {
  const std::any* d = err.detail();
  if (d == nullptr) return std::nullopt;
  // The pointer form of any_cast yields null for a detail of another type instead of throwing. The
  // caller gets a copy and may change it without altering `err`.
  if (const auto* r = std::any_cast<ResponseError>(d)) return *r;
  return std::nullopt;
}

kesto::Error New(std::string text) { return kesto::Error::WithStack(std::move(text)); }

}  // namespace kesto::errors
