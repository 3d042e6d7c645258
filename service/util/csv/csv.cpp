#include "service/util/csv/csv.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <algorithm>

namespace kesto::csv {

void Table::Clear() {
  fields_.clear();
  starts_.clear();
  owned_.clear();
}

namespace {

constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";

// Bytes that end the plain run of an unquoted field.
constexpr std::array<bool, 256> MakeStops() {
  std::array<bool, 256> t{};
  t[','] = t['\n'] = t['"'] = true;
  return t;
}
constexpr std::array<bool, 256> kStops = MakeStops();

static_assert(std::endian::native == std::endian::little, "FindStop reads words as little-endian");
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Bytes of `w` equal to `c` have their high bit set in the result; the lowest set bit is
// always a true match (later ones may be false).
inline std::uint64_t Matches(std::uint64_t w, unsigned char c) {
  std::uint64_t v = w ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

// The first byte at or after `k` that is ",", "\n" or a quote, or `n`. Sixteen (SSE2) or eight
// bytes at a time: fields of a capacity table are short runs of digits.
inline size_t FindStop(const char* p, size_t k, size_t n) {
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n'), quote = _mm_set1_epi8('"');
  while (k + 16 <= n) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, comma), _mm_cmpeq_epi8(b, lf)), _mm_cmpeq_epi8(b, quote));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return k + static_cast<size_t>(__builtin_ctz(mask));
    k += 16;
  }
#endif
  while (k + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    std::uint64_t hit = Matches(w, ',') | Matches(w, '\n') | Matches(w, '"');
    if (hit) return k + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
    k += 8;
  }
  while (k < n && !kStops[static_cast<unsigned char>(p[k])]) ++k;
  return k;
}

}  // namespace

class Reader {
 public:
  Reader(Table& out, const RecordFn* each = nullptr) : out_(out), each_(each) {}

  // Reads the records of `text`. With `last` the text is the rest of the whole text. Without
  // it the text may end inside a record: reading then stops before that record, and `keep` is
  // the offset from which the caller gives the text again, extended, in the next call (the
  // state kept here counts from that offset). A fault ends the reading for good.
  Error Run(std::string_view text, bool last, size_t& keep) {
    p_ = text.data();
    n_ = text.size();
    last_ = last;
    keep = 0;
    if (!started_) {
      // The byte-order mark is looked for once three bytes (or the whole text) are at hand.
      if (!last_ && n_ < 3) return {};
      started_ = true;
      // Spreadsheet programs start UTF-8 files with a byte-order mark; it belongs to no field.
      // Columns still count its bytes, as they are bytes of the first line.
      if (n_ >= 3 && p_[0] == '\xEF' && p_[1] == '\xBB' && p_[2] == '\xBF') pos_ = 3;
    }
    while (true) {
      SkipEmptyLines();
      if (pos_ >= n_ || suspended_) {
        if (!last_) Suspend(keep);
        return {};
      }
      const Mark mark = Save();
      size_t first = out_.fields_.size();
      rec_line_ = line_;
      if (Error err = ReadRecord()) {
        out_.fields_.resize(first);
        return err;
      }
      if (suspended_) {
        // The record goes on past the text at hand: it is read again, whole, next time.
        out_.fields_.resize(first);
        out_.owned_.clear();
        Restore(mark);
        Suspend(keep);
        return {};
      }
      long count = static_cast<long>(out_.fields_.size() - first);
      if (expected_ < 0) {
        expected_ = count;
      } else if (count != expected_) {
        out_.fields_.resize(first);
        return Error::New(fmt::format("record on line {}: wrong number of fields", rec_line_));
      }
      if (each_) {
        // Streaming: the table holds only the record at hand.
        (*each_)(index_++, std::span<const std::string_view>(out_.fields_.data(), out_.fields_.size()));
        out_.fields_.clear();
        if (!out_.owned_.empty()) out_.owned_.clear();
      } else {
        out_.starts_.push_back(first);
      }
    }
  }

 private:
  // The position state at the start of a record.
  struct Mark {
    size_t pos;
    long line;
    size_t line_start;
    size_t prev_line_start;
  };
  Mark Save() const { return {pos_, line_, line_start_, prev_line_start_}; }
  void Restore(const Mark& m) {
    pos_ = m.pos;
    line_ = m.line;
    line_start_ = m.line_start;
    prev_line_start_ = m.prev_line_start;
  }

