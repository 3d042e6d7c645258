#pragma once
// The per-request context of the HTTP engine: the request, the answer under construction,
// request-scoped values, the kesto::Context used for logging (carrying the trace id), and the
// handler chain with Next()/Abort().
//
// A handler is a std::function<void(Context&)>. Middleware run code before and after
// c.Next(); a handler that answers for good calls c.Abort() (the answer writers do) so that no
// later handler runs. One Context serves one request on one thread.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/context/context.h"
#include "service/init/httpserver/handler.h"
#include "service/util/errors/error.h"
#include "service/web/form.h"

namespace kesto::web {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HandlersChain = std::vector<HandlerFunc>;

// Keys of request-scoped values.
inline constexpr std::string_view kResBodyKey = "service/res-body";  // std::string
inline constexpr std::string_view kReqBodyKey = "service/req-body";  // std::shared_ptr<const std::string>
inline constexpr std::string_view kLoggerReqBodyKey = "service/logger-req-body";  // std::string
inline constexpr std::string_view kUserIDKey = "service/user-id";                 // std::string
// Set when the request is refused instead of served (body too large, too slow, no memory for
// it): the answer's status. The route's handlers then do not run; the engine answers.
inline constexpr std::string_view kRefusalKey = "service/refusal";  // int

// Settings of the engine that a request needs.
struct RequestSettings {
  FormLimits form;  // multipart memory budget (32 MiB) and temporary folder
};

// Splits a request target (origin form "/p?q" or absolute form "http://host/p?q") into the
// percent-decoded path (except "%2F", kept as written so that it never separates segments) and the raw query (when `raw_query` is given). Returns false for a
// target that is empty, of another form or not decodable; `path` is then "/" or the raw path.
bool ParseRequestTarget(std::string_view target, std::string& path, std::string* raw_query);

class Context {
 public:
  Context(httpserver::Request& req, httpserver::Response& res, const RequestSettings* settings = nullptr);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();  // temporary files of the multipart form are removed here

  // ---------- request
  httpserver::Request& Request() { return req_; }
  const httpserver::Request& Request() const { return req_; }
  // The method as sent ("GET", "POST", ...).
  const std::string& Method() const { return method_; }
  // The URL path, percent-decoded ("/kesto-server/tankCapacity/upload"; "%2F" stays).
  const std::string& Path() const { return path_; }
  // The query string without "?" (raw, undecoded); empty when there is none.
  const std::string& RawQuery() const { return raw_query_; }
  // The request target as received (path and query).
  std::string_view RequestURI() const;
  // "HTTP/1.1", "HTTP/1.0".
  std::string Proto() const;
  // False when the request target could not be parsed (bad percent-encoding and the like).
  bool TargetValid() const { return target_valid_; }

  // The first value of a request header (names match without regard to case), or empty.
  std::string GetHeader(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // The first value of a query parameter (exact name), or empty / nullopt when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  // All values of the query, decoded, in order.
  const std::map<std::string, std::vector<std::string>, std::less<>>& QueryValues() const;

  // A route parameter, such as "any" of "/swagger/*any" (with its leading "/"), or empty.
  std::string Param(std::string_view name) const;

  // The client address: the first entry of "X-Forwarded-For" when every entry is an IP
  // address, else "X-Real-IP" when it holds an IP address, else the connection's peer.
  std::string ClientIP() const;

  // The request body as the handlers see it (after the body copy middleware replaced it).
  const std::string& Body() const { return body_ ? *body_ : req_.message.body(); }
  // Replaces the body the handlers see; shared so that "service/req-body" needs no copy.
  void SetBody(std::shared_ptr<const std::string> body) { body_ = std::move(body); }

  // ---------- forms
  // Parses the multipart/form-data body once (later calls return the first result). Errors:
  // "request Content-Type isn't multipart/form-data", "no multipart boundary param in
  // Content-Type", and those of ReadMultipartForm.
  Error ParseMultipartForm();
  // The parsed form, or nullptr when ParseMultipartForm has not succeeded.
  const MultipartForm* Form() const { return form_ ? form_.get() : nullptr; }
  // The first file part named `name`, after parsing the form. Errors: the parse error, or
  // "http: no such file".
  Error FormFile(std::string_view name, const web::FormFile*& out);
  // The first value of `name` among the query parameters, then the body's form values
  // (multipart or url-encoded, parsed on first use; parse errors are ignored). Empty when absent.
  std::string FormValue(std::string_view name);
  // The first value of `name` in the body's form values only. Empty / nullopt when absent.
  std::string PostForm(std::string_view name);
  std::optional<std::string> GetPostForm(std::string_view name);

  // ---------- answer
  httpserver::Response& Response() { return res_; }
  const httpserver::Response& Response() const { return res_; }
  void Status(int code);
  int StatusCode() const;  // the answer's status (200 until set)
  // Sets (replaces) an answer header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  // Adds an answer header line, keeping existing ones of the same name.
  void AddHeader(std::string_view name, std::string_view value);
  // Appends to the answer body.
  void Write(std::string_view data);
  // Bytes of body written; -1 when nothing was written.
  std::int64_t Size() const { return size_; }
  bool Written() const { return size_ >= 0; }
  // Replaces the answer body and its written size (for filters such as compression).
  void ReplaceBody(std::string body);
  // Status, Content-Type and body in one step.
  void Data(int status, std::string_view content_type, std::string_view data);
  // A redirect to `location` with `status` (301, 302, 307, 308) and no body.
  void Redirect(int status, std::string_view location);

  // ---------- chain
  // Runs the remaining handlers of the chain; returns when they have finished.
  void Next();
  // No handler after the current one runs.
  void Abort();
  void AbortWithStatus(int code);
  bool IsAborted() const;

  // ---------- request-scoped values
  void Set(std::string_view key, std::any value);
  const std::any* Get(std::string_view key) const;
  // The value under `key` when it holds a T, else nullptr.
  template <class T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---------- logging context (trace id and other logger fields)
  const kesto::Context& Ctx() const { return ctx_; }
  void SetCtx(kesto::Context ctx) { ctx_ = std::move(ctx); }

  // ---------- engine use
  // The chain to run; it must outlive the request (the engine's chains do).
  void SetHandlers(const HandlersChain* chain);
  void SetParam(std::string name, std::string value);
  // Whether a route of the request's method takes it (set by the engine before the chain).
  void SetRouted(bool on) { routed_ = on; }
  bool Routed() const { return routed_; }

 private:
  void ParseTarget();
  void ParseQueryOnce() const;
  void ParsePostFormOnce();

  httpserver::Request& req_;
  httpserver::Response& res_;
  const RequestSettings* settings_;
  std::shared_ptr<const std::string> body_;
  std::string method_;
  std::string path_;
  std::string raw_query_;
  bool target_valid_ = true;
  bool routed_ = false;
  mutable bool query_parsed_ = false;
  mutable std::map<std::string, std::vector<std::string>, std::less<>> query_;
  std::vector<std::pair<std::string, std::string>> params_;

  const HandlersChain* handlers_ = nullptr;
  std::int64_t index_ = -1;
  std::int64_t size_ = -1;

  std::map<std::string, std::any, std::less<>> keys_;
  kesto::Context ctx_;

  bool form_parsed_ = false;
  Error form_error_;
  std::unique_ptr<MultipartForm> form_;
  bool post_form_parsed_ = false;
  std::map<std::string, std::vector<std::string>, std::less<>> post_form_;
};

}  // namespace kesto::web
