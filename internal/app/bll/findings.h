#pragma once
// Flaws of a capacity table that make some levels convert wrongly or not at all. They are
// information only: a table with findings is stored and converted as usual. The same function
// serves a stored table and a file checked before its upload.
//
// Codes (each finding carries one, with a Chinese message and the rows/heights concerned):
//   "too_few_rows"      fewer than two rows
//   "duplicate_height"  a height listed more than once (cm tables convert with the last such
//                       row, mm tables with the first)
//   "height_order"      a height lower than the one in the row before it
//   "volume_decrease"   a volume lower than the volume at the next lower height
//   "cm_gap"            cm tables: whole centimetres missing between the lowest and the
//                       highest height (levels there do not convert), as ranges
//   "density_range"     a density outside 0.5–1.1
// Rows are positions in the table's rows counted from 0 (the file's record number is the
// position + 2: the header is record 1). Each list holds at most kMaxListed entries; `count`
// is the full number.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/app/model/entity/guan.h"

namespace kesto::bll {

inline constexpr std::size_t kMaxListed = 200;
inline constexpr double kMinDensity = 0.5;
inline constexpr double kMaxDensity = 1.1;

struct HeightRange {
  double from = 0;  // both ends included
  double to = 0;
};

struct Finding {
  std::string code;
  std::string message;
  std::size_t count = 0;             // rows, heights or ranges concerned in full
  std::vector<std::size_t> rows;     // row positions concerned (at most kMaxListed)
  std::vector<double> heights;       // heights concerned (at most kMaxListed)
  std::vector<HeightRange> ranges;   // cm_gap only (at most kMaxListed)
};

// {"code","message","count","rows","heights"[,"ranges":[[from,to],…]]}
void to_json(nlohmann::ordered_json& j, const Finding& f);

// The findings of `table`, in the order of the codes above; empty for a clean table.
// Linear in the rows apart from one sort; a 5,000-row table takes well under a millisecond.
std::vector<Finding> FindFlaws(const entity::Guan& table);

}  // namespace kesto::bll
