#pragma once
// HTTP error records and the shared catalogue of standard errors.
//
// A ResponseError knows how it is answered: the body's "code" and "message" (or a single key),
// and the HTTP status. It travels through code that returns kesto::Error by converting to one
// (ToError / implicit conversion); UnWrapResponse gets the record back. Catalogue entries are
// made at program start and never change: answering takes a private copy.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "service/util/errors/error.h"

namespace kesto::errors {

struct ResponseError {
  int Code = 0;         // "code" of the body
  std::string Message;  // "message" of the body
  int StatusCode = 0;   // HTTP status of the answer
  kesto::Error ERR;     // underlying cause, may be empty
  std::string Key;      // when set the body is {Key: Message} instead of code/message

  // The cause's text when there is a cause, else Message.
  std::string Error() const;
  // This record as an error value (its text is Error()); UnWrapResponse gives it back.
  kesto::Error ToError() const;
  operator kesto::Error() const { return ToError(); }  // NOLINT: mirrors an error interface
};

// The catalogue. In every entry Code equals StatusCode; ERR and Key are empty.
extern const ResponseError ErrBadRequest;               // 400 "请求发生错误"
extern const ResponseError ErrInvalidParent;            // 400 "无效的父级节点"
extern const ResponseError ErrNotAllowDeleteWithChild;  // 400 "含有子级，不能删除"
extern const ResponseError ErrNotAllowDelete;           // 400 "资源不允许删除"
extern const ResponseError ErrInvalidUserName;          // 400 "无效的用户名"
extern const ResponseError ErrInvalidPassword;          // 400 "无效的密码"
extern const ResponseError ErrInvalidUser;              // 400 "无效的用户"
extern const ResponseError ErrUserDisable;              // 400 "用户被禁用，请联系管理员"
extern const ResponseError ErrNoPerm;                   // 401 "无访问权限"
extern const ResponseError ErrInvalidToken;             // 401 "令牌失效"
extern const ResponseError ErrNotToken;                 // 401 "未找到令牌"
extern const ResponseError ErrNotFound;                 // 404 "资源不存在"
extern const ResponseError ErrMethodNotAllow;           // 405 "方法不被允许"
extern const ResponseError ErrTooManyRequests;          // 429 "请求过于频繁"
extern const ResponseError ErrInternalServer;           // 500 "服务器发生错误"

// A new record whose Message is `message` (already formatted).
ResponseError NewResponseText(int code, int status, std::string message);

// A new record whose Message is the format filled with the arguments ({fmt} placeholders).
template <class... A>
ResponseError NewResponse(int code, int status, fmt::format_string<A...> f, A&&... a) {
  return NewResponseText(code, status, fmt::format(f, std::forward<A>(a)...));
}
// NewResponse with code 400 and status 400.
template <class... A>
ResponseError New400Response(fmt::format_string<A...> f, A&&... a) {
  return NewResponseText(400, 400, fmt::format(f, std::forward<A>(a)...));
}

// The ResponseError that `err` is (made by ToError), or nullopt. Causes are not searched.
std::optional<ResponseError> UnWrapResponse(const kesto::Error& err);

// A plain error with that text, recording the call stack where it was made.
kesto::Error New(std::string text);

}  // namespace kesto::errors
