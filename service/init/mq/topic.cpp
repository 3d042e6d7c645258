/*
 * Builds, splits, joins and matches MQTT-style topic strings, and recognises one broker type by
 * name. The functions keep no shared state and can be called in any order. Splitting and joining
 * with the same separator give back the original topic, unless the split limit was zero. Matching
 * takes a plain filter: a "$share/" prefix added for a subscription would be compared as ordinary
 * levels.
 */
#include <string>
#include <string_view>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::mq {

// Group "g" with filter "a/+" gives "$share/g/a/+"; an empty group leaves the filter unchanged.
std::string SubscriptionFilter(std::string_view share_group, std::string_view filter) {
  if (share_group.empty()) return std::string(filter);
  std::string out = "$share/";
  out.append(share_group).append("/").append(filter);
  return out;
}

// A positive n caps the parts, and the last keeps the unsplit rest: "a/b/c" with n = 2 gives "a"
// and "b/c". Negative n means no cap. Empty levels are kept, so an empty topic yields one empty
// part.
std::vector<std::string> SplitTopic(std::string_view topic, char sep, int n) {
  std::vector<std::string> parts;
  if (n == 0) return parts;
  std::size_t start = 0;
  while (n < 0 || static_cast<int>(parts.size()) < n - 1) {
    std::size_t at = topic.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(topic.substr(start, at - start));
    start = at + 1;
  }
  parts.emplace_back(topic.substr(start));
  return parts;
}

std::string JoinTopic(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out += parts[i];
  }
  return out;
}

bool TopicMatches(std::string_view filter, std::string_view topic) {
  // Wildcards do not reach into the broker's own "$SYS/..." style topics.
  if (!topic.empty() && topic.front() == '$' && !filter.empty() &&
      (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  std::size_t f = 0, t = 0;
  while (true) {
    std::size_t f_end = filter.find('/', f);
    std::string_view level =
        filter.substr(f, f_end == std::string_view::npos ? std::string_view::npos : f_end - f);
    if (level == "#") return true;  // this level and everything below, also nothing at all
    std::size_t t_end = topic.find('/', t);
    std::string_view tlevel =
        topic.substr(t, t_end == std::string_view::npos ? std::string_view::npos : t_end - t);
    if (level != "+" && level != tlevel) return false;
    bool f_last = f_end == std::string_view::npos;
    bool t_last = t_end == std::string_view::npos;
    if (f_last || t_last) {
      // Testing t_last first matters: when only the filter has ended, f_end is npos and f_end + 1
      // would wrap to 0.
      if (f_last && t_last) return true;
      // "a/#" also matches "a": the filter continues with exactly "/#".
      return t_last && filter.substr(f_end + 1) == "#";
    }
    f = f_end + 1;
    t = t_end + 1;
  }
}

bool SelectsRabbit(std::string_view mq_type) {
  static constexpr std::string_view kRabbit = "RABBIT";
  if (mq_type.size() != kRabbit.size()) return false;
  for (std::size_t i = 0; i < kRabbit.size(); ++i) {
    char c = mq_type[i];
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kRabbit[i]) return false;
  }
  return true;
}

}  // namespace kesto::mq
