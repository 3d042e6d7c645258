#pragma once
// When each project's capacity tables were last loaded into the live conversion's cache.
// The refresh job calls Record after it has stored a project's tables in
// entity::guanRongBiaoDataCache; the tank capacity pages read Last. Process-wide, safe from
// any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kesto::bll::refresh_status {

// Notes that the tables of `project` were refreshed at `unix_ms` (milliseconds since the Unix
// epoch). A time earlier than the one recorded is ignored.
void Record(std::string_view project, std::int64_t unix_ms);
// The same at the system clock's present time.
void Record(std::string_view project);

// The time of the last refresh of `project`, or nullopt when none was recorded.
std::optional<std::int64_t> Last(std::string_view project);

}  // namespace kesto::bll::refresh_status
