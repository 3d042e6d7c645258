// Fuzzes the streaming multipart parser and the form reader.
//  - Feeding the same input whole and in slices must give the same events and result.
//  - The form reader (small memory budget, so parts spill to files) must leave no
//    temporary file behind, whatever the input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "service/web/form.h"
#include "service/web/multipart.h"

namespace {

class Recorder : public kesto::web::MultipartHandler {
 public:
  std::string events;
  kesto::Error OnPartBegin(const kesto::web::PartHeader& h) override {
    events += "B";
    for (const auto& [k, v] : h.fields) events += k + "=" + v + ";";
    return {};
  }
  kesto::Error OnPartData(std::string_view d) override {
    events.append(d);
    return {};
  }
  kesto::Error OnPartEnd() override {
    events += "E";
    return {};
  }
};

std::pair<std::string, std::string> Run(std::string_view body, std::size_t step) {
  Recorder rec;
  kesto::web::MultipartParser p("bnd", rec);
  kesto::Error err;
  for (std::size_t i = 0; i < body.size() && !err; i += step) err = p.Feed(body.substr(i, step));
  if (!err) err = p.Finish();
  // Events up to a failure may differ in how data is split, so compare complete runs only.
  return {err ? std::string() : rec.events, err.message()};
}

const std::string& TempDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kesto-fuzz-form-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    std::atexit([] { ::rmdir(TempDir().c_str()); });
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = Run(body, body.size() + 1);
  auto sliced = Run(body, step);
  if (whole != sliced) std::abort();

  kesto::web::FormLimits limits;
  limits.max_memory = 16;
  limits.max_value_extra = 64;
  limits.temp_dir = TempDir();
  {
    kesto::web::MultipartForm form;
    (void)kesto::web::ReadMultipartForm(body, "bnd", limits, form);
  }
  if (std::filesystem::directory_iterator(TempDir()) != std::filesystem::directory_iterator()) std::abort();
  return 0;
}
