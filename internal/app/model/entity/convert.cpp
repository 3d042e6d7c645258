// Built with -ffp-contract=off: the interpolation must round each operation on its own, as the
// published volumes are compared bit for bit with those of the platform's other services.
#include "internal/app/model/entity/convert.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace kesto::entity {

std::uint64_t HeightIndex::ProcessSeed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

std::uint64_t HeightIndex::KeyOf(double h, std::uint64_t seed) {
  // −0 == +0 must find the same slot; NaN never reaches here.
  if (h == 0) h = 0.0;
  // The seed goes in before the mixing, so which heights share a slot differs from process to
  // process and cannot be worked out from the code. The full 64-bit finaliser spreads every
  // input bit over the low bits the slots use (heights are often whole numbers whose low
  // mantissa bits are all zero).
  std::uint64_t k = std::bit_cast<std::uint64_t>(h) ^ seed;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

HeightIndex::HeightIndex(const std::vector<GuanData>& rows, bool last_wins)
    : HeightIndex(rows, last_wins, ProcessSeed()) {}

HeightIndex::HeightIndex(const std::vector<GuanData>& rows, bool last_wins, std::uint64_t seed)
    : rows_(rows.data()), count_(rows.size()), last_wins_(last_wins), seed_(seed) {
  if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("capacity table too long");
  if (!BuildHashed(rows)) {
    keys_ = {};
    slots_ = {};
    BuildSorted(rows);
  }
}

std::size_t HeightIndex::MaxRun(std::size_t slots) {
  return 16 + 4 * static_cast<std::size_t>(std::bit_width(slots) - 1);
}

bool HeightIndex::BuildHashed(const std::vector<GuanData>& rows) {
  std::size_t cap = 8;
  while (cap < rows.size() * 2) cap <<= 1;
  mask_ = cap - 1;
  keys_.assign(cap, 0);
  slots_.assign(cap, 0);
  const std::size_t max_run = MaxRun(cap);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double h = rows[i].YeweiGaodu;
    if (std::isnan(h)) continue;
    std::uint64_t key = KeyOf(h, seed_);
    std::size_t probes = 0;
    for (std::uint64_t s = key & mask_;; s = (s + 1) & mask_) {
      if (slots_[s] == 0) {
        keys_[s] = key;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (keys_[s] == key && rows[slots_[s] - 1].YeweiGaodu == h) {
        if (last_wins_) slots_[s] = static_cast<std::uint32_t>(i + 1);
        break;
      }
      // A long probe means colliding heights: stop before the build turns quadratic.
      if (++probes > max_run) return false;
    }
  }
  // A lookup of a missing height walks its whole run of occupied slots: bound the longest one.
  // The table is at most half full, so some slot is empty; count runs from just after it.
  std::size_t first_empty = 0;
  while (slots_[first_empty] != 0) ++first_empty;
  std::size_t run = 0;
  for (std::size_t n = 1; n <= cap; ++n) {
    if (slots_[(first_empty + n) & mask_] == 0) {
      run = 0;
    } else if (++run > max_run) {
      return false;
    }
  }
  return true;
}

void HeightIndex::BuildSorted(const std::vector<GuanData>& rows) {
  sorted_ = true;
  std::vector<std::uint32_t> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!std::isnan(rows[i].YeweiGaodu)) order.push_back(static_cast<std::uint32_t>(i));
  }
  // By height, then by position: the first or last row of equal heights is then at hand.
  // (+0 and −0 compare equal here as everywhere.)
  std::sort(order.begin(), order.end(), [&rows](std::uint32_t a, std::uint32_t b) {
    if (rows[a].YeweiGaodu != rows[b].YeweiGaodu) return rows[a].YeweiGaodu < rows[b].YeweiGaodu;
    return a < b;
  });
  heights_.reserve(order.size());
  rows_of_.reserve(order.size());
  for (std::uint32_t r : order) {
    double h = rows[r].YeweiGaodu;
    if (!heights_.empty() && heights_.back() == h) {
      if (last_wins_) rows_of_.back() = r;
      continue;
    }
    heights_.push_back(h);
    rows_of_.push_back(r);
  }
}

std::int64_t HeightIndex::FindHashed(double h) const {
  if (std::isnan(h)) return -1;
  std::uint64_t key = KeyOf(h, seed_);
  for (std::uint64_t s = key & mask_;; s = (s + 1) & mask_) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return -1;
    if (keys_[s] == key && rows_[slot - 1].YeweiGaodu == h) return slot - 1;
  }
}

std::int64_t HeightIndex::FindSorted(double h) const {
  if (std::isnan(h)) return -1;
  auto it = std::lower_bound(heights_.begin(), heights_.end(), h);
  if (it == heights_.end() || *it != h) return -1;
  return rows_of_[static_cast<std::size_t>(it - heights_.begin())];
}

void IndexTable(Guan& guan) { guan.Index = std::make_shared<const HeightIndex>(guan.GuanDatas, guan.Type == "cm"); }

namespace {

// The index when it was built for this table as it is now and for its kind of table.
const HeightIndex* UsableIndex(const Guan& guan, bool centimetre) {
  const HeightIndex* idx = guan.Index.get();
  return idx && idx->Covers(guan.GuanDatas) && idx->LastWins() == centimetre ? idx : nullptr;
}

}  // namespace

LevelConversion ConvertLevel(const Guan& guan, double yw) {
  LevelConversion r;
  if (guan.Type == "cm") {
    r.centimetre = true;
    r.cm = yw / 10;
    r.ywFloor = std::floor(r.cm);
    r.ywCeil = std::ceil(r.cm);
    const GuanData* floor_row = nullptr;
    const GuanData* ceil_row = nullptr;
    if (const HeightIndex* idx = UsableIndex(guan, true)) {
      std::int64_t f = idx->Find(r.ywFloor);
      std::int64_t c = idx->Find(r.ywCeil);
      if (f >= 0) floor_row = &guan.GuanDatas[f];
      if (c >= 0) ceil_row = &guan.GuanDatas[c];
    } else {
      // Every row is visited: the last equal row wins for each bound.
      for (const GuanData& row : guan.GuanDatas) {
        if (row.YeweiGaodu == r.ywCeil) ceil_row = &row;
        if (row.YeweiGaodu == r.ywFloor) floor_row = &row;
      }
    }
    if (floor_row == nullptr || ceil_row == nullptr) return r;
    double diff = ceil_row->GuanTiJi - floor_row->GuanTiJi;
    double frac = r.cm - r.ywFloor;
    double product = frac * diff;
    r.tj = floor_row->GuanTiJi + product;
    r.mass = floor_row->Midu * r.tj;
    r.density = floor_row->Midu;
    r.converted = true;
    return r;
  }
  const GuanData* row = nullptr;
  if (const HeightIndex* idx = UsableIndex(guan, false)) {
    std::int64_t i = idx->Find(yw);
    if (i >= 0) row = &guan.GuanDatas[i];
  } else {
    for (const GuanData& candidate : guan.GuanDatas) {
      if (candidate.YeweiGaodu == yw) {
        row = &candidate;
        break;
      }
    }
  }
  if (row == nullptr) return r;
  r.tj = row->GuanTiJi;
  r.mass = row->GuanTiJi * row->Midu;
  r.density = row->Midu;
  r.converted = true;
  return r;
}

}  // namespace kesto::entity
