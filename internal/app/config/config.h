#pragma once
// The service's configuration record and its loading.
//
// One file, named on the command line, fills the record once during start-up; afterwards it
// is read-only and shared by all threads without locking. Keys are the field names below,
// matched without regard to case; unknown keys are ignored; a field whose key is absent keeps
// its zero value (no defaults are applied). Values convert leniently (see
// service/config/decode.h). For every key the file holds, an environment variable named by
// the key's dotted path in upper case (RUNMODE, HTTP.PORT) replaces the value when it is set
// and not empty. "ENC(...)" and "AES(...)" texts are decoded last (service/config/decrypt.h).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/decode.h"
#include "service/config/decrypt.h"
#include "service/config/sections.h"
#include "service/config/tree.h"
#include "service/util/errors/error.h"

namespace kesto::appconfig {

struct Config {
  std::string RunMode;          // "debug", "release" or "test"; empty counts as "debug"
  bool PrintConfig = false;     // print the loaded record at start-up
  std::string ReloadFrequency;  // accepted and printed; nothing reads it
  bool Swagger = false;         // serve the API description page
  bool UI = false;              // serve the capacity table page (also served when Swagger is on)
  bool ActivateOnUpload = false;  // a stored upload enters the live conversion at once
  config::HTTP HTTP;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Log Log;
  config::Redis Redis;
  config::MQ MQ;
  config::MQTT MQTT;
  config::Mongo Mongo;
  config::RabbitMQ RabbitMQ;
  config::APIConfig API;
  config::Standard Standard;

  // RunMode is exactly "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};

template <config::RecordOf<Config> S, class F>
void ForEachField(S& s, F&& f) {
  f("RunMode", s.RunMode);
  f("PrintConfig", s.PrintConfig);
  f("ReloadFrequency", s.ReloadFrequency);
  f("Swagger", s.Swagger);
  f("UI", s.UI);
  f("ActivateOnUpload", s.ActivateOnUpload);
  f("HTTP", s.HTTP);
  f("CORS", s.CORS);
  f("GZIP", s.GZIP);
  f("Log", s.Log);
  f("Redis", s.Redis);
  f("MQ", s.MQ);
  f("MQTT", s.MQTT);
  f("Mongo", s.Mongo);
  f("RabbitMQ", s.RabbitMQ);
  f("API", s.API);
  f("Standard", s.Standard);
}

// nlohmann::json hooks (field names as keys, in field order; strict decoding).
template <class BasicJsonType>
void to_json(BasicJsonType& j, const Config& c) {
  config::ToJSON(j, c);
}
template <class BasicJsonType>
void from_json(const BasicJsonType& j, Config& c) {
  config::from_json(j, c);
}

// The process's record: empty until MustLoad has run.
const Config& C();

// Loads `paths` (start-up gives one) into `out`, which is reset first. On failure returns the
// complete text that start-up reports: "Fatal error config file: %v" (no file found,
// unsupported type, unreadable, too large, empty or unparsable file), "unable to decode into
// struct: %v" (a value that does not fit its field), an error of DecryptConfig, or
// "Standard.Product: unknown value \"%s\" (\"refined\" or \"crude\")".
Error Load(const std::vector<std::string>& paths, Config& out,
           const config::LookupEnv& env = config::ProcessEnv(),
           const config::KeyProvider& key = config::KeyFromEnvironment());

// Loads the process's record once; later calls do nothing. On failure writes the error as
// one line on standard error, prefixed with the date and time, and ends the process with
// exit status 1.
void MustLoad(const std::vector<std::string>& paths);

// The text that stands for a non-empty secret in the printed configuration.
inline constexpr std::string_view kMask = "******";

// A copy of `c` for printing: Redis.Password, MQTT.Password, RabbitMQ.Password and the
// password in Mongo.Addr's user information are masked when not empty.
Config Masked(const Config& c);

// The printed form of `c`: the masked copy as JSON (field names in field order, one blank of
// indent per level, empty lists as null, "<", ">", "&" escaped) and a line break; or
// "[CONFIG] JSON marshal error: %v" and a line break.
std::string FormatForPrint(const Config& c);

// Writes FormatForPrint(C()) to standard output when C().PrintConfig is set.
void PrintWithJSON();

}  // namespace kesto::appconfig
