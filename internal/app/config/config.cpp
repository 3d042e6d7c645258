#include "internal/app/config/config.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "internal/app/model/standard/standard.h"
#include "service/config/loader.h"
#include "service/util/logtext/logtext.h"
#include "service/util/json/json.h"

namespace kesto::appconfig {

namespace {

Config& Global() {
  static Config c;
  return c;
}

// Masks the password of "scheme://user:password@host/…". The user information ends at the
// last "@" before the query (or, when the query holds the only "@", at the last "@"), so a
// password with an unescaped "/" or "?" is masked whole rather than shown in part.
std::string MaskURIPassword(const std::string& uri) {
  size_t scheme = uri.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t query = uri.find_first_of("?#", start);
  size_t at = std::string::npos;
  if (query != std::string::npos) {
    size_t found = uri.rfind('@', query);
    if (found != std::string::npos && found >= start) at = found;
  }
  if (at == std::string::npos) {
    size_t found = uri.rfind('@');
    if (found != std::string::npos && found >= start) at = found;
  }
  if (at == std::string::npos) return uri;
  size_t colon = uri.find(':', start);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return uri;
  return uri.substr(0, colon + 1) + std::string(kMask) + uri.substr(at);
}

void MaskSecret(std::string& s) {
  if (!s.empty()) s = kMask;
}

}  // namespace

const Config& C() { return Global(); }

Error Load(const std::vector<std::string>& paths, Config& out, const config::LookupEnv& env,
           const config::KeyProvider& key) {
  out = Config{};
  config::Tree tree;
  if (auto err = config::LoadConfigTree(paths, env, tree))
    return Error::New("Fatal error config file: " + err.message());
  config::Decoder<config::Tree> decoder(config::DecodeMode::Lenient);
  if (auto err = decoder.Decode(tree, out))
    return Error::New("unable to decode into struct: " + err.message());
  if (auto err = config::DecryptConfig(out, key)) return err;
  // A product the tables do not know would publish wrong standard values: refuse to start.
  if (!standard::ParseProduct(out.Standard.Product)) {
    return Error::New(fmt::format("Standard.Product: unknown value \"{}\" (\"refined\" or \"crude\")",
                                  logtext::Clip(out.Standard.Product, 64)));
  }
  return {};
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    Config c;
    if (auto err = Load(paths, c)) config::Fatal(err.message());
    Global() = std::move(c);
  });
}

Config Masked(const Config& c) {
  Config m = c;
  MaskSecret(m.Redis.Password);
  MaskSecret(m.MQTT.Password);
  MaskSecret(m.RabbitMQ.Password);
  m.Mongo.Addr = MaskURIPassword(m.Mongo.Addr);
  return m;
}

std::string FormatForPrint(const Config& c) {
  json::Ordered j;
  config::ToJSON(j, Masked(c));
  std::string out;
  if (auto err = json::MarshalIndent(j, out, "", " "))
    return "[CONFIG] JSON marshal error: " + err.message() + "\n";
  out += '\n';
  return out;
}

void PrintWithJSON() {
  if (!C().PrintConfig) return;
  std::string text = FormatForPrint(C());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kesto::appconfig
