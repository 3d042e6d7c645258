/*
 * Writes one log record per request, gathered in two halves around the rest of the chain. Address,
 * headers and the request body are collected before the chain runs; status, sizes, the answer body
 * and the user id are read afterwards. Bodies come from request-scoped values that other
 * middleware and handlers store, so the body copy has to be installed ahead of this handler.
 */
#include "service/logger/logger.h"

#include <chrono>
#include <map>

#include "service/web/middleware/middleware.h"
#include "service/web/mime.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

namespace {

// Credentials never reach the log.
bool IsMasked(const std::string& canonical) {
  // Expects the canonical spelling; HeaderField converts first, so "authorization" is caught too.
  return canonical == "Authorization" || canonical == "Proxy-Authorization" || canonical == "Cookie";
}

constexpr const char* kMask = "******";

// Groups repeated headers, so each value is an array: X-Custom sent twice gives ["a","b"]. Masked
// headers keep their name and lose only the value.
nlohmann::json HeaderField(const Context& c) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& f : c.Request().message) {
    std::string name = CanonicalHeaderKey(std::string_view(f.name_string().data(), f.name_string().size()));
    std::string value = IsMasked(name) ? kMask : std::string(f.value());
    headers[std::move(name)].push_back(std::move(value));
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto& [k, v] : headers) out[k] = std::move(v);
  return out;
}

// The declared body length: Content-Length, -1 for a chunked body, 0 without either.
std::int64_t DeclaredLength(const Context& c) {
  std::string cl = c.GetHeader("Content-Length");
  if (!cl.empty()) {
    try {
      std::size_t used = 0;
      long long n = std::stoll(cl, &used);
      // The whole text must be a number: "12x" stops after 2 of 3 characters and yields -1, as do
      // negative values and numbers too large for stoll, which throws.
      if (used == cl.size() && n >= 0) return n;
    } catch (const std::exception&) {
    }
    return -1;
  }
  if (c.Request().message.chunked()) return -1;
  return 0;
}

// Bytes of a request-scoped value that holds a body.
const std::string* BodyValue(const Context& c, std::string_view key) {
  // Handlers may store a plain string, while the body copy stores a shared pointer. The result
  // points into the context's value and is null when neither type is found.
  if (const auto* s = c.GetAs<std::string>(key)) return s;
  if (const auto* p = c.GetAs<std::shared_ptr<const std::string>>(key)) return p->get();
  return nullptr;
}

}  // namespace

HandlerFunc LoggerMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers) {
  const std::int64_t max_len = http.MaxLoggerLength;
  return [max_len, skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    const std::string path = c.Path();
    const std::string method = c.Method();
    // Taken after the trace middleware has run, so the final record carries the request's trace
    // id.
    const kesto::Context log_ctx = logger::NewTagContext(c.Ctx(), "__request__");
    const auto start = std::chrono::steady_clock::now();
    const std::string ip = c.ClientIP();

    std::vector<logger::Field> fields;
    fields.emplace_back("ip", ip);
    fields.emplace_back("method", method);
    fields.emplace_back("url", std::string(c.RequestURI()));
    fields.emplace_back("proto", c.Proto());
    fields.emplace_back("header", HeaderField(c));
    fields.emplace_back("user_agent", c.GetHeader("User-Agent"));
    fields.emplace_back("content_length", DeclaredLength(c));

    // A missing body does not fit. With a limit of 0 only an empty body does.
    auto fits = [max_len](const std::string* b) {
      return b != nullptr && static_cast<std::int64_t>(b->size()) <= max_len;
    };
    // Optional, so that an empty body is logged as "" while an absent one leaves the field out.
    std::optional<std::string> body;
    if (method == "POST" || method == "PUT") {
      std::string media;
      std::map<std::string, std::string> params;
      if (ParseMediaType(c.GetHeader("Content-Type"), media, params)) media.clear();
      // Uploads never log their body, whatever their size.
      if (media != "multipart/form-data") {
        const std::string* b = BodyValue(c, kReqBodyKey);
        if (fits(b)) body = *b;
      }
    }

    // Recovery is installed behind this handler, so an exception from a route has already become a
    // 500 answer when the status is read.
    c.Next();

    const int status = c.StatusCode();
    fields.emplace_back("res_status", status);
    fields.emplace_back("res_length", c.Size());
    // A handler can supply its own text for the log; it replaces the received body and also works
    // for multipart requests, which otherwise log none.
    if (const std::string* b = BodyValue(c, kLoggerReqBodyKey); fits(b)) body = *b;
    if (body) fields.emplace_back("body", std::move(*body));
    if (const std::string* b = BodyValue(c, kResBodyKey); fits(b)) fields.emplace_back("res_body", *b);
    fields.emplace_back("user_id", GetUserID(c));

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    logger::Entry entry = logger::WithContext(log_ctx);
    // Moves the fields away; the message below uses separate copies of path, method and ip.
    for (auto& [k, v] : fields) entry = entry.WithField(std::move(k), std::move(v));
    entry.Infof("[http] {}-{}-{}-{}({}ms)", path, method, ip, status, ms);
  };
}

}  // namespace kesto::web::middleware
