// Fuzzes the form encoder: the input is split into parameters (key and value separated by
// NUL, parameters by 0x01). The encoding must hold only letters, digits, - _ . ~ + % = & and
// decode back to the parameters in ascending key order (values of one key in given order).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/api/url.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();  // the encoder writes upper-case hex only
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) std::abort();
      out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> params;
  while (!in.empty()) {
    size_t end = in.find('\x01');
    std::string_view p = in.substr(0, end);
    size_t nul = p.find('\0');
    params.emplace_back(std::string(p.substr(0, nul)), nul == p.npos ? "" : std::string(p.substr(nul + 1)));
    if (end == in.npos) break;
    in.remove_prefix(end + 1);
  }
  const std::string enc = kesto::api::EncodeForm(params);
  for (char c : enc) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-_.~+%=&").find(c) != std::string_view::npos;
    if (!ok) std::abort();
  }
  std::vector<std::pair<std::string, std::string>> decoded;
  std::string_view rest = enc;
  while (!params.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    size_t eq = kv.find('=');
    if (eq == kv.npos) std::abort();
    decoded.emplace_back(Unescape(kv.substr(0, eq)), Unescape(kv.substr(eq + 1)));
    if (amp == rest.npos) break;
    rest.remove_prefix(amp + 1);
  }
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (decoded != params) std::abort();
  return 0;
}
