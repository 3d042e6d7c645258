// Capacity table upload benchmarks.
//
//  - BM_Upload/3000 and BM_Upload/100000: one upload end to end — a multipart POST through the
//    HTTP engine's ServeHTTP (full middleware chain, router, API handler), the business import
//    and the document store (a MongoDB-wire server started on loopback), to the answer. Every
//    run replaces the tank's document. Reported: p50_ms / p90_ms over the runs.
//    The service's upload keeps the replaced table in the history (keep every version).
//  - BM_UploadHistory/3000: the same 3,000-row upload end to end through three engines over
//    the same store, taken in turn within each run: without the history copy (the anchor),
//    with it keeping every version, and with it keeping the newest 5 (the copy plus the
//    pruning). Reported: p50 of each and ratio_history / ratio_bounded = their p50 over the
//    anchor's.
//  - BM_UploadOversizePeakRss: one upload of a 60 MiB table of short rows ("1,2"), far past
//    the store's 16 MiB document limit, end to end as above; it must be refused. Reported:
//    peak_rss_mib, the growth of the process's peak resident set during the upload (the body
//    already in memory), body_mib, and rss_per_body = peak_rss_mib / body_mib (the anchor is
//    the request body itself).
//  - BM_ParseCsvDecimal: the CSV reader plus the decimal reader on every field of a
//    100,000-row table, against BM_AnchorLineSplit: a plain split of the same bytes at "\n"
//    and "," with memchr. Both report bytes per second; compare them from the same run.
//
// Run: build-*/bench/upload/kesto_bench_upload (KESTO_SOURCE_DIR=<repo> to find .tools/bin).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "internal/app/api/kesto_server.h"
#include "internal/app/bll/upload.h"
#include "internal/app/engine/engine.h"
#include "internal/app/router/router.h"
#include "service/logger/logger.h"
#include "service/util/csv/csv.h"
#include "service/util/decimal/decimal.h"
#include "testsupport/ferretdb.h"

