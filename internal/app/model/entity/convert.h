#pragma once
// The level conversion: a level reading in millimetres becomes a volume and a mass through a
// tank's capacity table, by exact row matches only (no interpolation beyond one centimetre, no
// extrapolation, no neighbouring rows).

#include <cstdint>
#include <memory>
#include <vector>

#include "internal/app/model/entity/guan.h"

namespace kesto::entity {

struct LevelConversion {
  bool converted = false;  // a row fits; tj and mass are set only then
  double tj = 0;           // volume, in the table's volume unit
  double mass = 0;         // Midu × volume
  // Centimetre tables only, set whether or not a row fits (the caller logs them).
  bool centimetre = false;
  double cm = 0;       // yw / 10
  double ywFloor = 0;  // cm rounded toward minus infinity
  double ywCeil = 0;   // cm rounded toward plus infinity
};

// The row of each height of one table, for lookups in constant time whatever the table's
// length. Heights compare as IEEE equality: +0 and −0 are one height, NaN heights are never
// entered and a NaN is never found. Immutable once built; shared by copies of the table.
class HeightIndex {
 public:
  // Indexes `rows`; for a height listed more than once the last row wins when `last_wins`
  // (centimetre tables), else the first (millimetre tables).
  HeightIndex(const std::vector<GuanData>& rows, bool last_wins);

  // The position in the indexed rows of height `h`, or -1.
  std::int64_t Find(double h) const;

  // True when this index was built for exactly these rows (same buffer and length), so a
  // copied or changed table is never looked up through a stale index.
  bool Covers(const std::vector<GuanData>& rows) const { return rows.data() == rows_ && rows.size() == count_; }
  bool LastWins() const { return last_wins_; }

 private:
  static std::uint64_t KeyOf(double h);
  const GuanData* rows_;
  std::size_t count_;
  bool last_wins_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slots_;  // row position + 1; 0 marks an empty slot
};

// Builds `guan`'s height index for its Type (the capacity-table cache does this when a table
// is stored). Call again after changing the rows.
void IndexTable(Guan& guan);

// Converts the level `yw` (millimetres) through `guan`.
//  - Type exactly "cm" (case matters): the rows whose height equals ywFloor and ywCeil (the last
//    such row in table order for each; one row may serve as both) give
//      tj = floor.GuanTiJi + (cm − ywFloor) × (ceil.GuanTiJi − floor.GuanTiJi),
//    each operation rounded separately (difference, fraction, product, sum; never fused), and
//    mass = floor.Midu × tj. Either row missing: not converted.
//  - any other Type: the first row whose height equals yw gives tj = GuanTiJi and
//    mass = GuanTiJi × Midu; none: not converted.
// Heights compare with IEEE equality: NaN never matches, +0 matches −0.
// Constant time when the table carries its index (IndexTable), linear in the rows otherwise;
// the result is the same either way. Reads `guan` only.
LevelConversion ConvertLevel(const Guan& guan, double yw);

}  // namespace kesto::entity
