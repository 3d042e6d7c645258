#pragma once
// Standard volume at 20 °C and commercial mass, as the petroleum measurement tables for 20 °C
// define them (tables 59A/60A for crude oils, 59B/60B for refined products).
//
// From a product's standard density ρ20 and its temperature t:
//   ρ15      ρ20 / CTL15(20), iterated to convergence (the tables' constants are given at 15 °C);
//   α15      K0/ρ15² + K1/ρ15 with the 1980 constants of the product's group (ρ in kg/m³),
//            for the transition group α15 = A + B/ρ15²;
//   CTL15(t) exp(−α15·(t−15)·(1 + 0.8·α15·(t−15)));
//   VCF20(t) CTL15(t) / CTL15(20), rounded to 4 decimals as the printed tables give it;
//   standard volume   = observed volume × VCF20;
//   commercial mass   = standard volume × (ρ20 − 0.0011), ρ20 in kg/L (mass in air: the
//                       tables' air buoyancy of 1.1 kg/m³).
// Values are computed only inside the tables' range: ρ15 653–1075 kg/m³, t −18 to 150 °C.
//
// Pure functions, no state: safe from any thread.

#include <optional>
#include <string_view>

namespace kesto::standard {

// The tables' group of products.
enum class Product {
  kRefined,  // 59B/60B: the group (gasoline, transition, jet/kerosene, fuel oil) follows ρ15
  kCrude,    // 59A/60A
};

// The setting's text: "refined" (also the empty text) or "crude"; nothing for any other.
std::optional<Product> ParseProduct(std::string_view text);

// The 1980 constants, ρ in kg/m³.
inline constexpr double kCrudeK0 = 613.9723;
inline constexpr double kCrudeK1 = 0;
inline constexpr double kGasolineK0 = 346.4228;
inline constexpr double kGasolineK1 = 0.4388;
inline constexpr double kTransitionA = -0.00336312;
inline constexpr double kTransitionB = 2680.3206;
inline constexpr double kJetK0 = 594.5418;
inline constexpr double kJetK1 = 0;
inline constexpr double kFuelOilK0 = 186.9696;
inline constexpr double kFuelOilK1 = 0.4862;
// Group limits of the refined products on ρ15, kg/m³: gasolines below kTransitionFrom, the
// transition group up to kJetFrom, jet fuels and kerosenes up to kFuelOilFrom, then diesel
// and fuel oils.
inline constexpr double kTransitionFrom = 770.5;
inline constexpr double kJetFrom = 787.5;
inline constexpr double kFuelOilFrom = 838.5;

// The tables' range.
inline constexpr double kMinRho15 = 653;   // kg/m³
inline constexpr double kMaxRho15 = 1075;  // kg/m³
inline constexpr double kMinTemperature = -18;  // °C
inline constexpr double kMaxTemperature = 150;  // °C

// Air buoyancy of the commercial mass, kg/L.
inline constexpr double kAirBuoyancy = 0.0011;
// Reference temperatures, °C.
inline constexpr double kBaseTemperature = 15;
inline constexpr double kStandardTemperature = 20;

// α15 of a product of density ρ15 (kg/m³), per °C.
double Alpha15(double rho15, Product product);
// CTL15(t) for α15.
double Ctl15(double alpha15, double t);
// ρ15 (kg/m³) of a product of standard density ρ20 (kg/m³): ρ20 / CTL15(20) iterated until it
// changes by less than 1e-9 kg/m³ (at most 50 steps). ρ20 must be finite and positive.
double Rho15(double rho20, Product product);
// VCF20(t) before rounding, for ρ20 in kg/m³.
double Vcf20Exact(double rho20, double t, Product product);
// `v` rounded to 4 decimals, halves away from zero.
double Round4(double v);
// The decimals of Round4: those of VCF20.
inline constexpr int kVcf20Decimals = 4;

// Why no standard values were computed.
enum class Reason {
  kComputed,               // the values are set
  kNoTemperature,          // the reading has no temperature field (set by the caller)
  kTemperatureNotNumber,   // the field is no number, or not a finite one
  kTemperatureOutOfRange,  // outside kMinTemperature–kMaxTemperature
  kDensityOutOfRange,      // ρ15 outside kMinRho15–kMaxRho15 (or ρ20 no finite positive number)
  kNotFinite,              // the standard volume or mass is no finite number (a huge volume)
};
inline constexpr int kReasons = 6;
// "computed", "no_temperature", "temperature_not_number", "temperature_out_of_range",
// "density_out_of_range", "not_finite".
std::string_view ReasonName(Reason reason);

struct Values {
  Reason reason = Reason::kComputed;
  double vcf20 = 0;   // rounded to 4 decimals
  double tj20 = 0;    // standard volume, in the observed volume's unit
  double mass20 = 0;  // commercial mass: tj20 × (ρ20 − kAirBuoyancy), ρ20 in kg/L
};

// What one density gives every reading: ρ15 and α15 (the iteration), worked out once.
struct Prepared {
  double density = 0;  // ρ20, kg/L, as given
  Product product = Product::kRefined;
  bool in_range = false;  // ρ15 inside the tables' range; alpha15 is set only then
  double alpha15 = 0;
  double ctl20 = 1;  // CTL15(20)
};
Prepared Prepare(double density, Product product);

// The standard values of an observed volume `tj` at temperature `t` (°C) of a product whose
// standard density is `density` kg/L (the capacity table's density). The values are set only
// when the reason is kComputed.
Values Compute(double tj, double density, double t, Product product);
// The same with the density prepared.
Values Compute(const Prepared& density, double tj, double t);

}  // namespace kesto::standard
