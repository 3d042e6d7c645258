/*
 * Turns handler results and errors into JSON answers. Values are serialised first, and every
 * answer then goes through WriteJSON, which fills in the project name, stores the final body on
 * the context, writes it and stops the handler chain. Errors are first reduced to a ResponseError,
 * logged if they carry a cause, and sent along the same path.
 */
#include "service/web/web.h"

#include <stdexcept>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::web {

const StatusText OKStatus{"OK"};
const StatusText ErrorStatus{"ERROR"};
const StatusText FailStatus{"FAIL"};

// These overloads are found by argument-dependent lookup when a json::Ordered is built from one of
// the types, as the ResSuccess template does.
void to_json(json::Ordered& j, const StatusText& v) { j = v.value; }
void to_json(json::Ordered& j, const StatusResult& v) {
  j = json::Ordered::object();
  j["status"] = v.Status.value;
}
void to_json(json::Ordered& j, const ErrorItem& v) {
  j = json::Ordered::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
}

std::string GetProjectName(const Context& c) {
  std::string p = c.GetHeader("x-request-project");
  if (!p.empty()) return p;
  p = c.Query("x-request-project");
  if (!p.empty()) return p;
  return "default";
}

std::string GetUserID(const Context& c) {
  // GetAs gives null when the value is absent or has another type, so a numeric id also ends as an
  // empty string.
  if (const auto* v = c.GetAs<std::string>(kUserIDKey)) return *v;
  return std::string();
}

namespace {

constexpr std::string_view kProjectMark = "__project_id__";

void WriteJSON(Context& c, int status, std::string body) {
  if (c.Method() == "GET" && body.find(kProjectMark) != std::string::npos) {
    // The name goes inside a JSON string: escaped, so a header cannot change the structure.
    const std::string name = json::EscapeString(GetProjectName(c));
    std::string out;
    out.reserve(body.size() + name.size());
    std::size_t from = 0;
    while (true) {
      std::size_t at = body.find(kProjectMark, from);
      if (at == std::string::npos) break;
      out.append(body, from, at - from);
      out.append(name);
      // Continuing after the mark means an inserted name is never scanned again, so a project name
      // that itself contains the mark cannot cause endless replacement.
      from = at + kProjectMark.size();
    }
    out.append(body, from, std::string::npos);
    body = std::move(out);
  }
  // Stored after the replacement, so the log sees the text that is actually sent.
  c.Set(kResBodyKey, body);
  c.Status(status);
  c.Header("Content-Type", "application/json; charset=utf-8");
  c.Write(body);
  c.Abort();
}

template <class J>
void ResJSONImpl(Context& c, int status, const J& value) {
  std::string body;
  // Serialising comes before anything is written, so a throw here leaves the answer's status and
  // headers untouched.
  if (Error err = json::Marshal(value, body)) throw std::runtime_error(err.message());
  WriteJSON(c, status, std::move(body));
}

}  // namespace

void ResJSON(Context& c, int status, const json::Ordered& value) { ResJSONImpl(c, status, value); }
void ResJSON(Context& c, int status, const json::Value& value) { ResJSONImpl(c, status, value); }

void ResJSONText(Context& c, int status, std::string body) { WriteJSON(c, status, std::move(body)); }

void ResSuccess(Context& c, const json::Ordered& value) { ResJSON(c, 200, value); }
void ResSuccess(Context& c, const json::Value& value) { ResJSON(c, 200, value); }

void ResOK(Context& c) { ResSuccess(c, StatusResult{OKStatus}); }

void ResError(Context& c, const errors::ResponseError& err, std::optional<int> status) {
  errors::ResponseError res = err;  // a private copy: the caller's record never changes
  // Only the HTTP status changes; the code in the body stays. ErrNotFound with 410 answers 410
  // with "code":404.
  if (status) res.StatusCode = *status;
  if (res.ERR) {
    if (res.Message.empty()) res.Message = res.ERR.message();
    const std::string& text = res.ERR.message();
    if (res.StatusCode >= 400 && res.StatusCode < 500) {
      logger::WithContext(c.Ctx()).Warnf("{}", logtext::Clip(text));
    } else if (res.StatusCode >= 500) {
      logger::WithContext(logger::NewStackContext(c.Ctx(), res.ERR)).Errorf("{}", logtext::Clip(text));
    }
  }
  json::Ordered body = json::Ordered::object();
  // A keyed error is answered as a single member, such as {"name":"x"}, without a code.
  if (!res.Key.empty()) {
    body[res.Key] = res.Message;
  } else {
    body = ErrorItem{res.Code, res.Message};
  }
  ResJSON(c, res.StatusCode, body);
}

void ResError(Context& c, const Error& err, std::optional<int> status) {
  if (!err) return ResError(c, errors::ErrInternalServer, status);
  // A ResponseError that was wrapped in another error is not recognised here and falls through to
  // the plain 400 below.
  if (auto r = errors::UnWrapResponse(err)) return ResError(c, *r, status);
  errors::ResponseError res = errors::ErrBadRequest;
  res.ERR = err;
  res.Message = err.message();
  ResError(c, res, status);
}

errors::ResponseError RefusalError(int status) {
  switch (status) {
    case 408:
      return errors::NewResponseText(408, 408, "请求超时");
    case 413:
      return errors::NewResponseText(413, 413, "请求体超过长度限制");
    case 503:
      return errors::NewResponseText(503, 503, "服务器繁忙，请稍后再试");
    default:
      return errors::ErrInternalServer;
  }
}

}  // namespace kesto::web
