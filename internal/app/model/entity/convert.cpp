// Built with -ffp-contract=off: the interpolation must round each operation on its own, as the
// published volumes are compared bit for bit with those of the platform's other services.
#include "internal/app/model/entity/convert.h"

#include <cmath>

namespace kesto::entity {

LevelConversion ConvertLevel(const Guan& guan, double yw) {
  LevelConversion r;
  if (guan.Type == "cm") {
    r.centimetre = true;
    r.cm = yw / 10;
    r.ywFloor = std::floor(r.cm);
    r.ywCeil = std::ceil(r.cm);
    const GuanData* floor_row = nullptr;
    const GuanData* ceil_row = nullptr;
    // Every row is visited: the last equal row wins for each bound.
    for (const GuanData& row : guan.GuanDatas) {
      if (row.YeweiGaodu == r.ywCeil) ceil_row = &row;
      if (row.YeweiGaodu == r.ywFloor) floor_row = &row;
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
  for (const GuanData& row : guan.GuanDatas) {
    if (row.YeweiGaodu == yw) {
      r.tj = row.GuanTiJi;
      r.mass = row.GuanTiJi * row.Midu;
      r.converted = true;
      return r;
    }
  }
  return r;
}

}  // namespace kesto::entity
