// Cost of a token look-up served from the cache (the common case of every platform request).
//   FindTokenCached — FindToken of a project whose token is cached and far from expiry
//   Anchor          — a mutex lock, a hash-map find and a copy of the token: the work a cached
//                     look-up cannot avoid
#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "service/api/client.h"
#include "service/api/testing/token_store.h"

namespace {

using namespace kesto;

void FindTokenCached(benchmark::State& state) {
  auto store = std::make_shared<api::testing::TokenStore>();
  store->Put("project-1", R"({"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"0123456789abcdef0123456789abcdef"})");
  auto cli = api::NewClient(store, api::Config{"http", "127.0.0.1:1", 60});
  const std::string project = "project-1";
  if (cli->FindToken(project).second) state.SkipWithError("no token");
  for (auto _ : state) {
    auto r = cli->FindToken(project);
    benchmark::DoNotOptimize(r);
  }
  if (store->Reads() != 1) state.SkipWithError("the store was read again");
}
BENCHMARK(FindTokenCached);

void Anchor(benchmark::State& state) {
  std::mutex mu;
  std::unordered_map<std::string, api::AuthToken> tokens;
  tokens["project-1"] = {"Bearer", 4102444800, "0123456789abcdef0123456789abcdef"};
  const std::string project = "project-1";
  for (auto _ : state) {
    std::lock_guard lock(mu);
    api::AuthToken t = tokens.find(project)->second;
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(Anchor);

}  // namespace

BENCHMARK_MAIN();
