/*
 * Carries one request through its handlers. Construction splits and decodes the target at once,
 * while the query and the forms are parsed on first use and then kept, each guarded by a flag.
 * Handlers build the answer directly in the response object, with the body size tracked beside it.
 * The chain is driven by one shared index: Next moves it forward, also when called from inside a
 * handler, and Abort pushes it past the end. Because parsed forms are kept, a replacement body
 * must be set before the first form access.
 */
#include "service/web/context.h"

#include <arpa/inet.h>

#include <limits>

#include "service/web/mime.h"

namespace kesto::web {

namespace {

namespace http = boost::beast::http;

// Half the maximum is beyond the length of a real chain, yet leaves room for the increments that
// Next still makes after an abort, so the index cannot overflow and IsAborted stays true.
constexpr std::int64_t kAbortIndex = std::numeric_limits<std::int64_t>::max() / 2;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query components; `keep_slash`: "%2F" stays as written
// (an encoded separator is data within a path segment, not a separator). False on a broken
// escape.
bool Unescape(std::string_view in, bool plus_is_space, std::string& out, bool keep_slash = false) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must be present: "%41" decodes to "A", while "%4" at the end of the input
      // fails.
      if (i + 2 >= in.size()) return false;
      int hi = Hex(in[i + 1]);
      int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Compares the decoded value, so "%2F" and "%2f" both match, and each is copied in the
      // spelling it came in.
      if (keep_slash && hi * 16 + lo == '/') {
        out.append(in.substr(i, 3));
        i += 2;
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// "a=1&b=2" into `values`; pairs that do not decode (or hold ";") are skipped.
void ParseQueryInto(std::string_view q,
                    std::map<std::string, std::vector<std::string>, std::less<>>& values) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" separates: "a=b=c" gives the value "b=c". Without "=", the whole pair is
    // the key and the value stays empty.
    auto eq = pair.find('=');
    std::string key;
    std::string value;
    if (!Unescape(pair.substr(0, eq), true, key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, value)) continue;
    values[key].push_back(std::move(value));
  }
}

bool IsIP(std::string_view s) {
  // inet_pton needs a terminated string, hence the copy, whose size this limit bounds. The 16-byte
  // buffer fits an IPv6 address, the larger of the two results.
  if (s.empty() || s.size() > 64) return false;
  std::string z(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, z.c_str(), buf) == 1 || ::inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The answer starts as 200 in the request's HTTP version, so a handler that sets no status answers
// 200. A bad target does not stop construction; it is only recorded in target_valid_.
Context::Context(httpserver::Request& req, httpserver::Response& res, const RequestSettings* settings)
    : req_(req), res_(res), settings_(settings) {
  method_ = std::string(req_.message.method_string());
  res_.version(req_.message.version());
  res_.result(http::status::ok);
  ParseTarget();
}

Context::~Context() = default;

bool ParseRequestTarget(std::string_view target, std::string& path, std::string* raw_query) {
  std::string_view path_part = target;
  // The split comes before decoding, so an encoded "%3F" remains part of the path instead of
  // starting a query.
  auto q = target.find('?');
  if (q != std::string_view::npos) {
    if (raw_query != nullptr) raw_query->assign(target.substr(q + 1));
    path_part = target.substr(0, q);
  }
  if (path_part.empty()) {
    path = "/";
    return false;
  }
  // "*" is the target of a server-wide OPTIONS request and passes through as the path "*".
  if (path_part.front() != '/' && path_part != "*") {
    // Absolute form ("http://host/path"): the path is what follows the authority.
    auto scheme = path_part.find("://");
    if (scheme == std::string_view::npos) {
      path = "/";
      return false;
    }
    auto slash = path_part.find('/', scheme + 3);
    path_part = slash == std::string_view::npos ? std::string_view("/") : path_part.substr(slash);
  }
  if (!Unescape(path_part, false, path, /*keep_slash=*/true)) {
    // Unescape may have stopped halfway and left a partial result, which the raw path replaces.
    path.assign(path_part);
    return false;
  }
  return true;
}

void Context::ParseTarget() {
  std::string_view target(req_.message.target().data(), req_.message.target().size());
  target_valid_ = ParseRequestTarget(target, path_, &raw_query_);
}

std::string_view Context::RequestURI() const {
  return std::string_view(req_.message.target().data(), req_.message.target().size());
}

std::string Context::Proto() const {
  // Beast stores the version as major * 10 + minor, so 11 becomes "HTTP/1.1".
  unsigned v = req_.message.version();
  return "HTTP/" + std::to_string(v / 10) + "." + std::to_string(v % 10);
}

std::string Context::GetHeader(std::string_view name) const {
  auto it = req_.message.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_.message.end()) return std::string();
  return std::string(it->value());
}

bool Context::HasHeader(std::string_view name) const {
  return req_.message.find(boost::beast::string_view(name.data(), name.size())) != req_.message.end();
}

// Callable from const getters because the flag and the map are mutable. There is no lock, which
// relies on a context staying on one thread.
void Context::ParseQueryOnce() const {
  if (query_parsed_) return;
  query_parsed_ = true;
  ParseQueryInto(raw_query_, query_);
}

const std::map<std::string, std::vector<std::string>, std::less<>>& Context::QueryValues() const {
  ParseQueryOnce();
  return query_;
}

std::optional<std::string> Context::GetQuery(std::string_view key) const {
  ParseQueryOnce();
  auto it = query_.find(key);
  if (it == query_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Context::Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return std::string();
}

void Context::SetParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

std::string Context::ClientIP() const {
  // X-Forwarded-For counts only when every entry is an address (every proxy is trusted).
  std::string xff = GetHeader("X-Forwarded-For");
  if (!xff.empty()) {
    std::string_view rest = xff;
    std::string_view first;
    bool all_ip = true;
    bool is_first = true;
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      // Empty entries fail too, so a trailing comma is enough to drop the whole header and move on
      // to X-Real-IP.
      if (!IsIP(item)) {
        all_ip = false;
        break;
      }
      if (is_first) first = item;
      is_first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (all_ip) return std::string(first);
  }
  std::string real = GetHeader("X-Real-IP");
  std::string_view r = TrimSpace(real);
  if (IsIP(r)) return std::string(r);
  // The peer "ip:port" or "[v6]:port".
  std::string_view peer = req_.remote_addr;
  if (!peer.empty() && peer.front() == '[') {
    auto close = peer.find(']');
    if (close != std::string_view::npos) return std::string(peer.substr(1, close - 1));
  }
  auto colon = peer.rfind(':');
  // A port is cut off only when there is exactly one colon. Several colons mean an IPv6 address
  // without brackets, whose last group would otherwise be lost.
  if (colon != std::string_view::npos && peer.find(':') == colon) return std::string(peer.substr(0, colon));
  return std::string(TrimSpace(peer));
}

// ---------- forms

Error Context::ParseMultipartForm() {
  // Failures are remembered as well: later calls return the same error without reading the body
  // again.
  if (form_parsed_) return form_error_;
  form_parsed_ = true;
  std::string boundary;
  form_error_ = MultipartBoundary(GetHeader("Content-Type"), boundary);
  if (form_error_) return form_error_;
  static const RequestSettings kDefaults;
  const RequestSettings& s = settings_ ? *settings_ : kDefaults;
  // Parsing fills a local form that is moved to form_ only on success, so Form() never exposes a
  // half-read one.
  auto form = std::make_unique<MultipartForm>();
  form_error_ = ReadMultipartForm(Body(), boundary, s.form, *form);
  if (!form_error_) form_ = std::move(form);
  return form_error_;
}

Error Context::FormFile(std::string_view name, const web::FormFile*& out) {
  out = nullptr;
  if (Error err = ParseMultipartForm()) return err;
  // form_ is set whenever ParseMultipartForm reports no error, so it can be dereferenced here.
  out = form_->File(name);
  if (out == nullptr) return Error::New("http: no such file");
  return Error();
}

void Context::ParsePostFormOnce() {
  if (post_form_parsed_) return;
  post_form_parsed_ = true;
  std::string media;
  std::map<std::string, std::string> params;
  // A Content-Type that does not parse leaves the form values empty, so callers see absent fields,
  // not an error. Multipart bodies are read for any method, url-encoded ones only for POST, PUT
  // and PATCH.
  if (ParseMediaType(GetHeader("Content-Type"), media, params)) return;
  if (media == "multipart/form-data") {
    if (!ParseMultipartForm()) post_form_ = form_->values;
  } else if (media == "application/x-www-form-urlencoded" &&
             (method_ == "POST" || method_ == "PUT" || method_ == "PATCH")) {
    ParseQueryInto(Body(), post_form_);
  }
}

std::optional<std::string> Context::GetPostForm(std::string_view name) {
  ParsePostFormOnce();
  auto it = post_form_.find(name);
  if (it == post_form_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::string Context::PostForm(std::string_view name) { return GetPostForm(name).value_or(std::string()); }

std::string Context::FormValue(std::string_view name) {
  ParsePostFormOnce();
  // Precedence depends on the kind of body. With a=1 in the query and a=2 in the body, a multipart
  // request gives "1" and a url-encoded one "2". A value that is present but empty also counts as
  // found and ends the search.
  if (form_) {
    // A multipart form lists the query's values first.
    if (auto q = GetQuery(name)) return *q;
    return GetPostForm(name).value_or(std::string());
  }
  if (auto p = GetPostForm(name)) return *p;
  return Query(name);
}

// ---------- answer

void Context::Status(int code) { res_.result(static_cast<unsigned>(code)); }

int Context::StatusCode() const { return static_cast<int>(res_.result_int()); }

void Context::Header(std::string_view name, std::string_view value) {
  boost::beast::string_view n(name.data(), name.size());
  if (value.empty()) {
    res_.erase(n);
  } else {
    res_.set(n, boost::beast::string_view(value.data(), value.size()));
  }
}

void Context::AddHeader(std::string_view name, std::string_view value) {
  res_.insert(boost::beast::string_view(name.data(), name.size()),
              boost::beast::string_view(value.data(), value.size()));
}

void Context::Write(std::string_view data) {
  // Leaves the -1 state even when data is empty, so an empty write still makes Written() true.
  if (size_ < 0) size_ = 0;
  res_.body().append(data);
  size_ += static_cast<std::int64_t>(data.size());
}

void Context::ReplaceBody(std::string body) {
  // The size is read before the move, which may leave the source string empty.
  size_ = static_cast<std::int64_t>(body.size());
  res_.body() = std::move(body);
}

// The body is appended, not replaced: text written earlier stays in front. An empty content_type
// removes the header.
void Context::Data(int status, std::string_view content_type, std::string_view data) {
  Status(status);
  Header("Content-Type", content_type);
  Write(data);
}

// Writes no body, so Written() does not change, and does not abort; a caller that wants the chain
// to stop must do that itself.
void Context::Redirect(int status, std::string_view location) {
  Status(status);
  Header("Location", location);
}

// ---------- chain

void Context::SetHandlers(const HandlersChain* chain) {
  handlers_ = chain;
  // -1 lets the first Next() land on handler 0.
  index_ = -1;
}

void Context::Next() {
  if (handlers_ == nullptr) return;
  // Steps past the handler that is calling. With two handlers, the first calls Next() at index 0,
  // the inner loop runs the second at 1 and leaves the index at 2; back in the outer loop it
  // becomes 3 and nothing runs twice. A handler that never calls Next() is simply followed by the
  // next one.
  ++index_;
  while (index_ < static_cast<std::int64_t>(handlers_->size())) {
    (*handlers_)[static_cast<std::size_t>(index_)](*this);
    ++index_;
  }
}

// Only moves the index: the current handler continues after this call, and so do outer handlers
// waiting in Next().
void Context::Abort() { index_ = kAbortIndex; }

void Context::AbortWithStatus(int code) {
  Status(code);
  Abort();
}

bool Context::IsAborted() const { return index_ >= kAbortIndex; }

// ---------- values

void Context::Set(std::string_view key, std::any value) {
  // The map compares string_view keys directly, so a std::string is built only when a key is new.
  auto it = keys_.find(key);
  if (it != keys_.end()) {
    it->second = std::move(value);
  } else {
    keys_.emplace(std::string(key), std::move(value));
  }
}

// The pointer refers to the entry in the map and survives the addition of other keys, but a later
// Set() of the same key changes the value behind it.
const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace kesto::web
