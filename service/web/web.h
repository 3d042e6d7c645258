#pragma once
// Answer writers and request values of the shared service library.
//
//   web::ResSuccess(c, value);          // 200, value as JSON
//   web::ResOK(c);                      // 200, {"status":"OK"}
//   web::ResError(c, err);              // failure answer for any error (plain → 400)
//   web::ResError(c, errors::ErrNotFound, 410);
//
// Every writer stores the serialised body as "service/res-body" (read by the request log)
// and stops the handler chain.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/errors/error.h"
#include "service/util/json/json.h"
#include "service/web/context.h"

namespace kesto::web {

// ---------- answer schemas

// "OK", "ERROR" or "FAIL".
struct StatusText {
  std::string value;
  const std::string& String() const { return value; }
  bool operator==(const StatusText&) const = default;
};
extern const StatusText OKStatus;     // "OK"
extern const StatusText ErrorStatus;  // "ERROR"
extern const StatusText FailStatus;   // "FAIL"

// {"status": ...}
struct StatusResult {
  StatusText Status;
};

// {"code": ..., "message": ...}
struct ErrorItem {
  int Code = 0;
  std::string Message;
};

void to_json(json::Ordered& j, const StatusText& v);
void to_json(json::Ordered& j, const StatusResult& v);
void to_json(json::Ordered& j, const ErrorItem& v);

// ---------- request values

// The header "x-request-project" if non-empty, else the query parameter "x-request-project"
// if non-empty, else "default".
std::string GetProjectName(const Context& c);
// The request-scoped value "service/user-id" when it is text, else empty.
std::string GetUserID(const Context& c);

// ---------- refusals

// The answers to a request whose body is not taken: 408 "请求超时" (body too slow), 413
// "请求体超过长度限制" (body over the limit, as received or decompressed), 503
// "服务器繁忙，请稍后再试" (no memory left for bodies). Any other status: ErrInternalServer.
errors::ResponseError RefusalError(int status);

// ---------- answer writers

// Writes `value` as JSON with `status` (Content-Type "application/json; charset=utf-8"). On a
// GET request every "__project_id__" in the body is replaced by the project name, escaped as
// the content of a JSON string. A value that cannot be serialised (NaN, infinity) throws
// std::runtime_error: a programming error that the recovery middleware answers with 500.
void ResJSON(Context& c, int status, const json::Ordered& value);
void ResJSON(Context& c, int status, const json::Value& value);

// Writes `body`, JSON already serialised as ResJSON serialises (json::Marshal, json::AppendFloat,
// json::AppendString), exactly as ResJSON writes its answer: for large answers that are written
// straight into text instead of being built as a JSON value first.
void ResJSONText(Context& c, int status, std::string body);

// ResJSON with status 200.
void ResSuccess(Context& c, const json::Ordered& value);
void ResSuccess(Context& c, const json::Value& value);
template <class T>
void ResSuccess(Context& c, const T& value) {
  ResSuccess(c, json::Ordered(value));
}

// 200, {"status":"OK"}.
void ResOK(Context& c);

// The failure answer for `err`: no error → ErrInternalServer; a ResponseError → itself; any
// other error → ErrBadRequest with the error as cause and its text as message. `status`, when
// given, replaces the answer's status. Errors with a cause are logged through the request's
// logging context: a warning for 4xx, an error with the "stack" field for 5xx.
void ResError(Context& c, const Error& err, std::optional<int> status = std::nullopt);
void ResError(Context& c, const errors::ResponseError& err, std::optional<int> status = std::nullopt);

}  // namespace kesto::web
