#pragma once
// A streaming multipart/form-data body parser (RFC 7578 / RFC 2046).
//
// Bytes are fed in chunks of any size; the parser reports each part's header block, its body
// data (possibly in several pieces) and its end, keeping at most a small tail of the input
// (one delimiter length, or one header block) in memory. It never reads ahead of what it is
// given, so the caller decides how much of a body it holds at once.
//
//   MultipartParser p(boundary, handler);
//   p.Feed(chunk1); p.Feed(chunk2); Error err = p.Finish();
//
// Both CRLF and bare LF line endings are accepted (chosen by the first delimiter line).
// Limits: a part's header block is at most kMaxHeaderBytes; a form has at most kMaxParts parts.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/util/errors/error.h"

namespace kesto::web {

// The header fields of one part, in the order received; names as sent.
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;
  // The first value of `name` (case-insensitive), or empty.
  std::string Get(std::string_view name) const;
};

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  // A part begins. A returned error stops the parse with that error.
  virtual Error OnPartBegin(const PartHeader& header) = 0;
  // A piece of the current part's body.
  virtual Error OnPartData(std::string_view data) = 0;
  // The current part's body is complete.
  virtual Error OnPartEnd() = 0;
};

class MultipartParser {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr std::size_t kMaxParts = 1000;
  static constexpr std::size_t kMaxBoundary = 200;

  MultipartParser(std::string boundary, MultipartHandler& handler);

  // Consumes `data`. After the first error every later call returns that error.
  Error Feed(std::string_view data);
  // The input is complete: an error unless the closing delimiter was seen.
  Error Finish();
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kBody, kDone, kFailed };
  Error Fail(std::string text);
  Error Step(bool at_end, bool& progressed);
  Error StepPreamble(bool at_end, bool& progressed);
  Error StepAfterBoundary(bool at_end, bool& progressed);
  Error StepHeaders(bool at_end, bool& progressed);
  Error StepBody(bool at_end, bool& progressed);

  std::string boundary_;
  MultipartHandler& handler_;
  State state_ = State::kPreamble;
  Error error_;
  std::string buf_;         // unconsumed input
  std::size_t pos_ = 0;     // start of unconsumed input in buf_
  bool line_start_ = true;  // preamble: buf_[pos_] starts a line
  std::string nl_ = "\r\n";
  std::string delim_;  // nl_ + "--" + boundary_
  std::size_t parts_ = 0;
};

// Reads the boundary from a request's Content-Type. Errors: "request Content-Type isn't
// multipart/form-data", "no multipart boundary param in Content-Type".
Error MultipartBoundary(std::string_view content_type, std::string& boundary);

}  // namespace kesto::web
