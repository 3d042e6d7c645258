#include "service/util/logtext/logtext.h"

namespace kesto::logtext {

std::size_t PrefixLength(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character, which is
  // then left out whole. Bounded: a UTF-8 character has at most 4 bytes; anything longer is not
  // UTF-8 and is cut where it stands.
  std::size_t back = 0;
  while (n > 0 && back < 4 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  if (back == 4) return max;
  return n;
}

std::string ClipString(std::string_view text, std::size_t max) { return fmt::format("{}", Clip(text, max)); }

}  // namespace kesto::logtext
