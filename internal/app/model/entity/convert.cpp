// Built with -ffp-contract=off: the interpolation must round each operation on its own, as the
// published volumes are compared bit for bit with those of the platform's other services.
#include "internal/app/model/entity/convert.h"

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kesto::entity {

std::uint64_t HeightIndex::KeyOf(double h) {
  // −0 == +0 must find the same slot; NaN never reaches here.
  if (h == 0) h = 0.0;
  std::uint64_t k = std::bit_cast<std::uint64_t>(h);
  // Mix the bits: heights are often small whole numbers whose low mantissa bits are all zero.
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return k;
}

HeightIndex::HeightIndex(const std::vector<GuanData>& rows, bool last_wins)
    : rows_(rows.data()), count_(rows.size()), last_wins_(last_wins) {
  if (rows.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("capacity table too long");
  std::size_t cap = 8;
  while (cap < rows.size() * 2) cap <<= 1;
  mask_ = cap - 1;
  keys_.assign(cap, 0);
  slots_.assign(cap, 0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    double h = rows[i].YeweiGaodu;
    if (std::isnan(h)) continue;
    std::uint64_t key = KeyOf(h);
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
    }
  }
}

std::int64_t HeightIndex::Find(double h) const {
  if (std::isnan(h)) return -1;
  std::uint64_t key = KeyOf(h);
  for (std::uint64_t s = key & mask_;; s = (s + 1) & mask_) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return -1;
    if (keys_[s] == key && rows_[slot - 1].YeweiGaodu == h) return slot - 1;
  }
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
  r.converted = true;
  return r;
}

}  // namespace kesto::entity
