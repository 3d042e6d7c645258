#pragma once
// Bounded text for log records. Whatever a peer sends (a reading, a request body, a platform
// answer, an error text built from one) reaches a record through Clip, so one large input can
// never write megabytes of log:
//
//   logger::Errorf("…fields错误:{}", logtext::Clip(payload));
//
// writes the payload whole when it has at most kDefaultMax bytes, else its first bytes (cut at a
// UTF-8 character boundary) followed by "… (41943040 bytes)" with the full length. Clip keeps
// only a view: nothing is copied or formatted unless the record is written, so it costs nothing
// on a path whose record level is off. The viewed text must outlive the formatting call.

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kesto::logtext {

// The longest text a record carries whole.
inline constexpr std::size_t kDefaultMax = 1024;

struct Clipped {
  std::string_view text;
  std::size_t max = kDefaultMax;
};

inline Clipped Clip(std::string_view text, std::size_t max = kDefaultMax) { return Clipped{text, max}; }

// The length of the longest prefix of `text` of at most `max` bytes that does not end inside a
// UTF-8 sequence.
std::size_t PrefixLength(std::string_view text, std::size_t max);

// The clipped text as a string (for error texts that outlive their input).
std::string ClipString(std::string_view text, std::size_t max = kDefaultMax);

}  // namespace kesto::logtext

template <>
struct fmt::formatter<kesto::logtext::Clipped> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const kesto::logtext::Clipped& c, FormatContext& ctx) const {
    if (c.text.size() <= c.max) return fmt::formatter<std::string_view>::format(c.text, ctx);
    std::string_view head = c.text.substr(0, kesto::logtext::PrefixLength(c.text, c.max));
    return fmt::format_to(ctx.out(), "{}… ({} bytes)", head, c.text.size());
  }
};
