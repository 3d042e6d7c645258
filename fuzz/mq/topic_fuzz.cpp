// Topic helpers of the bus client on arbitrary input: splitting, joining and MQTT filter
// matching never crash and keep their invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/init/mq/mq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const char sep = (data[0] & 1) ? '.' : '/';
  const int n = static_cast<int>(static_cast<std::int8_t>(data[1])) % 8;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = rest.find('\n');
  std::string_view topic = rest.substr(0, cut);
  std::string_view filter = cut == std::string_view::npos ? rest : rest.substr(cut + 1);

  auto parts = kesto::mq::SplitTopic(topic, sep, n);
  if (n == 0) {
    if (!parts.empty()) std::abort();
  } else {
    // Joining the parts gives back the topic; never more parts than asked for.
    if (kesto::mq::JoinTopic(parts, sep) != topic) std::abort();
    if (n > 0 && parts.size() > static_cast<std::size_t>(n)) std::abort();
  }
  // A topic without wildcards matches itself (unless it is empty or a "$" topic vs "#").
  const bool matched = kesto::mq::TopicMatches(filter, topic);
  if (topic.find_first_of("+#") == std::string_view::npos && !kesto::mq::TopicMatches(topic, topic))
    std::abort();
  // "#" matches everything except "$" topics.
  if (kesto::mq::TopicMatches("#", topic) != (topic.empty() || topic.front() != '$')) std::abort();
  (void)matched;
  return 0;
}
