#pragma once
// One HTTP exchange on libcurl: a fresh handle per request (no connection reuse), a time limit
// on the whole exchange (connect, send, wait, read) and a bounded answer body.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/util/errors/error.h"

namespace kesto::api {

// Answer bodies larger than this are refused with an error instead of being held in memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;  // 64 MiB

// The whole HTTP answer as received.
struct Response {
  int Status = 0;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
  std::string Body;

  // The first value of the header `name` (matched regardless of case), or empty.
  std::string HeaderValue(std::string_view name) const;
  // True when the header `name` is present (matched regardless of case).
  bool HasHeader(std::string_view name) const;
};

struct Request {
  std::string Method;  // "GET", "POST", "PUT", "PATCH", "DELETE"
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;  // sent as is; none: no body
  // multipart/form-data with one file part (replaces Body; Content-Type of the part's own)
  struct FilePart {
    std::string Field;
    std::string FileName;
    // Up to n bytes of the file: (k > 0, none) for data, (0, none) at its end, an error when
    // the source fails, which aborts the exchange with that error.
    std::function<std::pair<std::size_t, Error>(char*, std::size_t)> Read;
  };
  std::optional<FilePart> File;
  std::chrono::milliseconds Timeout{60000};  // whole exchange; 0 = none
};

// Runs the exchange. Error (no response) when no connection can be made, the time limit is
// reached, a header cannot be sent as given (CR, LF or NUL in it), the file part's source fails
// or the body exceeds kMaxBodyBytes; the error's text is `<Method> "<url>": <cause>`.
std::pair<std::optional<Response>, Error> Do(const Request& req);

// A streamed exchange: Open reads the status line and headers, Read the body as the caller
// asks for it (the transfer pauses while unread data is waiting). The time limit covers the
// whole exchange, body reading included.
class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the exchange and waits for the answer's head. Errors as Do's.
  static std::pair<std::unique_ptr<Stream>, Error> Open(const Request& req);

  const Response& Head() const { return head_; }  // status and headers; Body empty
  // Up to n bytes of the body; 0 with no error at its end.
  std::pair<std::size_t, Error> Read(char* buf, std::size_t n);

 private:
  struct Impl;
  Stream() = default;
  std::unique_ptr<Impl> impl_;
  Response head_;
};

// White space trimming: ASCII white space and the Unicode spaces (UTF-8).
std::string_view TrimSpace(std::string_view s);
// True for a JSON media type (application/json, application/problem+json, text/json, ...).
bool IsJSONType(std::string_view content_type);

}  // namespace kesto::api
