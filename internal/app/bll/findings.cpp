/*
 * Checks a capacity table for flaws and reports each kind found as one Finding with a message, a
 * full count and capped lists. FindFlaws sorts the row positions by height once and hands that
 * order to the duplicate and volume checks; the other checks read the rows as they stand. Each
 * check appends at most one finding to the shared output, so the order of the calls is the order
 * of the result.
 */
#include "internal/app/bll/findings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>


namespace kesto::bll {
namespace {

// Heights compare as the conversion compares them: IEEE equality (+0 equals −0).
bool SameHeight(double a, double b) { return a == b; }

// "100", "100.5": the shortest text that reads back as the same number.
std::string Num(double v) { return fmt::format("{}", v); }

void AddRow(Finding& f, std::size_t row) {
  ++f.count;
  if (f.rows.size() < kMaxListed) f.rows.push_back(row);
}

void AddHeight(Finding& f, double h) {
  if (f.heights.size() < kMaxListed) f.heights.push_back(h);
}

// Row positions in order of height (stable, NaN heights left out).
std::vector<std::size_t> ByHeight(const std::vector<entity::GuanData>& rows) {
  std::vector<std::size_t> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A NaN compares false with every number, which would break the strict weak ordering
    // std::stable_sort requires, so such rows are dropped before the sort.
    if (!std::isnan(rows[i].YeweiGaodu)) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rows[a].YeweiGaodu < rows[b].YeweiGaodu; });
  return order;
}

void Duplicates(const entity::Guan& t, const std::vector<std::size_t>& order, std::vector<Finding>& out) {
  const auto& rows = t.GuanDatas;
  Finding f;
  f.code = "duplicate_height";
  std::size_t heights = 0;
  // Equal heights are neighbours in `order`, so i up to j spans one height. Heights 100, 101, 101
  // give spans of one and two: one repeated height, but a count of two rows.
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && SameHeight(rows[order[j]].YeweiGaodu, rows[order[i]].YeweiGaodu)) ++j;
    if (j - i > 1) {
      ++heights;
      AddHeight(f, rows[order[i]].YeweiGaodu);
      for (std::size_t k = i; k < j; ++k) AddRow(f, order[k]);
    }
    i = j;
  }
  if (f.count == 0) return;
  const bool cm = t.Type == "cm";
  f.message = fmt::format("有{}个高度重复出现（共{}行），换算时只使用{}一行", heights, f.count,
                          cm ? "最后" : "第一");
  out.push_back(std::move(f));
}

void Order(const entity::Guan& t, std::vector<Finding>& out) {
  const auto& rows = t.GuanDatas;
  Finding f;
  f.code = "height_order";
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // The comparison is with the row just before, not with the highest so far: 100, 105, 102, 103
    // reports only 102. A NaN on either side compares false and reports nothing.
    if (rows[i].YeweiGaodu < rows[i - 1].YeweiGaodu) {
      AddRow(f, i);
      AddHeight(f, rows[i].YeweiGaodu);
    }
  }
  if (f.count == 0) return;
  f.message = fmt::format("有{}行的高度低于上一行，高度未按从低到高排列", f.count);
  out.push_back(std::move(f));
}

void VolumeDecrease(const entity::Guan& t, const std::vector<std::size_t>& order, std::vector<Finding>& out) {
  const auto& rows = t.GuanDatas;
  Finding f;
  f.code = "volume_decrease";
  // Compared with the nearest row of a lower height (rows of the same height are duplicates,
  // reported above).
  std::size_t group = 0;  // start of the current height's rows in `order`
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (!SameHeight(rows[order[i]].YeweiGaodu, rows[order[group]].YeweiGaodu)) {
      // Row i opens a new height, so the entry before it is the last row of the next lower one.
      // The stable sort keeps table order within a height: with volumes 11 and then 12 at 101, a 9
      // at 103 is measured against 12.
      const std::size_t below = order[i - 1];
      group = i;
      const double v = rows[order[i]].GuanTiJi;
      if (v < rows[below].GuanTiJi) {
        AddRow(f, order[i]);
        AddHeight(f, rows[order[i]].YeweiGaodu);
      }
    } else if (group > 0) {
      // A further row of the same height is measured against the lower height too, whose rows end
      // just before `group`. At the lowest height `group` is 0 and nothing lies below.
      const std::size_t below = order[group - 1];
      if (rows[order[i]].GuanTiJi < rows[below].GuanTiJi) {
        AddRow(f, order[i]);
        AddHeight(f, rows[order[i]].YeweiGaodu);
      }
    }
  }
  if (f.count == 0) return;
  f.message = fmt::format("有{}行的容积小于更低高度的容积（液位升高而容积下降）", f.count);
  out.push_back(std::move(f));
}

