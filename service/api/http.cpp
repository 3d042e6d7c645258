#include "service/api/http.h"

#include <curl/curl.h>

#include <algorithm>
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

struct Exchange {
  Response resp;
  bool too_large = false;
  const Request::FilePart* file = nullptr;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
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
  auto* part = static_cast<const Request::FilePart*>(user);
  return part->Read(buf, size * n);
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

std::pair<std::optional<Response>, Error> Do(const Request& req) {
  GlobalInit();
  const std::string prefix = MethodWord(req.Method) + " \"" + req.URL + "\": ";
  auto fail = [&](std::string_view cause) {
    return std::pair<std::optional<Response>, Error>{std::nullopt, Error::New(prefix + std::string(cause))};
  };

  HeaderList headers;
  bool has_content_type = false;
  for (const auto& [k, v] : req.Headers) {
    if (!ValidName(k)) return fail("invalid header field name \"" + k + "\"");
    if (!ValidValue(v)) return fail("invalid header field value for \"" + k + "\"");
    if (EqualFold(k, "Content-Type")) {
      has_content_type = true;
      if (req.File) continue;  // the multipart type takes its place
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(next);
  }
  // No "Expect: 100-continue" round trip, and no form content type made up by libcurl.
  std::vector<std::string> extra = {"Expect:"};
  if (!has_content_type && !req.File) extra.emplace_back("Content-Type:");
  for (const auto& line : extra) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return fail("out of memory");
    headers.release();
    headers.reset(next);
  }

  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("cannot create an HTTP handle");
  CURL* h = easy.get();
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes out exactly as formed
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.Timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  Mime mime;
  if (req.File) {
    mime.reset(curl_mime_init(h));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_name(part, req.File->Field.c_str());
    curl_mime_filename(part, req.File->FileName.c_str());
    curl_mime_type(part, "application/octet-stream");
    curl_mime_data_cb(part, -1, OnFileRead, nullptr, nullptr, const_cast<Request::FilePart*>(&*req.File));
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else if (req.Method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const std::string& body = req.Body ? *req.Body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    if (req.Body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.Body->data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (ex.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail("response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  if (rc != CURLE_OK) return fail(errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.resp.Status = static_cast<int>(status);
  return {std::move(ex.resp), Error{}};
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
