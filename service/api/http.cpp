#include "service/api/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <mutex>

namespace kesto::api {
namespace {

// Every libcurl handle lives in one of these; nothing else calls the free functions.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool TokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidName(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return TokenChar(static_cast<unsigned char>(c)); });
}

// A value carrying CR or LF would end the header line and let the rest forge headers.
bool ValidValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string MethodWord(std::string_view method) {
  std::string w(method);
  for (std::size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Unread body bytes a streamed exchange holds before it pauses the transfer.
constexpr size_t kStreamBuffer = size_t{256} << 10;

// The state libcurl's callbacks write into; it stays at one address for the whole exchange.
struct Exchange {
  Response resp;
  bool too_large = false;
  // Streamed exchanges: the body is a buffer the reader drains from `read_off`.
  bool streaming = false;
  bool head_done = false;
  bool paused = false;
  size_t read_off = 0;
  CURL* easy = nullptr;
  HeaderList headers;
  Mime mime;
  EasyHandle handle;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string prefix;  // `<Method> "<url>": ` of every error
  const Request::FilePart* file = nullptr;  // the upload's source, if any
  Error file_error;                         // why the source failed; the transfer was aborted

  Error Fail(std::string_view cause) const { return Error::New(prefix + std::string(cause)); }
  Error FromCode(CURLcode rc) const {
    if (file_error) return Fail("reading the file to upload: " + file_error.message());
    if (too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      return Fail("response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
    }
    return Fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (ex->streaming) {
    // Refusing the bytes pauses the transfer; libcurl hands them over again on resumption.
    if (ex->resp.Body.size() - ex->read_off >= kStreamBuffer) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->resp.Body.append(data, len);
    return len;
  }
  if (ex->resp.Body.size() + len > kMaxBodyBytes) {
    ex->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ex->resp.Body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // End of one answer's head; it is the final one unless interim or followed elsewhere.
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    ex->head_done = status >= 200 && !(status / 100 == 3 && ex->resp.HasHeader("Location"));
    return len;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx): only the last one counts.
    ex->resp.Headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = TrimSpace(line.substr(colon + 1));
  ex->resp.Headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// The Unicode white space beyond ASCII, UTF-8 encoded.
constexpr std::string_view kWide[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

size_t OnFileRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  // A source that fails midway must not pass for the end of the file: that would send a
  // truncated file as if it were whole.
  auto [k, err] = ex->file->Read(buf, size * n);
  if (err) {
    ex->file_error = std::move(err);
    return CURL_READFUNC_ABORT;
  }
  return std::min(k, size * n);
}

}  // namespace

std::string Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

namespace {

// Builds the handle of `req` into `ex`; an error when a header cannot be sent as given.
Error Prepare(const Request& req, Exchange& ex) {
  GlobalInit();
  ex.prefix = MethodWord(req.Method) + " \"" + req.URL + "\": ";
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(ex.headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)ex.headers.release();
    ex.headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [k, v] : req.Headers) {
    if (!ValidName(k)) return ex.Fail("invalid header field name \"" + k + "\"");
    if (!ValidValue(v)) return ex.Fail("invalid header field value for \"" + k + "\"");
    if (EqualFold(k, "Content-Type")) {
      has_content_type = true;
      if (req.File) continue;  // the multipart type takes its place
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(v.empty() ? k + ";" : k + ": " + v)) return ex.Fail("out of memory");
  }
  // No "Expect: 100-continue" round trip, and no form content type made up by libcurl.
  if (!append("Expect:")) return ex.Fail("out of memory");
  if (!has_content_type && !req.File && !append("Content-Type:")) return ex.Fail("out of memory");

  ex.handle.reset(curl_easy_init());
  if (!ex.handle) return ex.Fail("cannot create an HTTP handle");
  CURL* h = ex.easy = ex.handle.get();
  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as formed
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  if (!ex.streaming) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex.headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  // libcurl does not copy bodies: they stay in `req`, which outlives the exchange.
  static const std::string kNoBody;
  if (req.File) {
    ex.mime.reset(curl_mime_init(h));
    curl_mimepart* part = curl_mime_addpart(ex.mime.get());
    curl_mime_name(part, req.File->Field.c_str());
    curl_mime_filename(part, req.File->FileName.c_str());
    curl_mime_type(part, "application/octet-stream");
    ex.file = &*req.File;
    curl_mime_data_cb(part, -1, OnFileRead, nullptr, nullptr, &ex);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, ex.mime.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "POST") {
    const std::string* body = req.Body ? &*req.Body : &kNoBody;
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    }
  }
  return {};
}

}  // namespace

std::pair<std::optional<Response>, Error> Do(const Request& req) {
  auto ex = std::make_unique<Exchange>();
  if (Error err = Prepare(req, *ex)) return {std::nullopt, err};
  CURLcode rc = curl_easy_perform(ex->easy);
  if (rc != CURLE_OK) return {std::nullopt, ex->FromCode(rc)};
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  ex->resp.Status = static_cast<int>(status);
  return {std::move(ex->resp), Error{}};
}

struct Stream::Impl {
  std::unique_ptr<Exchange> ex = std::make_unique<Exchange>();
  MultiHandle multi;
  bool done = false;
  CURLcode rc = CURLE_OK;

  ~Impl() {
    if (multi && ex->easy) curl_multi_remove_handle(multi.get(), ex->easy);
  }

  // Drives the transfer until `ready()` holds or it ends; an error only when libcurl fails.
  template <class Ready>
  Error Pump(Ready ready) {
    while (!ready() && !done) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        return ex->Fail(curl_multi_strerror(mc));
      }
      if (running == 0) {
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
          if (m->msg == CURLMSG_DONE) rc = m->data.result;
        }
        done = true;
        break;
      }
      if (ready()) break;
      curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
    }
    return {};
  }
  size_t Unread() const { return ex->resp.Body.size() - ex->read_off; }
};

