#include "internal/app/model/standard/standard.h"

#include <array>
#include <cmath>

namespace kesto::standard {

namespace {
// ρ15 is found once its step falls below this, kg/m³: far below the tables' resolution, and
// reached in a handful of steps (each step shrinks the error about a thousandfold).
constexpr double kRho15Tolerance = 1e-9;
constexpr int kRho15MaxSteps = 50;
}  // namespace

std::optional<Product> ParseProduct(std::string_view text) {
  if (text.empty() || text == "refined") return Product::kRefined;
  if (text == "crude") return Product::kCrude;
  return std::nullopt;
}

double Alpha15(double rho15, Product product) {
  const double r2 = rho15 * rho15;
  if (product == Product::kCrude) return kCrudeK0 / r2 + kCrudeK1 / rho15;
  if (rho15 < kTransitionFrom) return kGasolineK0 / r2 + kGasolineK1 / rho15;
  if (rho15 < kJetFrom) return kTransitionA + kTransitionB / r2;
  if (rho15 < kFuelOilFrom) return kJetK0 / r2 + kJetK1 / rho15;
  return kFuelOilK0 / r2 + kFuelOilK1 / rho15;
}

double Ctl15(double alpha15, double t) {
  const double d = t - kBaseTemperature;
  return std::exp(-alpha15 * d * (1 + 0.8 * alpha15 * d));
}

double Rho15(double rho20, Product product) {
  // ρ20 = ρ15 · CTL15(20), and α15 depends on ρ15: start from ρ20 and repeat. Near a group
  // limit the group may change between steps; the step count bounds the loop either way.
  double rho15 = rho20;
  for (int i = 0; i < kRho15MaxSteps; ++i) {
    const double next = rho20 / Ctl15(Alpha15(rho15, product), kStandardTemperature);
    const bool done = std::fabs(next - rho15) < kRho15Tolerance;
    rho15 = next;
    if (done) break;
  }
  return rho15;
}

double Vcf20Exact(double rho20, double t, Product product) {
  const double alpha = Alpha15(Rho15(rho20, product), product);
  return Ctl15(alpha, t) / Ctl15(alpha, kStandardTemperature);
}

double Round4(double v) { return std::round(v * 1e4) / 1e4; }

std::string_view ReasonName(Reason reason) {
  static constexpr std::array<std::string_view, kReasons> kNames = {
      "computed", "no_temperature", "temperature_not_number", "temperature_out_of_range", "density_out_of_range",
      "not_finite"};
  return kNames[static_cast<int>(reason)];
}

Prepared Prepare(double density, Product product) {
  Prepared p;
  p.density = density;
  p.product = product;
  const double rho20 = density * 1000;
  // A density far outside the tables is refused before the iteration (ρ15 and ρ20 differ by
  // well under 1 % inside them).
  if (!std::isfinite(rho20) || rho20 < kMinRho15 * 0.9 || rho20 > kMaxRho15 * 1.1) return p;
  const double rho15 = Rho15(rho20, product);
  if (!(rho15 >= kMinRho15 && rho15 <= kMaxRho15)) return p;
  p.in_range = true;
  p.alpha15 = Alpha15(rho15, product);
  p.ctl20 = Ctl15(p.alpha15, kStandardTemperature);
  return p;
}

Values Compute(double tj, double density, double t, Product product) {
  return Compute(Prepare(density, product), tj, t);
}

Values Compute(const Prepared& density, double tj, double t) {
  Values v;
  if (!std::isfinite(t)) {
    v.reason = Reason::kTemperatureNotNumber;
    return v;
  }
  if (t < kMinTemperature || t > kMaxTemperature) {
    v.reason = Reason::kTemperatureOutOfRange;
    return v;
  }
  if (!density.in_range) {
    v.reason = Reason::kDensityOutOfRange;
    return v;
  }
  v.vcf20 = Round4(Ctl15(density.alpha15, t) / density.ctl20);
  v.tj20 = tj * v.vcf20;
  v.mass20 = v.tj20 * (density.density - kAirBuoyancy);
  // The reading itself stays publishable: a volume near the largest double can overflow here.
  if (!std::isfinite(v.tj20) || !std::isfinite(v.mass20)) v = Values{Reason::kNotFinite};
  return v;
}

}  // namespace kesto::standard
