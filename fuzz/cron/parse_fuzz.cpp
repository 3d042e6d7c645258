// Feeds arbitrary schedule expressions to the schedule parser and asks every accepted schedule for a few
// activations: neither may crash, hang or return a time that is not later.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/init/cron/schedule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kesto::cron;
  std::string_view expr(reinterpret_cast<const char*>(data), size);
  std::chrono::nanoseconds d{};
  (void)ParseDuration(expr, &d);

  std::shared_ptr<const Schedule> s;
  if (Parse(expr, &s)) return 0;
  TimePoint t = std::chrono::system_clock::from_time_t(1705309200);  // 2024-01-15 09:00:00 UTC
  for (int i = 0; i < 3; ++i) {
    auto next = s->Next(t);
    if (!next) break;
    if (*next <= t) __builtin_trap();
    t = *next;
  }
  return 0;
}
