#pragma once
// Test and benchmark support: heights that all share one hash slot of HeightIndex under a given
// seed — what an uploader who knew the seed could send. Built by inverting the key mixing.

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "internal/app/model/entity/convert.h"

namespace kesto::entity::testing {

// The multiplicative inverse of an odd number modulo 2^64 (Newton's iteration).
constexpr std::uint64_t InverseOdd(std::uint64_t a) {
  std::uint64_t x = a;  // correct to 3 bits for odd a
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The height bits whose key under `seed` is `key` (the mixing is a bijection).
inline std::uint64_t BitsOfKey(std::uint64_t key, std::uint64_t seed) {
  std::uint64_t k = key;
  k ^= k >> 33;  // a shift of 33 or more is its own inverse
  k *= InverseOdd(0xc4ceb9fe1a85ec53ULL);
  k ^= k >> 33;
  k *= InverseOdd(0xff51afd7ed558ccdULL);
  k ^= k >> 33;
  return k ^ seed;
}

// `n` distinct finite heights whose keys under `seed` have their low `low_bits` bits zero, so
// they all want the first slot of any index of up to 2^low_bits slots.
inline std::vector<double> CollidingHeights(std::size_t n, std::uint64_t seed, int low_bits = 24) {
  std::vector<double> out;
  out.reserve(n);
  for (std::uint64_t i = 1; out.size() < n; ++i) {
    double h = std::bit_cast<double>(BitsOfKey(i << low_bits, seed));
    if (std::isnan(h) || h == 0) continue;  // NaN is never indexed; ±0 fold into one height
    if (HeightIndex::KeyOf(h, seed) != (i << low_bits)) continue;
    out.push_back(h);
  }
  return out;
}

}  // namespace kesto::entity::testing