namespace {

using namespace kesto;

// A capacity table as operators upload it: a header, then height (mm, whole or tenths) and
// volume (litres, three decimals).
std::string MakeTable(int rows) {
  std::mt19937 rng(42);
  std::string out = "液位高度(mm),罐容积(L)\r\n";
  double volume = 0;
  for (int i = 0; i < rows; ++i) {
    volume += 1.0 + (rng() % 100000) / 1000.0;
    char line[64];
    int n = i % 10 == 0 ? std::snprintf(line, sizeof line, "%d,%.3f\r\n", i, volume)
                        : std::snprintf(line, sizeof line, "%d.%d,%.3f\r\n", i, i % 10, volume);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

class NullWriter : public logger::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// The service's HTTP side over a private store, built once for all upload runs.
struct Service {
  testsupport::MongoServer store;
  std::shared_ptr<mongodb::Client> db;
  mongodb::Cleanup cleanup;
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<router::Router> router;
  std::string error;

  Service() {
    logger::SetOutput(std::make_shared<NullWriter>());
    if (!store.Start(&error)) return;
    config::Mongo cfg;
    cfg.Addr = store.Uri();
    cfg.PoolSize = 8;
    cfg.HeartbeatInterval = 10;
    if (Error err = mongodb::NewMongoDB(cfg, &db, &cleanup)) {
      error = err.message();
      return;
    }
    auto api = std::make_shared<app::api::KestoServer>(std::make_shared<bll::TankCapacityUpload>(db));
    router = std::make_unique<router::Router>(api);
    engine::EngineConfig ecfg;
    ecfg.RunMode = "release";
    if (Error err = engine::InitGinEngine(ecfg, *router, engine)) error = err.message();
  }
  ~Service() {
    if (cleanup) cleanup();
  }
};

Service& TheService() {
  static Service service;
  return service;
}

std::string MultipartBody(const std::string& table, std::string_view boundary) {
  std::string body;
  auto field = [&](const char* name, const char* value) {
    body += "--";
    body += boundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += name;
    body += "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  };
  field("tankNumber", "T01");
  field("type", "mm");
  field("density", "0.845");
  field("measureTime", "2024-01-05 08:30:00");
  field("userId", "u1");
  field("userName", "bench");
  body += "--";
  body += boundary;
  body +=
      "\r\nContent-Disposition: form-data; name=\"tankCapacity\"; filename=\"t.csv\"\r\nContent-Type: "
      "text/csv\r\n\r\n";
  body += table;
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

// One upload of `body` through `engine`; its time in ms, or -1 when it was not answered 200.
double UploadOnce(web::Engine& engine, const std::string& body, const char* project) {
  httpserver::Request req;
  req.message.method(boost::beast::http::verb::post);
  req.message.target("/kesto-server/tankCapacity/upload");
  req.message.version(11);
  req.message.set(boost::beast::http::field::host, "bench.local");
  req.message.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=benchBoundary");
  req.message.set("x-request-project", project);
  req.message.body() = body;
  req.message.prepare_payload();
  req.remote_addr = "127.0.0.1:50000";
  httpserver::Response res;
  auto start = std::chrono::steady_clock::now();
  engine.ServeHTTP(req, res);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return res.result_int() == 200 ? ms : -1;
}

void BM_UploadHistory(benchmark::State& state) {
  Service& svc = TheService();
  if (!svc.error.empty() || !svc.engine) {
    state.SkipWithError(("service did not start: " + svc.error).c_str());
    return;
  }
  struct Variant {
    const char* project;
    bool keep;
    std::uint32_t limit;
    std::unique_ptr<router::Router> router;
    std::shared_ptr<web::Engine> engine;
    std::vector<double> ms;
  } variants[] = {{"bench_plain", false, 0, {}, {}, {}},
                  {"bench_history", true, 0, {}, {}, {}},
                  {"bench_bounded", true, 5, {}, {}, {}}};
  for (Variant& v : variants) {
    bll::UploadOptions opts;
    opts.keep_history = v.keep;
    opts.history_limit = v.limit;
    auto api = std::make_shared<app::api::KestoServer>(std::make_shared<bll::TankCapacityUpload>(svc.db, opts));
    v.router = std::make_unique<router::Router>(api);
    engine::EngineConfig ecfg;
    ecfg.RunMode = "release";
    if (Error err = engine::InitGinEngine(ecfg, *v.router, v.engine)) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  const std::string body = MultipartBody(MakeTable(static_cast<int>(state.range(0))), "benchBoundary");
  // Each tank has a table before the runs: every measured upload replaces one.
  for (Variant& v : variants) {
    for (int i = 0; i < 6; ++i) UploadOnce(*v.engine, body, v.project);
  }
  int turn = 0;
  for (auto _ : state) {
    // The three in a rotating order, so that none is always first after a pause.
    for (int k = 0; k < 3; ++k) {
      Variant& v = variants[(turn + k) % 3];
      const double ms = UploadOnce(*v.engine, body, v.project);
      if (ms < 0) {
        state.SkipWithError("upload failed");
        return;
      }
      v.ms.push_back(ms);
    }
    ++turn;
  }
  auto p50 = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double plain = p50(variants[0].ms), kept = p50(variants[1].ms), bounded = p50(variants[2].ms);
  state.counters["p50_plain_ms"] = plain;
  state.counters["p50_history_ms"] = kept;
  state.counters["p50_bounded_ms"] = bounded;
  state.counters["ratio_history"] = kept / plain;
  state.counters["ratio_bounded"] = bounded / plain;
}

void BM_Upload(benchmark::State& state) {
  Service& svc = TheService();
  if (!svc.error.empty() || !svc.engine) {
    state.SkipWithError(("service did not start: " + svc.error).c_str());
    return;
  }
  const int rows = static_cast<int>(state.range(0));
  const std::string body = MultipartBody(MakeTable(rows), "benchBoundary");
  std::vector<double> ms;
  for (auto _ : state) {
    httpserver::Request req;
    req.message.method(boost::beast::http::verb::post);
    req.message.target("/kesto-server/tankCapacity/upload");
    req.message.version(11);
    req.message.set(boost::beast::http::field::host, "bench.local");
    req.message.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=benchBoundary");
    req.message.set("x-request-project", "bench");
    req.message.body() = body;
    req.message.prepare_payload();
    req.remote_addr = "127.0.0.1:50000";
    httpserver::Response res;
    auto start = std::chrono::steady_clock::now();
    svc.engine->ServeHTTP(req, res);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (res.result_int() != 200) {
      state.SkipWithError(("upload failed: " + res.body()).c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
  state.counters["rows"] = rows;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
// The process's resident set now and its peak since the last ResetPeakRss, in bytes (Linux).
std::int64_t StatusBytes(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::stoll(line.substr(n + 1)) * 1024;  // "kB"
  }
  return -1;
}
bool ResetPeakRss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

void BM_UploadOversizePeakRss(benchmark::State& state) {
  Service& svc = TheService();
  if (!svc.error.empty() || !svc.engine) {
    state.SkipWithError(("service did not start: " + svc.error).c_str());
    return;
  }
  std::string table = "h,v\n";
  const size_t target = 60u << 20;
  table.reserve(target + 16);
  while (table.size() < target) table += "1,2\n";
  std::string body = MultipartBody(table, "benchBoundary");
  table = std::string();
  const double body_mib = static_cast<double>(body.size()) / (1 << 20);
  double peak_mib = 0;
  for (auto _ : state) {
    httpserver::Request req;
    req.message.method(boost::beast::http::verb::post);
    req.message.target("/kesto-server/tankCapacity/upload");
    req.message.version(11);
    req.message.set(boost::beast::http::field::host, "bench.local");
    req.message.set(boost::beast::http::field::content_type, "multipart/form-data; boundary=benchBoundary");
    req.message.set("x-request-project", "bench");
    req.message.body() = body;
    req.message.prepare_payload();
    req.remote_addr = "127.0.0.1:50000";
    httpserver::Response res;
    if (!ResetPeakRss()) {
      state.SkipWithError("cannot reset the peak resident set (/proc/self/clear_refs)");
      return;
    }
    const std::int64_t before = StatusBytes("VmRSS:");
    svc.engine->ServeHTTP(req, res);
    const std::int64_t peak = StatusBytes("VmHWM:");
    peak_mib = std::max(peak_mib, static_cast<double>(peak - before) / (1 << 20));
    if (res.result_int() == 200) {
      state.SkipWithError("a 60 MiB table of short rows was stored");
      return;
    }
    state.SetLabel(res.body().substr(0, 160));
  }
  state.counters["peak_rss_mib"] = peak_mib;
  state.counters["body_mib"] = body_mib;
  state.counters["rss_per_body"] = peak_mib / body_mib;
}
BENCHMARK(BM_UploadOversizePeakRss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_UploadHistory)->Arg(3000)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->Arg(3000)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Upload)->Arg(100000)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& ParseInput() {
  static const std::string table = MakeTable(100000);
  return table;
}

void BM_ParseCsvDecimal(benchmark::State& state) {
  const std::string& text = ParseInput();
  for (auto _ : state) {
    double sum = 0;
    bool bad = false;
    // As the upload reads a table: every record after the header, both fields as decimals.
    Error err = csv::Read(text, [&](size_t index, std::span<const std::string_view> rec) {
      if (index == 0) return;
      double h = 0, v = 0;
      if (rec.size() != 2 || decimal::Parse(rec[0], h) || decimal::Parse(rec[1], v)) bad = true;
      sum += h + v;
    });
    if (err || bad) {
      state.SkipWithError("parse fault");
      return;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseCsvDecimal)->Unit(benchmark::kMillisecond);

// The anchor: find every line and every comma with memchr and touch each field once.
void BM_AnchorLineSplit(benchmark::State& state) {
  const std::string& text = ParseInput();
  for (auto _ : state) {
    const char* p = text.data();
    const char* end = p + text.size();
    size_t fields = 0, bytes = 0;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* line_end = nl ? nl : end;
      const char* f = p;
      while (true) {
        const char* comma = static_cast<const char*>(std::memchr(f, ',', static_cast<size_t>(line_end - f)));
        const char* field_end = comma ? comma : line_end;
        ++fields;
        bytes += static_cast<size_t>(field_end - f);
        if (!comma) break;
        f = comma + 1;
      }
      p = line_end + 1;
    }
    benchmark::DoNotOptimize(fields);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_AnchorLineSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