void CentimetreGaps(const entity::Guan& t, std::vector<Finding>& out) {
  if (t.Type != "cm") return;
  // The whole centimetres listed, sorted; the gaps between neighbours are the missing ones.
  std::vector<double> whole;
  double lo = INFINITY, hi = -INFINITY;
  for (const auto& r : t.GuanDatas) {
    const double h = r.YeweiGaodu;
    if (!std::isfinite(h)) continue;
    lo = std::min(lo, h);
    hi = std::max(hi, h);
    if (h == std::floor(h)) whole.push_back(h + 0.0);  // +0.0 folds −0 into +0
  }
  // With no finite height lo stays +infinity and hi −infinity, so this ends the check for an empty
  // table as well as for a single height.
  if (!(lo < hi)) return;
  std::sort(whole.begin(), whole.end());
  whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
  const double first = std::ceil(lo), last = std::floor(hi);
  // Heights 100.2 and 100.7 round inwards to 101 and 100: no whole centimetre lies between them.
  if (first > last) return;
  Finding f;
  f.code = "cm_gap";
  double missing = 0;
  auto gap = [&](double from, double to) {  // both whole, from ≤ to
    ++f.count;
    missing += to - from + 1;
    if (f.ranges.size() < kMaxListed) f.ranges.push_back({from, to});
  };
  double next = first;  // the lowest whole centimetre not yet accounted for
  for (double h : whole) {
    if (h > next) gap(next, h - 1);
    next = h + 1;
  }
  // Needed when the highest height is fractional: 100 and 102.7 leave `next` at 101 and `last` at
  // 102, a gap after the final whole height.
  if (next <= last) gap(next, last);
  if (f.count == 0) return;
  f.message = fmt::format("厘米表在{}到{}厘米之间缺少{}个整厘米高度（{}段），这些液位无法换算", Num(first), Num(last),
                          Num(missing), f.count);
  out.push_back(std::move(f));
}

void Density(const entity::Guan& t, std::vector<Finding>& out) {
  Finding f;
  f.code = "density_range";
  std::vector<double> seen;
  for (std::size_t i = 0; i < t.GuanDatas.size(); ++i) {
    const double d = t.GuanDatas[i].Midu;
    // Both limits are allowed. A NaN density fails both comparisons and is therefore reported.
    if (d >= kMinDensity && d <= kMaxDensity) continue;
    AddRow(f, i);
    if (std::find(seen.begin(), seen.end(), d) == seen.end() && seen.size() < kMaxListed) seen.push_back(d);
  }
  if (f.count == 0) return;
  std::string values;
  for (std::size_t i = 0; i < seen.size() && i < 5; ++i) values += (i ? "、" : "") + Num(seen[i]);
  f.message = fmt::format("密度{}超出{}–{}的范围（{}行）", values, Num(kMinDensity), Num(kMaxDensity), f.count);
  out.push_back(std::move(f));
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Finding& f) {
  j = nlohmann::ordered_json::object();
  j["code"] = f.code;
  j["message"] = f.message;
  j["count"] = f.count;
  j["rows"] = f.rows;
  // NaN and infinite heights have no JSON form; they are left out of the list.
  auto heights = nlohmann::ordered_json::array();
  for (double h : f.heights) {
    if (std::isfinite(h)) heights.push_back(h);
  }
  j["heights"] = std::move(heights);
  if (f.code == "cm_gap") {
    auto ranges = nlohmann::ordered_json::array();
    for (const auto& r : f.ranges) ranges.push_back({r.from, r.to});
    j["ranges"] = std::move(ranges);
  }
}

std::vector<Finding> FindFlaws(const entity::Guan& table) {
  std::vector<Finding> out;
  // There is no early return: a single row can still have a density out of range, and the checks
  // that compare rows then find nothing.
  if (table.GuanDatas.size() < 2) {
    Finding f;
    f.code = "too_few_rows";
    f.count = table.GuanDatas.size();
    f.message = fmt::format("罐容表只有{}行数据，至少需要两行", table.GuanDatas.size());
    for (std::size_t i = 0; i < table.GuanDatas.size(); ++i) f.rows.push_back(i);
    out.push_back(std::move(f));
  }
  const std::vector<std::size_t> order = ByHeight(table.GuanDatas);
  Duplicates(table, order, out);
  Order(table, out);
  VolumeDecrease(table, order, out);
  CentimetreGaps(table, out);
  Density(table, out);
  return out;
}

}  // namespace kesto::bll
