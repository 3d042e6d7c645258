// Building the height index of a capacity table: ordinary heights (whole millimetres) against
// heights that all collide in one slot under the process's seed — the worst an uploader who
// knew the seed could send. Both must stay O(n log n) or better; the ratio of the two at the
// same size is the figure to watch, and the growth from 62,500 to 250,000 rows shows the order.
// "former_attack": heights that collided under the unseeded mixing the index once had.
// Lookups: one level found in a 250,000-row table of each kind.
#include <benchmark/benchmark.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/app/model/entity/colliding_heights.h"
#include "internal/app/model/entity/convert.h"

namespace {

using kesto::entity::GuanData;
using kesto::entity::HeightIndex;

std::vector<GuanData> Ordinary(std::size_t n) {
  std::vector<GuanData> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rows.push_back({static_cast<double>(i), i * 41.5, 0.85});
  return rows;
}

std::vector<GuanData> Colliding(std::size_t n) {
  std::vector<GuanData> rows;
  rows.reserve(n);
  for (double h : kesto::entity::testing::CollidingHeights(n, HeightIndex::ProcessSeed())) rows.push_back({h, 1, 0.85});
  return rows;
}

// Heights that all shared one slot under the fixed key mixing the index used before it was
// seeded (an attack worked out offline); under the seeded hash they are ordinary heights.
std::vector<GuanData> FormerAttack(std::size_t n) {
  using kesto::entity::testing::InverseOdd;
  std::vector<GuanData> rows;
  rows.reserve(n);
  for (std::uint64_t i = 1; rows.size() < n; ++i) {
    std::uint64_t k = i << 24;
    k ^= k >> 33;
    k *= InverseOdd(0xff51afd7ed558ccdULL);
    k ^= k >> 33;
    double h = std::bit_cast<double>(k);
    if (std::isnan(h) || h == 0) continue;
    rows.push_back({h, 1, 0.85});
  }
  return rows;
}

void Build(benchmark::State& state, std::vector<GuanData> (*make)(std::size_t)) {
  const std::vector<GuanData> rows = make(static_cast<std::size_t>(state.range(0)));
  bool sorted = false;
  for (auto _ : state) {
    HeightIndex idx(rows, false);
    sorted = idx.Sorted();
    benchmark::DoNotOptimize(idx);
  }
  state.counters["sorted_form"] = sorted;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Find(benchmark::State& state, std::vector<GuanData> (*make)(std::size_t)) {
  const std::vector<GuanData> rows = make(250000);
  HeightIndex idx(rows, false);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(idx.Find(rows[i].YeweiGaodu));
    i = (i + 7919) % rows.size();
  }
}

BENCHMARK_CAPTURE(Build, ordinary, Ordinary)->Arg(62500)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Build, colliding, Colliding)->Arg(62500)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Build, former_attack, FormerAttack)->Arg(62500)->Arg(250000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Find, ordinary, Ordinary);
BENCHMARK_CAPTURE(Find, colliding, Colliding);

}  // namespace

BENCHMARK_MAIN();