  // Stops before the record at pos_: the text from the start of its line is kept, and the
  // offsets are made relative to it. (The line before is needed only once the record has
  // passed a line feed, which it then reads again.)
  void Suspend(size_t& keep) {
    suspended_ = false;
    keep = std::min(line_start_, pos_);
    pos_ -= keep;
    line_start_ -= keep;
    prev_line_start_ = prev_line_start_ >= keep ? prev_line_start_ - keep : 0;
  }

  // True (and the reading suspended) when more text could change what the bytes up to the end
  // of the text at hand mean.
  bool NeedMore() {
    if (last_) return false;
    suspended_ = true;
    return true;
  }

  void NewLine(size_t next) {
    ++line_;
    prev_line_start_ = line_start_;
    line_start_ = next;
  }

  void SkipEmptyLines() {
    while (pos_ < n_) {
      if (p_[pos_] == '\n') {
        NewLine(pos_ + 1);
        pos_ += 1;
      } else if (p_[pos_] == '\r' && pos_ + 1 == n_) {
        if (!NeedMore()) pos_ = n_;  // a CR ending the whole text
        return;
      } else if (p_[pos_] == '\r' && p_[pos_ + 1] == '\n') {
        NewLine(pos_ + 2);
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  Error Fault(long line, size_t column, std::string_view what) {
    if (line != rec_line_) {
      return Error::New(fmt::format("record on line {}; parse error on line {}, column {}: {}", rec_line_,
                                    line, column, what));
    }
    return Error::New(fmt::format("parse error on line {}, column {}: {}", line, column, what));
  }

  // Reads the fields of one record, starting at a non-empty line; leaves pos_ after its end.
  // The position is kept in locals: stores into the field list could otherwise alias it.
  Error ReadRecord() {
    const char* const p = p_;
    const size_t n = n_;
    std::vector<std::string_view>& fields = out_.fields_;
    size_t pos = pos_;
    while (true) {
      if (pos < n && p[pos] == '"') {
        pos_ = pos;
        bool more = false;
        if (Error err = ReadQuoted(more)) return err;
        if (!more || suspended_) return {};
        pos = pos_;
        continue;
      }
      const size_t k = FindStop(p, pos, n);
      if (k < n && p[k] == ',') {
        fields.emplace_back(p + pos, k - pos);
        pos = k + 1;
        continue;
      }
      if (k < n && p[k] == '"') return Fault(line_, k - line_start_ + 1, kErrBareQuote);
      if (k == n && NeedMore()) return {};
      size_t end = k;
      if (end > pos && p[end - 1] == '\r') --end;  // CR LF, or a CR ending the text
      fields.emplace_back(p + pos, end - pos);
      if (k < n) {
        NewLine(k + 1);
        pos_ = k + 1;
      } else {
        pos_ = n;
      }
      return {};
    }
  }

  // Reads a quoted field at pos_. `more` tells whether another field of the record follows.
  Error ReadQuoted(bool& more) {
    size_t content = pos_ + 1;   // start of the text not yet taken into the field
    std::string* buf = nullptr;  // set once the field must be rewritten
    auto own = [&]() {
      if (!buf) buf = &out_.owned_.emplace_back();
    };
    size_t k = content;
    while (true) {
      while (k < n_ && p_[k] != '"' && p_[k] != '\n') ++k;
      if (k == n_) return NeedMore() ? Error() : UnclosedQuote();
      if (p_[k] == '\n') {
        if (k > content && p_[k - 1] == '\r') {  // CR LF inside quotes reads as LF
          own();
          buf->append(p_ + content, k - 1 - content);
          buf->push_back('\n');
          content = k + 1;
        }
        NewLine(k + 1);
        ++k;
        continue;
      }
      // A quote: doubled, or the end of the field.
      size_t next = k + 1;
      if ((next == n_ || (p_[next] == '\r' && next + 1 == n_)) && NeedMore()) return {};
      if (next < n_ && p_[next] == '"') {
        own();
        buf->append(p_ + content, next - content);  // the text and one quote
        content = next + 1;
        k = content;
        continue;
      }
      bool end_of_text = next == n_ || (p_[next] == '\r' && next + 1 == n_);
      bool line_feed = !end_of_text && (p_[next] == '\n' || (p_[next] == '\r' && p_[next + 1] == '\n'));
      if (!end_of_text && !line_feed && p_[next] != ',') return Fault(line_, k - line_start_ + 1, kErrQuote);
      if (buf) {
        buf->append(p_ + content, k - content);
        out_.fields_.emplace_back(*buf);
      } else {
        out_.fields_.emplace_back(p_ + content, k - content);
      }
      if (end_of_text) {
        pos_ = n_;
        more = false;
      } else if (line_feed) {
        pos_ = next + (p_[next] == '\r' ? 2 : 1);
        NewLine(pos_);
        more = false;
      } else {
        pos_ = next + 1;
        more = true;
      }
      return {};
    }
  }

  // The text ended inside quotes. The fault points just past the last line that holds any
  // text (its line feed included, a CR of a CR LF or at the end not counted).
  Error UnclosedQuote() {
    size_t len = n_ - line_start_;
    if (len > 0 && p_[n_ - 1] == '\r') --len;
    if (len > 0) return Fault(line_, len + 1, kErrQuote);
    size_t prev = line_start_ - prev_line_start_;
    if (line_start_ >= 2 && line_start_ - 2 >= prev_line_start_ && p_[line_start_ - 2] == '\r') --prev;
    return Fault(line_ - 1, prev + 1, kErrQuote);
  }

  Table& out_;
  const RecordFn* each_;
  const char* p_ = nullptr;
  size_t n_ = 0;
  bool last_ = true;
  bool started_ = false;
  bool suspended_ = false;
  long expected_ = -1;  // fields per record, from the first record
  size_t index_ = 0;
  size_t pos_ = 0;
  long line_ = 1;  // physical line at pos_
  size_t line_start_ = 0;
  size_t prev_line_start_ = 0;
  long rec_line_ = 1;
};

Error ReadAll(std::string_view text, Table& out) {
  out.Clear();
  Reader reader(out);
  size_t keep = 0;
  return reader.Run(text, /*last=*/true, keep);
}

Error Read(std::string_view text, const RecordFn& each) {
  Table current;
  Reader reader(current, &each);
  size_t keep = 0;
  return reader.Run(text, /*last=*/true, keep);
}

Stream::Stream(RecordFn each, size_t min_read)
    : each_(std::move(each)), current_(std::make_unique<Table>()), min_read_(std::max<size_t>(min_read, 1)),
      next_read_(min_read_) {
  reader_ = std::make_unique<Reader>(*current_, &each_);
}

Stream::~Stream() = default;

Error Stream::Feed(std::string_view piece) {
  if (fault_ || done_) return fault_;
  while (!piece.empty()) {
    if (buf_.empty() && piece.size() >= next_read_) {
      // Read straight from the piece; only the record cut off at its end is copied.
      size_t keep = 0;
      fault_ = reader_->Run(piece, /*last=*/false, keep);
      if (fault_) return fault_;
      buf_.assign(piece.substr(keep));
      next_read_ = std::max(min_read_, 2 * buf_.size());
      return {};
    }
    const size_t take = std::min(piece.size(), next_read_ - buf_.size());
    buf_.append(piece.substr(0, take));
    piece.remove_prefix(take);
    if (buf_.size() >= next_read_) {
      if (Error err = Step(/*last=*/false)) return err;
    }
  }
  return {};
}

Error Stream::Finish() {
  if (fault_ || done_) return fault_;
  done_ = true;
  Error err = Step(/*last=*/true);
  buf_ = std::string();
  return err;
}

Error Stream::Step(bool last) {
  size_t keep = 0;
  fault_ = reader_->Run(buf_, last, keep);
  if (fault_ || last) return fault_;
  buf_.erase(0, keep);
  // The record cut off at the end is read again once at least as much text again has come:
  // a long record costs reading twice its length, not its length times the pieces.
  next_read_ = std::max(min_read_, 2 * buf_.size());
  return {};
}

}  // namespace kesto::csv
