// Capacity-table refresh of one project with 1,000 tables of 3,000 rows in FerretDB (or a
// mongod on PATH): time per refresh and the process's resident memory after it, against the
// anchor of reading the same documents from the store without decoding them, in the same run.
//
//   kesto_bench_refresh [TABLES] [ROWS] [RUNS]
#include <bson/bson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/app/bll/kesto_server.h"
#include "internal/app/model/entity/guan_bson.h"
#include "service/logger/logger.h"
#include "testsupport/ferretdb.h"

namespace {

using namespace kesto;
using Clock = std::chrono::steady_clock;

// Takes the resident set from the kernel's status text, in the kB it is printed in; -1 when no
// VmRSS line can be read, as on a system without /proc.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The tag is six characters long, so atol starts after the colon, skips the blanks and stops
    // at the unit: "VmRSS:   20480 kB" gives 20480.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int tables = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 3000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  logger::SetLevel(logger::kError);

  // Declared before the client and the server, so it is destroyed after both.
  testsupport::MongoServer store;
  std::string err;
  if (!store.Start(&err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  config::Mongo cfg;
  cfg.Addr = store.Uri();
  std::shared_ptr<mongodb::Client> db;
  mongodb::Cleanup cleanup;
  if (Error e = mongodb::NewMongoDB(cfg, &db, &cleanup)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }

  const std::string project = "bench";
  auto t0 = Clock::now();
  for (int t = 0; t < tables; ++t) {
    entity::Guan g;
    g.Id = entity::NewObjectId();
    char number[16];
    std::snprintf(number, sizeof number, "T%04d", t);
    g.GuanBianHao = number;
    g.Type = "mm";
    g.GuanDatas.reserve(rows);
    // Row h is {h, 10h + 0.5, 0.85}; row 2, for example, is 2, 20.5, 0.85.
    for (int h = 0; h < rows; ++h) g.GuanDatas.push_back({double(h), 10.0 * h + 0.5, 0.85});
    mongodb::Bson doc = mongodb::NewBson();
    entity::AppendGuan(doc.get(), g);
    if (Error e = db->InsertOne(Context{}, project, "guan", doc.get())) {
      std::fprintf(stderr, "insert: %s\n", e.message().c_str());
      return 1;
    }
  }
  std::printf("stored %d tables of %d rows in %.1f s (%s)\n", tables, rows, Seconds(t0), store.kind().c_str());
  // Taken after the inserts, so the baseline already holds the client and whatever heap the
  // loading left behind.
  const long rss_before = RssKiB();

  // The server gets a pointer to this cache through its options, so the cache is declared first
  // and outlives it.
  entity::GuanCache cache;
  bll::KestoServerOptions options;
  options.tables = &cache;
  bll::KestoServer server(nullptr, nullptr, nullptr, db, options);

  // Start values above any real time, so the first run replaces them; the minimum over the runs
  // drops those slowed by other load.
  double anchor_best = 1e9, refresh_best = 1e9;
  for (int r = 0; r < runs; ++r) {
    // Anchor: the same documents read from the store, not decoded.
    long docs = 0;
    auto a = Clock::now();
    mongodb::Bson filter = mongodb::NewBson();
    // The result of Find is not looked at here: a read that ends early shows in the count compared
    // below.
    db->Find(Context{}, project, "guan", filter.get(), nullptr, [&](mongodb::Document) {
      ++docs;
      return true;
    });
    anchor_best = std::min(anchor_best, Seconds(a));

    auto s = Clock::now();
    server.RefreshGuanrong(project);
    refresh_best = std::min(refresh_best, Seconds(s));
    // Checked in every run, outside both timings, so an incomplete pass ends the benchmark instead
    // of passing for a fast one. The size must stay at the table count when later runs refresh the
    // same tables.
    if (docs != tables || cache.Size() != size_t(tables)) {
      std::fprintf(stderr, "read %ld documents, cached %zu tables\n", docs, cache.Size());
      return 1;
    }
  }
  std::printf("refresh of %d tables: best %.3f s; store read alone: best %.3f s; ratio %.2f\n", tables, refresh_best,
              anchor_best, refresh_best / anchor_best);
  // The double(rows) factor keeps the product out of int range limits; with 24-byte rows, 1000
  // tables of 3000 would come to 68.7 MiB.
  std::printf("RSS: %ld KiB before the first refresh, %ld KiB after %d refreshes (raw rows %.1f MiB)\n",
              rss_before, RssKiB(), runs, tables * double(rows) * sizeof(entity::GuanData) / (1 << 20));
  cleanup();
  return 0;
}
