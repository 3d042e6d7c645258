#include "internal/app/model/standard/standard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kesto::standard {
namespace {

struct VcfRow {
  double rho20;  // kg/m³
  double t;      // °C
  Product product;
  double vcf20;      // before rounding, to the decimals given
  double tolerance;  // half a unit of the last decimal given
  const char* source;
};

// VCF20 against the tables. The printed rows decide; the computed rows (from the tables'
// formula with the 1980 constants, not read from a printed page) pin the choice of group and
// the range ends, where a wrong limit or constant shows.
TEST(Vcf20, MatchesTheTables) {
  const VcfRow rows[] = {
      // Printed: petroleum measurement tables, table 60B (20 °C), ρ20 925.0, 40.00 °C.
      {925.0, 40.00, Product::kRefined, 0.98504, 5e-6, "60B printed"},
      // Printed: table 60B, ρ20 925.0, 42.50 °C.
      {925.0, 42.50, Product::kRefined, 0.98316, 5e-6, "60B printed"},
      // Printed: table 60B, ρ20 925.6, 41.25 °C.
      {925.6, 41.25, Product::kRefined, 0.98411, 5e-6, "60B printed"},
      // Printed: table 60A (crude), ρ20 925.0, 40.00 °C.
      {925.0, 40.00, Product::kCrude, 0.98561, 5e-6, "60A printed"},
      // Computed, not printed: gasoline group (ρ15 724.59), 30 °C.
      {720.0, 30.00, Product::kRefined, 0.987173, 5e-7, "computed, gasoline"},
      // Computed, not printed: transition group (ρ15 783.92), 35 °C.
      {780.0, 35.00, Product::kRefined, 0.984840, 5e-7, "computed, transition"},
      // Computed, not printed: jet/kerosene group (ρ15 803.70), 10 °C.
      {800.0, 10.00, Product::kRefined, 1.009247, 5e-7, "computed, jet"},
      // Computed, not printed: diesel/fuel oil group (ρ15 843.54), 35 °C.
      {840.0, 35.00, Product::kRefined, 0.987283, 5e-7, "computed, diesel"},
      // Computed, not printed: temperature range ends.
      {850.0, -18.00, Product::kRefined, 1.031297, 5e-7, "computed, -18 °C"},
      {850.0, 150.00, Product::kRefined, 0.889268, 5e-7, "computed, 150 °C"},
      {720.0, -18.00, Product::kRefined, 1.047831, 5e-7, "computed, gasoline -18 °C"},
      {990.0, 150.00, Product::kRefined, 0.909400, 5e-7, "computed, fuel oil 150 °C"},
      {850.0, -18.00, Product::kCrude, 1.031914, 5e-7, "computed, crude -18 °C"},
      {850.0, 150.00, Product::kCrude, 0.887026, 5e-7, "computed, crude 150 °C"},
      // At 20 °C every product's factor is 1.
      {925.0, 20.00, Product::kRefined, 1.0, 1e-12, "definition"},
  };
  for (const VcfRow& r : rows) {
    SCOPED_TRACE(testing::Message() << r.source << ": " << r.rho20 << " kg/m3, " << r.t << " C");
    EXPECT_NEAR(Vcf20Exact(r.rho20, r.t, r.product), r.vcf20, r.tolerance);
    Values v = Compute(1000, r.rho20 / 1000, r.t, r.product);
    ASSERT_EQ(v.reason, Reason::kComputed);
    // The published factor is the exact one rounded to 4 decimals.
    EXPECT_DOUBLE_EQ(v.vcf20, std::round(Vcf20Exact(r.rho20, r.t, r.product) * 1e4) / 1e4);
  }
}

// The group changes at its lower limit (ρ15 equal to the limit belongs to the upper group).
// Expected values computed from the constants, not printed.
TEST(Alpha15, GroupsChangeAtTheirLimits) {
  const struct {
    double rho15;
    Product product;
    double alpha;
  } rows[] = {
      {770.5 - 1e-9, Product::kRefined, 0.0011530276277},  // gasoline
      {770.5, Product::kRefined, 0.0011517105815},         // transition
      {787.5 - 1e-9, Product::kRefined, 0.0009588885261},  // transition
      {787.5, Product::kRefined, 0.0009586967800},         // jet
      {838.5 - 1e-9, Product::kRefined, 0.0008456219738},  // jet
      {838.5, Product::kRefined, 0.0008457734497},         // fuel oil
      {770.5, Product::kCrude, 613.9723 / (770.5 * 770.5)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rho15);
    EXPECT_NEAR(Alpha15(r.rho15, r.product), r.alpha, 1e-12);
  }
}

TEST(Rho15, SatisfiesTheDefinition) {
  for (double rho20 : {650.0, 766.0, 766.1, 850.0, 1070.0}) {
    for (Product p : {Product::kRefined, Product::kCrude}) {
      double rho15 = Rho15(rho20, p);
      EXPECT_NEAR(rho15 * Ctl15(Alpha15(rho15, p), 20), rho20, 1e-6) << rho20;
    }
  }
}

TEST(Compute, VolumeAndMassAndReasons) {
  // 10,000 L of ρ20 0.925 kg/L at 40 °C: VCF20 0.9850, 9,850 L, 9,850 × 0.9239 kg.
  Values v = Compute(10000, 0.925, 40, Product::kRefined);
  ASSERT_EQ(v.reason, Reason::kComputed);
  EXPECT_DOUBLE_EQ(v.vcf20, 0.985);
  EXPECT_DOUBLE_EQ(v.tj20, 10000 * 0.985);
  EXPECT_DOUBLE_EQ(v.mass20, 10000 * 0.985 * (0.925 - 0.0011));

  const struct {
    double density, t;
    Product product;
    Reason reason;
  } rows[] = {
      {0.85, -18, Product::kRefined, Reason::kComputed},
      {0.85, 150, Product::kRefined, Reason::kComputed},
      {0.85, -18.01, Product::kRefined, Reason::kTemperatureOutOfRange},
      {0.85, 150.01, Product::kRefined, Reason::kTemperatureOutOfRange},
      {0.85, std::numeric_limits<double>::quiet_NaN(), Product::kRefined, Reason::kTemperatureNotNumber},
      {0.85, std::numeric_limits<double>::infinity(), Product::kRefined, Reason::kTemperatureNotNumber},
      // ρ15 653 is ρ20 648.14 (refined), 648.29 (crude); ρ15 1075 is ρ20 1071.70 / 1072.14.
      {0.6482, 30, Product::kRefined, Reason::kComputed},
      {0.6481, 30, Product::kRefined, Reason::kDensityOutOfRange},
      {0.6482, 30, Product::kCrude, Reason::kDensityOutOfRange},
      {1.0716, 30, Product::kRefined, Reason::kComputed},
      {1.0718, 30, Product::kRefined, Reason::kDensityOutOfRange},
      {1.0721, 30, Product::kCrude, Reason::kComputed},
      {0, 30, Product::kRefined, Reason::kDensityOutOfRange},
      {-0.85, 30, Product::kRefined, Reason::kDensityOutOfRange},
      {std::numeric_limits<double>::quiet_NaN(), 30, Product::kRefined, Reason::kDensityOutOfRange},
      {1e308, 30, Product::kRefined, Reason::kDensityOutOfRange},
  };
  EXPECT_EQ(Compute(1.79e308, 0.85, -18, Product::kRefined).reason, Reason::kNotFinite);
  EXPECT_EQ(Compute(std::numeric_limits<double>::infinity(), 0.85, 30, Product::kRefined).reason, Reason::kNotFinite);
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.density << " kg/L, " << r.t << " C");
    EXPECT_EQ(ReasonName(Compute(1000, r.density, r.t, r.product).reason), ReasonName(r.reason));
  }
}

}  // namespace
}  // namespace kesto::standard
