// One info record with three context fields ("version", "trace_id", "tag"), in text and JSON
// form, written to a file through the rotating writer — against the anchor: a buffered
// fwrite of the same bytes to a FILE*. Prints ns per record and the ratio to the anchor.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "service/init/logger/logger.h"
#include "service/logger/logger.h"

namespace {

namespace fs = std::filesystem;
using namespace kesto;

std::string g_dir;

kesto::Context RequestContext() {
  Context ctx = logger::NewTraceIDContext(Context(), "trace-id-12345-2026.12.16.15.04.05.123-42");
  return logger::NewTagContext(ctx, "__request__");
}

// The record the logger writes in `format`, to feed the anchor the same bytes.
std::string SampleRecord(const std::string& format) {
  auto mem = std::make_shared<logger::MemoryWriter>();
  logger::SetFormatter(format);
  logger::SetOutput(mem);
  logger::WithContext(RequestContext()).Infof("[GET] /api/v1/guans 200 {}ms", 3);
  return mem->Text();
}

void LoggerToFile(benchmark::State& state, const std::string& format) {
  std::string base = g_dir + "/" + format + "/app.log";
  config::Log c;
  c.Level = logger::kInfo;
  c.Format = format;
  c.Output = "file";
  c.OutputFile = base;
  c.RotationTime = 1440;
  std::function<void()> cleanup;
  if (Error err = initlogger::NewLogger(c, &cleanup)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  Context ctx = RequestContext();
  for (auto _ : state) {
    logger::WithContext(ctx).Infof("[GET] /api/v1/guans 200 {}ms", 3);
  }
  logger::SetOutput(logger::StderrWriter());
  state.SetItemsProcessed(state.iterations());
}

void AnchorFwrite(benchmark::State& state, const std::string& format) {
  std::string record = SampleRecord(format);
  logger::SetOutput(logger::StderrWriter());
  fs::create_directories(g_dir + "/anchor");
  std::FILE* f = std::fopen((g_dir + "/anchor/" + format + ".log").c_str(), "a");
  for (auto _ : state) {
    std::fwrite(record.data(), 1, record.size(), f);
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_record"] = static_cast<double>(record.size());
}

// The parts: building and formatting a record without any output, and one write() call per
// record of the same bytes (what an unbuffered writer cannot avoid).
class NullWriter : public logger::Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

void LoggerFormatOnly(benchmark::State& state, const std::string& format) {
  logger::SetFormatter(format);
  logger::SetOutput(std::make_shared<NullWriter>());
  Context ctx = RequestContext();
  for (auto _ : state) {
    logger::WithContext(ctx).Infof("[GET] /api/v1/guans 200 {}ms", 3);
  }
  logger::SetOutput(logger::StderrWriter());
}

void WriteSyscall(benchmark::State& state, const std::string& format) {
  std::string record = SampleRecord(format);
  logger::SetOutput(logger::StderrWriter());
  fs::create_directories(g_dir + "/syscall");
  int fd = ::open((g_dir + "/syscall/" + format + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
  }
  ::close(fd);
}

BENCHMARK_CAPTURE(LoggerFormatOnly, text, std::string("text"));
BENCHMARK_CAPTURE(LoggerFormatOnly, json, std::string("json"));
BENCHMARK_CAPTURE(WriteSyscall, text, std::string("text"));
BENCHMARK_CAPTURE(AnchorFwrite, text, std::string("text"));
BENCHMARK_CAPTURE(LoggerToFile, text, std::string("text"));
BENCHMARK_CAPTURE(AnchorFwrite, json, std::string("json"));
BENCHMARK_CAPTURE(LoggerToFile, json, std::string("json"));

// Collects ns per record of every run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark; otherwise its single run.
      if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) {
        ns_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ns_[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
  }
  void PrintRatios() const {
    for (const char* form : {"text", "json"}) {
      auto a = ns_.find(std::string("AnchorFwrite/") + form);
      auto l = ns_.find(std::string("LoggerToFile/") + form);
      if (a == ns_.end() || l == ns_.end()) continue;
      std::printf("%s form: logger %.0f ns/record (cpu %.0f), anchor fwrite %.0f ns/record (cpu %.0f), "
                  "ratio %.1fx (cpu %.1fx)\n",
                  form, l->second.first, l->second.second, a->second.first, a->second.second,
                  l->second.first / a->second.first, l->second.second / a->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> ns_;  // real, cpu
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kesto-bench-logger-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
