#pragma once
// The level conversion: a level reading in millimetres becomes a volume and a mass through a
// tank's capacity table, by exact row matches only (no interpolation beyond one centimetre, no
// extrapolation, no neighbouring rows).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "internal/app/model/entity/guan.h"

namespace kesto::entity {

struct LevelConversion {
  bool converted = false;  // a row fits; tj and mass are set only then
  double tj = 0;           // volume, in the table's volume unit
  double mass = 0;         // Midu × volume
  double density = 0;      // the Midu the mass was taken with
  // Centimetre tables only, set whether or not a row fits (the caller logs them).
  bool centimetre = false;
  double cm = 0;       // yw / 10
  double ywFloor = 0;  // cm rounded toward minus infinity
  double ywCeil = 0;   // cm rounded toward plus infinity
};

// The row of each height of one table, for lookups whatever the table's length. Heights compare
// as IEEE equality: +0 and −0 are one height, NaN heights are never entered and a NaN is never
// found. Immutable once built; shared by copies of the table.
//
// Heights come from uploads, so they may be chosen to collide. The index is an open-addressing
// hash keyed by a per-process random seed (lookups in constant time); when the heights still
// make a run of occupied slots longer than MaxRun (far longer than random heights make), the
// index is built as a sorted array searched by bisection instead. Building costs O(n log n) at worst and every lookup O(log n) at worst,
// whatever the heights.
class HeightIndex {
 public:
  // Longest run of occupied slots a hash of `slots` slots (a power of two, at most half full)
  // accepts before the index turns to the sorted form: 16 + 4·log2(slots). Random heights
  // exceed it with a probability below 1e-2 even at 250,000 rows, so the fast form is kept for
  // every ordinary table, and lookups stay O(log n) in either form.
  static std::size_t MaxRun(std::size_t slots);

  // Indexes `rows`; for a height listed more than once the last row wins when `last_wins`
  // (centimetre tables), else the first (millimetre tables). `seed` keys the hash: the
  // process's random seed unless a test fixes one.
  HeightIndex(const std::vector<GuanData>& rows, bool last_wins);
  HeightIndex(const std::vector<GuanData>& rows, bool last_wins, std::uint64_t seed);

  // The position in the indexed rows of height `h`, or -1.
  std::int64_t Find(double h) const {
    return sorted_ ? FindSorted(h) : FindHashed(h);
  }

  // True when this index was built for exactly these rows (same buffer and length), so a
  // copied or changed table is never looked up through a stale index.
  bool Covers(const std::vector<GuanData>& rows) const { return rows.data() == rows_ && rows.size() == count_; }
  bool LastWins() const { return last_wins_; }
  // True when the heights collided too much for the hash and the sorted form is in use.
  bool Sorted() const { return sorted_; }

  // The process's hash seed (random, drawn once).
  static std::uint64_t ProcessSeed();
  // The slot key of height `h` under `seed` (exposed for tests that build colliding heights).
  static std::uint64_t KeyOf(double h, std::uint64_t seed);

 private:
  bool BuildHashed(const std::vector<GuanData>& rows);
  void BuildSorted(const std::vector<GuanData>& rows);
  std::int64_t FindHashed(double h) const;
  std::int64_t FindSorted(double h) const;

  const GuanData* rows_;
  std::size_t count_;
  bool last_wins_;
  bool sorted_ = false;
  std::uint64_t seed_;
  std::uint64_t mask_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint32_t> slots_;  // hash: row position + 1, 0 marks an empty slot
  std::vector<double> heights_;        // sorted form: distinct heights, ascending
  std::vector<std::uint32_t> rows_of_; // sorted form: the row of heights_[i]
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
// Constant time (logarithmic at worst) when the table carries its index (IndexTable), linear in
// the rows otherwise;
// the result is the same either way. Reads `guan` only.
LevelConversion ConvertLevel(const Guan& guan, double yw);

}  // namespace kesto::entity
