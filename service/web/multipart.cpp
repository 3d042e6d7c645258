/*
 * Turns a multipart body that arrives in arbitrary chunks into calls on a handler. Feed appends to
 * buf_ and runs Step until it needs more input; Finish runs the same steps with at_end set, which
 * settles what was still undecided. The states go from preamble to headers to body to the rest of
 * the delimiter line, then back to headers or on to done. The steps share buf_ and the offset
 * pos_, and a failure is kept in error_ for later calls. MultipartBoundary supplies the boundary
 * the parser is constructed with.
 */
#include "service/web/multipart.h"

#include <strings.h>

#include <map>

#include "service/web/mime.h"

namespace kesto::web {

namespace {

// The longest rest of a delimiter line ("--" and transport padding) that is waited for.
constexpr std::size_t kMaxBoundaryLineRest = 1024;

bool IsLWSP(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipLWSP(std::string_view s) {
  while (!s.empty() && IsLWSP(s.front())) s.remove_prefix(1);
  return s;
}

// Takes unsigned char so that bytes from 0x80 up compare as large values and are refused along
// with controls, space and DEL. The switch then refuses the separators of HTTP header syntax.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string_view Trim(std::string_view s) {
  s = SkipLWSP(s);
  while (!s.empty() && IsLWSP(s.back())) s.remove_suffix(1);
  return s;
}

// A line without its "\n" and an optional "\r" before it.
std::string_view StripEOL(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // Only one "\r" goes, so "a\r\r\n" keeps its first "\r" and does not pass for a shorter line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Returns a copy, and a field that is absent looks the same as one with an empty value. Sizes are
// compared first because strncasecmp looks at k.size() characters only: "Content" must not match
// "Content-Type".
std::string PartHeader::Get(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::string();
}

MultipartParser::MultipartParser(std::string boundary, MultipartHandler& handler)
    : boundary_(std::move(boundary)), handler_(handler) {
  // A constructor cannot return an Error, so a bad boundary puts the parser in kFailed and the
  // first Feed or Finish reports it. The parameter has been moved from by now; only boundary_ may
  // be read.
  if (boundary_.empty() || boundary_.size() > kMaxBoundary) {
    state_ = State::kFailed;
    error_ = Error::New("multipart: invalid boundary");
  }
  // Provisional, with the default "\r\n"; StepPreamble rebuilds it once the first delimiter line
  // shows which line end the form uses.
  delim_ = nl_ + "--" + boundary_;
}

// Clearing buf_ invalidates the views the steps hold into it, so a step must return straight after
// calling this.
Error MultipartParser::Fail(std::string text) {
  state_ = State::kFailed;
  error_ = Error::New(std::move(text));
  buf_.clear();
  pos_ = 0;
  return error_;
}

Error MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kDone) return Error();  // the epilogue is ignored
  buf_.append(data);
  bool progressed = true;
  // A step sets progressed when it consumed input or changed state; left false, it means that more
  // bytes are needed, which ends the loop.
  while (progressed && state_ != State::kFailed && state_ != State::kDone) {
    progressed = false;
    if (Error err = Step(false, progressed)) return err;
  }
  if (state_ == State::kDone) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    // Steps only advance pos_, and the consumed front is erased once per Feed. This moves the
    // buffer, so a view given to OnPartData is valid only during that call.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return Error();
}

Error MultipartParser::Finish() {
  if (state_ == State::kFailed) return error_;
  bool progressed = true;
  while (progressed && state_ != State::kFailed && state_ != State::kDone) {
    progressed = false;
    if (Error err = Step(true, progressed)) return err;
  }
  if (state_ == State::kFailed) return error_;
  // Catches input that ran out in a state from which no step could reach the closing delimiter.
  if (state_ != State::kDone) return Fail("unexpected EOF");
  return Error();
}

Error MultipartParser::Step(bool at_end, bool& progressed) {
  switch (state_) {
    case State::kPreamble:
      return StepPreamble(at_end, progressed);
    case State::kAfterBoundary:
      return StepAfterBoundary(at_end, progressed);
    case State::kHeaders:
      return StepHeaders(at_end, progressed);
    case State::kBody:
      return StepBody(at_end, progressed);
    case State::kDone:
    case State::kFailed:
      break;
  }
  return Error();
}

// Lines before the first delimiter line are skipped.
Error MultipartParser::StepPreamble(bool at_end, bool& progressed) {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  std::size_t eol = rest.find('\n');
  std::string_view line;
  if (eol == std::string_view::npos) {
    if (!at_end) {
      // A line this long cannot be a delimiter line: drop what is held and remember that
      // the next bytes continue it.
      if (rest.size() > kMaxHeaderBytes) {
        pos_ = buf_.size();
        line_start_ = false;
      }
      return Error();
    }
    line = rest;  // the last line, without a line end
  } else {
    line = rest.substr(0, eol + 1);
  }
  bool was_line_start = line_start_;
  pos_ += line.size();
  line_start_ = true;
  progressed = true;

  const std::string dash_boundary = "--" + boundary_;
  // The prefix alone is not enough: with boundary "abc", the line "--abcd" also matches, but
  // leaves "d" before the line end and is skipped as preamble.
  if (was_line_start && line.substr(0, dash_boundary.size()) == dash_boundary) {
    std::string_view after = line.substr(dash_boundary.size());
    if (after.substr(0, 2) == "--") {
      std::string_view tail = SkipLWSP(after.substr(2));
      if (tail.empty() || tail == "\r\n" || tail == "\n") {
        state_ = State::kDone;  // a form without parts
        return Error();
      }
    } else {
      std::string_view tail = SkipLWSP(after);
      if (tail == "\r\n" || tail == "\n") {
        // The line end found here is binding for the rest of the form: it begins each later
        // delimiter and must also end the later delimiter lines.
        nl_ = std::string(tail);
        delim_ = nl_ + dash_boundary;
        state_ = State::kHeaders;
        return Error();
      }
    }
  }
  if (at_end && pos_ >= buf_.size()) return Fail("multipart: NextPart: EOF");
  return Error();
}

// After a delimiter in a part's body: the rest of the delimiter line decides between the next
// part and the end of the form.
Error MultipartParser::StepAfterBoundary(bool at_end, bool& progressed) {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  std::size_t eol = rest.find('\n');
  std::string_view line;
  if (eol == std::string_view::npos) {
    if (!at_end) {
      if (rest.size() > kMaxBoundaryLineRest) return Fail("multipart: expecting a new Part");
      return Error();
    }
    line = rest;
  } else {
    line = rest.substr(0, eol + 1);
  }
  if (line.substr(0, 2) == "--") {
    std::string_view tail = SkipLWSP(line.substr(2));
    // An empty tail occurs only at the end of input, when "--" has no line end after it. Until a
    // line end arrives or Finish is called, the parser waits here and Done() stays false.
    if (tail.empty() || tail == "\r\n" || tail == "\n") {
      pos_ += line.size();
      progressed = true;
      state_ = State::kDone;
      return Error();
    }
    return Fail("multipart: expecting a new Part");
  }
  if (eol == std::string_view::npos) return Fail("multipart: NextPart: EOF");
  // Padding is allowed, but the line end must equal nl_: a form that began with "\r\n" fails on a
  // delimiter line ending in a bare "\n".
  if (SkipLWSP(line) != nl_) return Fail("multipart: expecting a new Part");
  pos_ += line.size();
  progressed = true;
  state_ = State::kHeaders;
  return Error();
}

// A header block ends with an empty line; it is parsed whole once complete.
Error MultipartParser::StepHeaders(bool at_end, bool& progressed) {
  std::string_view rest = std::string_view(buf_).substr(pos_);
  // The scan starts again from pos_ on each call, since nothing is consumed until the empty line
  // has arrived. An empty line right at the start is a valid block with no fields.
  std::size_t scan = 0;
  std::size_t block_end = std::string_view::npos;
  while (true) {
    std::size_t eol = rest.find('\n', scan);
    if (eol == std::string_view::npos) break;
    std::string_view line = StripEOL(rest.substr(scan, eol + 1 - scan));
    scan = eol + 1;
    if (line.empty()) {
      block_end = scan;
      break;
    }
    if (scan > kMaxHeaderBytes) break;
  }
  if (block_end == std::string_view::npos) {
    if (scan > kMaxHeaderBytes || rest.size() > kMaxHeaderBytes)
      return Fail("multipart: part header too large");
    if (at_end) return Fail("unexpected EOF");
    return Error();
  }
  // The size includes the closing empty line, so a block of exactly 16384 bytes still passes.
  if (block_end > kMaxHeaderBytes) return Fail("multipart: part header too large");

  PartHeader header;
  std::string_view block = rest.substr(0, block_end);
  while (!block.empty()) {
    std::size_t eol = block.find('\n');
    // The block ends just after a "\n", so find succeeds for each line in it.
    std::string_view line = StripEOL(block.substr(0, eol + 1));
    block.remove_prefix(eol + 1);
    if (line.empty()) break;
    // A line of blanks only is not empty after StripEOL, so it lands here as a continuation that
    // adds nothing rather than ending the block.
    if (IsLWSP(line.front())) {
      // A continuation line folds into the previous field's value.
      if (header.fields.empty()) return Fail("malformed MIME header initial line");
      std::string_view more = Trim(line);
      if (!more.empty()) {
        std::string& value = header.fields.back().second;
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail("malformed MIME header line");
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      // This also refuses a blank before the colon, as in "Name : x".
      if (!IsTokenChar(static_cast<unsigned char>(c))) return Fail("malformed MIME header line");
    }
    header.fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  pos_ += block_end;
  progressed = true;
  // Counted before the handler hears of the part: the 1000th part is accepted, the 1001st fails
  // without an OnPartBegin.
  if (++parts_ > kMaxParts) return Fail("multipart: message too large");
  state_ = State::kBody;
  if (Error err = handler_.OnPartBegin(header)) {
    state_ = State::kFailed;
    error_ = err;
    return err;
  }
  return Error();
}

// Body bytes up to the next delimiter ("\r\n--boundary" followed by padding, a line end or
// "--"); a delimiter-like text followed by anything else is body data.
Error MultipartParser::StepBody(bool at_end, bool& progressed) {
  // Offsets are into buf_, not relative to pos_. An empty range is skipped, so the handler gets no
  // empty pieces.
  auto emit = [&](std::size_t from, std::size_t to) -> Error {
    if (to <= from) return Error();
    if (Error err = handler_.OnPartData(std::string_view(buf_).substr(from, to - from))) {
      state_ = State::kFailed;
      error_ = err;
      return err;
    }
    return Error();
  };
  while (true) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    std::size_t p = rest.find(delim_);
    if (p == std::string_view::npos) {
      if (at_end) {
        if (Error err = emit(pos_, buf_.size())) return err;
        pos_ = buf_.size();
        return Fail("unexpected EOF");
      }
      // Keep the tail that may be the start of a delimiter.
      std::size_t keep = std::min(rest.size(), delim_.size() - 1);
      // With boundary "abc" and CRLF, delim_ has 7 bytes, so 6 are held back: of 100 bytes, 94 are
      // emitted. Emitting them all would lose a delimiter split between two chunks.
      std::size_t upto = buf_.size() - keep;
      if (upto > pos_) {
        if (Error err = emit(pos_, upto)) return err;
        pos_ = upto;
        progressed = true;
      }
      return Error();
    }
    std::size_t at = pos_ + p;
    std::size_t after = at + delim_.size();
    int verdict = 0;  // +1 delimiter, -1 data, 0 need more input
    if (after == buf_.size()) {
      // At the end of input this counts as a delimiter, so OnPartEnd is still called;
      // StepAfterBoundary then finds no line end and fails with the EOF error.
      verdict = at_end ? +1 : 0;
    } else {
      char c = buf_[after];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        verdict = +1;
      } else if (c == '-') {
        if (after + 1 == buf_.size()) {
          // One "-" could still become the closing "--", so the decision waits for the next byte;
          // at the end of input it can only be data.
          verdict = at_end ? -1 : 0;
        } else {
          verdict = buf_[after + 1] == '-' ? +1 : -1;
        }
      } else {
        verdict = -1;
      }
    }
    if (Error err = emit(pos_, at)) return err;
    if (at > pos_) progressed = true;
    // Data before the match is handed over even when the verdict is open. pos_ then rests on the
    // delimiter, and the next call finds it again at offset 0.
    pos_ = at;
    if (verdict == 0) return Error();
    if (verdict < 0) {
      // Only the first byte is given up as data, so the search resumes inside the rejected text
      // and misses no delimiter starting there.
      if (Error err = emit(at, at + 1)) return err;
      pos_ = at + 1;
      progressed = true;
      continue;
    }
    pos_ = after;
    progressed = true;
    // Set before OnPartEnd so that a handler error can overwrite it with kFailed.
    state_ = State::kAfterBoundary;
    if (Error err = handler_.OnPartEnd()) {
      state_ = State::kFailed;
      error_ = err;
      return err;
    }
    return Error();
  }
}

Error MultipartBoundary(std::string_view content_type, std::string& boundary) {
  boundary.clear();
  if (content_type.empty()) return Error::New("request Content-Type isn't multipart/form-data");
  std::string media;
  std::map<std::string, std::string> params;
  // The type can be compared exactly because ParseMediaType lower-cases it. A header that does not
  // parse gets the same answer as another media type, and boundary stays empty on failure.
  if (ParseMediaType(content_type, media, params) || media != "multipart/form-data") {
    return Error::New("request Content-Type isn't multipart/form-data");
  }
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty())
    return Error::New("no multipart boundary param in Content-Type");
  // Length is not checked here; the MultipartParser constructor refuses more than kMaxBoundary
  // bytes.
  boundary = it->second;
  return Error();
}

}  // namespace kesto::web
