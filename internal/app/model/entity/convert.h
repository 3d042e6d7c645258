#pragma once
// The level conversion: a level reading in millimetres becomes a volume and a mass through a
// tank's capacity table, by exact row matches only (no interpolation beyond one centimetre, no
// extrapolation, no neighbouring rows).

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

// Converts the level `yw` (millimetres) through `guan`.
//  - Type exactly "cm" (case matters): the rows whose height equals ywFloor and ywCeil (the last
//    such row in table order for each; one row may serve as both) give
//      tj = floor.GuanTiJi + (cm − ywFloor) × (ceil.GuanTiJi − floor.GuanTiJi),
//    each operation rounded separately (difference, fraction, product, sum; never fused), and
//    mass = floor.Midu × tj. Either row missing: not converted.
//  - any other Type: the first row whose height equals yw gives tj = GuanTiJi and
//    mass = GuanTiJi × Midu; none: not converted.
// Heights compare with IEEE equality: NaN never matches, +0 matches −0.
// Linear in the number of rows; reads `guan` only.
LevelConversion ConvertLevel(const Guan& guan, double yw);

}  // namespace kesto::entity