Stream::~Stream() = default;

std::pair<std::unique_ptr<Stream>, Error> Stream::Open(const Request& req) {
  std::unique_ptr<Stream> s(new Stream());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.ex->streaming = true;
  if (Error err = Prepare(req, *im.ex)) return {nullptr, err};
  im.multi.reset(curl_multi_init());
  if (!im.multi || curl_multi_add_handle(im.multi.get(), im.ex->easy) != CURLM_OK) {
    return {nullptr, im.ex->Fail("cannot start the exchange")};
  }
  if (Error err = im.Pump([&] { return im.ex->head_done || im.Unread() > 0; })) return {nullptr, err};
  if (im.done && im.rc != CURLE_OK) return {nullptr, im.ex->FromCode(im.rc)};
  long status = 0;
  curl_easy_getinfo(im.ex->easy, CURLINFO_RESPONSE_CODE, &status);
  s->head_.Status = static_cast<int>(status);
  s->head_.Headers = im.ex->resp.Headers;
  return {std::move(s), Error{}};
}

std::pair<std::size_t, Error> Stream::Read(char* buf, std::size_t n) {
  Impl& im = *impl_;
  Exchange& ex = *im.ex;
  if (n == 0) return {0, {}};
  if (im.Unread() == 0) {
    ex.resp.Body.clear();
    ex.read_off = 0;
    if (ex.paused) {
      ex.paused = false;
      curl_easy_pause(ex.easy, CURLPAUSE_CONT);  // may deliver bytes at once
    }
    if (Error err = im.Pump([&] { return im.Unread() > 0; })) return {0, err};
  }
  if (im.Unread() == 0) {
    if (im.rc != CURLE_OK) return {0, ex.FromCode(im.rc)};
    return {0, {}};
  }
  const size_t k = std::min(n, im.Unread());
  std::memcpy(buf, ex.resp.Body.data() + ex.read_off, k);
  ex.read_off += k;
  return {k, {}};
}

std::string_view TrimSpace(std::string_view s) {
  // Length of a white-space character at the start (or end) of `s`, 0 when there is none.
  auto lead = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : kWide) {
      if (t.starts_with(w)) return w.size();
    }
    return 0;
  };
  auto trail = [](std::string_view t) -> size_t {
    if (t.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(t.back());
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (auto w : kWide) {
      if (t.ends_with(w)) return w.size();
    }
    return 0;
  };
  for (size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = trail(s)) > 0;) s.remove_suffix(n);
  return s;
}

bool IsJSONType(std::string_view ct) {
  // (application|text)/<anything with "json">, up to ";" or the end; case ignored.
  std::string t(ct.substr(0, ct.find(';')));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view v = TrimSpace(t);
  if (!(v.starts_with("application/") || v.starts_with("text/"))) return false;
  return v.substr(v.find('/')).find("json") != std::string_view::npos;
}

}  // namespace kesto::api
