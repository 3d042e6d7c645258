// Fuzzes the strict reading reader: any input either fails cleanly or gives a reading that the
// writer turns into a payload reading back to the same reading.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/app/model/entity/point.h"

using kesto::entity::Point;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  Point p;
  if (kesto::entity::ReadPoint(payload, p)) return 0;
  std::string out;
  if (kesto::Error err = kesto::entity::WritePoint(p, out)) __builtin_trap();  // readings hold only finite numbers
  Point back;
  if (kesto::entity::ReadPoint(out, back)) __builtin_trap();
  if (back.ID != p.ID || back.UnixTime != p.UnixTime || back.Fields != p.Fields) __builtin_trap();
  return 0;
}
