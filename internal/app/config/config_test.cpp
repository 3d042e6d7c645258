#include "internal/app/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "testsupport/process.h"

namespace kesto::appconfig {
namespace {

constexpr std::string_view kKey = "kesto-test-key-0123456789abcdefg";

config::LookupEnv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string SourceDir() {
  const char* dir = std::getenv("KESTO_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

json::Ordered Plain(const Config& c) {
  json::Ordered j;
  config::ToJSON(j, c);
  return j;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir("kesto-appconfig") + "/"; }
  void TearDown() override { testsupport::RemoveTree(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + name, std::ios::binary) << text;
  }
  Error LoadFile(const std::string& name, Config& c, std::map<std::string, std::string> env = {},
                 config::KeyProvider key = config::FixedKey(std::string(kKey))) {
    return Load({dir_ + name}, c, EnvOf(std::move(env)), key);
  }
  std::string dir_;
};

TEST_F(LoadTest, ExampleFilesLoadTheSameRecord) {
  // Each example in a folder of its own: side by side, the search order would find
  // example.json first whatever extension the path names.
  std::map<std::string, Config> loaded;
  for (const std::string ext : {"json", "yaml", "toml"}) {
    std::ifstream in(SourceDir() + "/configs/" + ext + "/example." + ext, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << ext;
    ::mkdir((dir_ + ext).c_str(), 0755);
    Write(ext + "/example." + ext, text);
    ASSERT_EQ(Load({dir_ + ext + "/example." + ext}, loaded[ext], EnvOf({})).message(), "") << ext;
  }
  EXPECT_EQ(Plain(loaded["yaml"]), Plain(loaded["json"]));
  EXPECT_EQ(Plain(loaded["toml"]), Plain(loaded["json"]));
  const Config& c = loaded["json"];
  EXPECT_EQ(c.HTTP.Host, "127.0.0.1");
  EXPECT_EQ(c.HTTP.MaxContentLength, 67108864);
  EXPECT_EQ(c.Log.Level, 3);
  EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379"}));
  EXPECT_EQ(c.API.Timeout, 60);
  EXPECT_TRUE(c.IsDebugMode());
  EXPECT_EQ(c.MQTT.DNS(), "tcp://127.0.0.1:1883");
  EXPECT_EQ(c.MQTT.MaxPayload, 1048576);
  EXPECT_EQ(c.MQTT.QueueBytes, 67108864);
  EXPECT_EQ(c.RabbitMQ.MaxPayload, 1048576);
  EXPECT_EQ(c.RabbitMQ.QueueBytes, 67108864);

  // The shipped files load in place, each from its own folder.
  for (const std::string ext : {"json", "yaml", "toml"}) {
    Config in_place;
    ASSERT_EQ(Load({SourceDir() + "/configs/" + ext + "/example." + ext}, in_place, EnvOf({})).message(), "");
    EXPECT_EQ(Plain(in_place), Plain(c)) << ext;
  }
}

TEST_F(LoadTest, Cases) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string path;
    std::map<std::string, std::string> env;
    std::string err;  // empty: success, then `check` runs
    std::function<void(const Config&)> check;
  };
  const std::string aes_secret = "AES(LIXRY7jFChPJYmfmIQ+lmQ==)";  // "s3cret"
  const Case cases[] = {
      {"key case",
       {{"a.yaml", "runmode: release\nhttp:\n  PORT: 80\n"}},
       "a.yaml",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.RunMode, "release");
         EXPECT_EQ(c.HTTP.Port, 80);
         EXPECT_FALSE(c.IsDebugMode());
       }},
      {"absent keys keep zero values",
       {{"a.toml", "[HTTP]\nPort = 8080\n"}},
       "a.toml",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.Port, 8080);
         EXPECT_EQ(c.RunMode, "");
         EXPECT_EQ(c.Log.Level, 0);
         EXPECT_EQ(c.API.Timeout, 0);
         EXPECT_TRUE(c.Redis.Addrs.empty());
       }},
      {"env overrides a key of the file",
       {{"a.json", R"({"HTTP":{"Port":8080},"RunMode":"debug"})"}},
       "a.json",
       {{"HTTP.PORT", "9090"}, {"RUNMODE", ""}, {"LOG.LEVEL", "5"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.Port, 9090);
         EXPECT_EQ(c.RunMode, "debug");  // empty variable: no effect
         EXPECT_EQ(c.Log.Level, 0);      // key absent from the file: not looked up
       }},
      {"env text fills a list and is decoded",
       {{"a.json", R"({"Redis":{"Addrs":[],"Password":"x"}})"}},
       "a.json",
       {{"REDIS.ADDRS", "h1:1,h2:2"}, {"REDIS.PASSWORD", "ENC(czNjcmV0)"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"h1:1", "h2:2"}));
         EXPECT_EQ(c.Redis.Password, "s3cret");
       }},
      {"search order: json found first, parsed as the path's type",
       {{"app.json", R"({"RunMode": "from-json"})"}, {"app.yaml", "RunMode: from-yaml\n"}},
       "app.yaml",
       {},
       "",
       [](const Config& c) { EXPECT_EQ(c.RunMode, "from-json"); }},
      {"a single value fills a list",
       {{"a.yaml", "CORS:\n  AllowOrigins: '*'\n  AllowMethods: GET,POST\n"}},
       "a.yaml",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.CORS.AllowOrigins, (std::vector<std::string>{"*"}));
         EXPECT_EQ(c.CORS.AllowMethods, (std::vector<std::string>{"GET", "POST"}));
       }},
      {"encoded values",
       {{"a.json", R"J({"MQTT":{"Password":"ENC(czNjcmV0)"},"Redis":{"Password":")J" + aes_secret +
                       R"J(","Addrs":["ENC(MTI3LjAuMC4xOjYzNzk=)"]}})J"}},
       "a.json",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.MQTT.Password, "s3cret");
         EXPECT_EQ(c.Redis.Password, "s3cret");
         EXPECT_EQ(c.Redis.Addrs, (std::vector<std::string>{"127.0.0.1:6379"}));
       }},
      {"integers keep their exact value through the encoded-value pass",
       {{"a.json", R"J({"HTTP":{"MaxContentLength":9223372036854775807},"Mongo":{"PoolSize":18446744073709551615},
                       "Log":{"RotationSize":9007199254740993,"MaxAge":-9223372036854775808},
                       "Redis":{"Password":"ENC(czNjcmV0)"}})J"}},
       "a.json",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.MaxContentLength, INT64_MAX);
         EXPECT_EQ(c.Mongo.PoolSize, UINT64_MAX);
         EXPECT_EQ(c.Log.RotationSize, 9007199254740993);  // 2^53 + 1
         EXPECT_EQ(c.Log.MaxAge, INT64_MIN);
         EXPECT_EQ(c.Redis.Password, "s3cret");
       }},
      {"large integers from YAML and from the environment",
       {{"a.yaml", "HTTP:\n  MaxContentLength: 9223372036854775807\nMongo:\n  PoolSize: 18446744073709551615\n"
                   "Log:\n  RotationCount: 1\n"}},
       "a.yaml",
       {{"LOG.ROTATIONCOUNT", "18446744073709551614"}},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.HTTP.MaxContentLength, INT64_MAX);
         EXPECT_EQ(c.Mongo.PoolSize, UINT64_MAX);
         EXPECT_EQ(c.Log.RotationCount, UINT64_MAX - 1);
       }},
      {"YAML merge keys",
       {{"a.yaml", "common: &mq {Host: 10.0.0.5, username: u, Port: 1}\n"
                   "MQTT: {<<: *mq, Port: 1883, Username: own}\n"}},
       "a.yaml",
       {},
       "",
       [](const Config& c) {
         EXPECT_EQ(c.MQTT.Host, "10.0.0.5");
         EXPECT_EQ(c.MQTT.Port, 1883);
         EXPECT_EQ(c.MQTT.Username, "own");  // the section's own key wins, whatever its case
       }},
      {"no file found",
       {},
       "missing.yaml",
       {},
       "Fatal error config file: Config File \"missing\" Not Found in",
       nullptr},
      {"unsupported type",
       {{"a.ini", "x=1"}},
       "a.ini",
       {},
       "Fatal error config file: Unsupported Config Type \"ini\"",
       nullptr},
      {"name without a type",
       {{"a", "{}"}},
       "a",
       {},
       "Fatal error config file: Unsupported Config Type \"env\"",
       nullptr},
      {"empty file", {{"a.json", ""}}, "a.json", {}, "Fatal error config file: config file ", nullptr},
      {"truncated",
       {{"a.json", R"({"HTTP":{"Port":80)"}},
       "a.json",
       {},
       "Fatal error config file: While parsing config: ",
       nullptr},
      {"wrong format",
       {{"a.json", "RunMode: debug\n"}},
       "a.json",
       {},
       "Fatal error config file: While parsing config: ",
       nullptr},
      {"invalid UTF-8",
       {{"a.yaml", "RunMode: \xff\xfe\n"}},
       "a.yaml",
       {},
       "Fatal error config file: While parsing config: invalid UTF-8",
       nullptr},
      {"list where a number is expected",
       {{"a.yaml", "HTTP:\n  Port: [1, 2]\n"}},
       "a.yaml",
       {},
       "unable to decode into struct: 'HTTP.Port' expected an integer (int), got a list",
       nullptr},
      {"bad number from the environment",
       {{"a.yaml", "HTTP:\n  Port: 1\n"}},
       "a.yaml",
       {{"HTTP.PORT", "80x"}},
       "unable to decode into struct: 'HTTP.Port' expected an integer (int), got the text \"80x\"",
       nullptr},
      {"map where a section is expected",
       {{"a.toml", "HTTP = 5\n"}},
       "a.toml",
       {},
       "unable to decode into struct: 'HTTP' expected a map, got the number 5",
       nullptr},
      {"invalid ENC value",
       {{"a.json", R"J({"Redis":{"Password":"ENC(czNj!)"}})J"}},
       "a.json",
       {},
       "解析密码错误,invalid base64 in ENC(...) value of Redis.Password: illegal base64 data at input byte 4",
       nullptr},
      {"bad AES value",
       {{"a.json", R"J({"Redis":{"Password":"AES()"}})J"}},
       "a.json",
       {},
       "解析密码错误,加密字符串错误",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RemoveTree(dir_);
    dir_ = testsupport::MakeTempDir("kesto-appconfig") + "/";
    for (const auto& [name, text] : c.files) Write(name, text);
    Config cfg;
    Error err = LoadFile(c.path, cfg, c.env);
    if (c.err.empty()) {
      ASSERT_EQ(err.message(), "");
      c.check(cfg);
    } else {
      EXPECT_EQ(err.message().substr(0, c.err.size()), c.err) << err.message();
    }
  }
}

// The section's values as read, and the products the tables know: any other stops start-up.
TEST_F(LoadTest, StandardSection) {
  const struct {
    std::string yaml;
    std::string error;  // empty: loads
  } cases[] = {
      {"Standard:\n  Enable: true\n  TemperatureField: T1\n  Product: crude\n", ""},
      {"Standard:\n  Enable: true\n  Product: refined\n", ""},
      {"Standard:\n  Enable: true\n", ""},
      {"Standard:\n  Enable: true\n  Product: Crude\n",
       "Standard.Product: unknown value \"Crude\" (\"refined\" or \"crude\")"},
      {"Standard:\n  Product: diesel\n", "Standard.Product: unknown value \"diesel\" (\"refined\" or \"crude\")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.yaml);
    Write("a.yaml", k.yaml);
    Config c;
    EXPECT_EQ(LoadFile("a.yaml", c).message(), k.error);
  }
  Write("a.yaml", "Standard:\n  Enable: true\n  TemperatureField: T1\n  Product: crude\n");
  Config c;
  ASSERT_FALSE(LoadFile("a.yaml", c));
  EXPECT_TRUE(c.Standard.Enable);
  EXPECT_EQ(c.Standard.TemperatureField, "T1");
  EXPECT_EQ(c.Standard.Product, "crude");
}

TEST_F(LoadTest, PathsWithoutDirectory) {
  // Only "/" separates directories: these name no search directory, so nothing is found,
  // even when the working directory holds the file.
  Config cfg;
  EXPECT_EQ(Load({"app.yaml"}, cfg, EnvOf({})).message(),
            "Fatal error config file: Config File \"app\" Not Found in \"[]\"");
  EXPECT_EQ(Load({"conf\\app.yaml"}, cfg, EnvOf({})).message(),
            "Fatal error config file: Config File \"conf\\app\" Not Found in \"[]\"");
}

TEST_F(LoadTest, HugeFileRefused) {
  {
    std::ofstream f(dir_ + "a.json", std::ios::binary);
    f << "{\"RunMode\":\"" << std::string(config::kMaxConfigFileSize, 'x') << "\"}";
  }
  Config cfg;
  EXPECT_NE(LoadFile("a.json", cfg).message().find("is too large"), std::string::npos);
}

TEST_F(LoadTest, AesKeyOnlyNeededForAesValues) {
  config::KeyProvider no_key = [](std::string&) {
    return Error::New("no AES decoding key: set KESTO_AES_KEY_FILE");
  };
  Write("plain.json", R"J({"Redis":{"Password":"ENC(czNjcmV0)"}})J");
  Write("aes.json", R"J({"Redis":{"Password":"AES(LIXRY7jFChPJYmfmIQ+lmQ==)"}})J");
  Config cfg;
  EXPECT_EQ(LoadFile("plain.json", cfg, {}, no_key).message(), "");
  EXPECT_EQ(LoadFile("aes.json", cfg, {}, no_key).message(),
            "解析密码错误,no AES decoding key: set KESTO_AES_KEY_FILE");
}

TEST(MaskedTest, Secrets) {
  Config c;
  c.Redis.Password = "r";
  c.MQTT.Password = "";
  c.RabbitMQ.Password = "q";
  Config m = Masked(c);
  EXPECT_EQ(m.Redis.Password, "******");
  EXPECT_EQ(m.MQTT.Password, "");
  EXPECT_EQ(m.RabbitMQ.Password, "******");
  EXPECT_EQ(c.Redis.Password, "r");  // the record keeps the real values

  const std::pair<std::string, std::string> uris[] = {
      {"mongodb://127.0.0.1:27017", "mongodb://127.0.0.1:27017"},
      {"mongodb://user:pw@h:27017/db?authSource=admin", "mongodb://user:******@h:27017/db?authSource=admin"},
      {"mongodb://user@h:27017", "mongodb://user@h:27017"},
      {"mongodb://user:@h", "mongodb://user:@h"},
      {"mongodb://u:p/w?x@h1:1,h2:2/db", "mongodb://u:******@h1:1,h2:2/db"},
      {"mongodb://u:p@ss@h/db?x=a@b", "mongodb://u:******@h/db?x=a@b"},
      {"mongodb+srv://u:p%40ss@cluster.example/", "mongodb+srv://u:******@cluster.example/"},
      {"", ""},
  };
  for (const auto& [in, want] : uris) {
    c.Mongo.Addr = in;
    EXPECT_EQ(Masked(c).Mongo.Addr, want) << in;
  }
}

TEST(FormatForPrintTest, Example) {
  Config c;
  ASSERT_EQ(Load({SourceDir() + "/configs/json/example.json"}, c, EnvOf({})).message(), "");
  c.Mongo.Addr = "mongodb://kesto:pw@127.0.0.1:27017";
  c.HTTP.CertFile = "<a&b>";
  EXPECT_EQ(FormatForPrint(c), R"({
 "RunMode": "debug",
 "PrintConfig": true,
 "ReloadFrequency": "",
 "Swagger": true,
 "UI": false,
 "ActivateOnUpload": false,
 "HTTP": {
  "Host": "127.0.0.1",
  "Port": 8080,
  "CertFile": "\u003ca\u0026b\u003e",
  "KeyFile": "",
  "ShutdownTimeout": 10,
  "MaxContentLength": 67108864,
  "MaxLoggerLength": 4096,
  "IdleTimeout": 120,
  "HeaderTimeout": 30,
  "BodyTimeout": 60,
  "BodyTotalTimeout": 300,
  "WriteTimeout": 60,
  "MaxConnections": 0,
  "MaxBodyMemory": 268435456,
  "AllowedHosts": null
 },
 "CORS": {
  "Enable": false,
  "AllowOrigins": [
   "*"
  ],
  "AllowMethods": [
   "GET",
   "POST",
   "PUT",
   "DELETE",
   "PATCH"
  ],
  "AllowHeaders": null,
  "AllowCredentials": true,
  "MaxAge": 7200
 },
 "GZIP": {
  "Enable": false,
  "ExcludedExtentions": [
   ".png",
   ".gif",
   ".jpeg",
   ".jpg"
  ],
  "ExcludedPaths": null
 },
 "Log": {
  "Level": 3,
  "Format": "text",
  "Output": "stderr",
  "OutputFile": "data/kesto-server.log",
  "MaxAge": 10080,
  "RotationTime": 1440,
  "RotationSize": 104857600,
  "RotationCount": 0,
  "EnableHook": false,
  "HookLevels": [
   "info",
   "warn",
   "error"
  ],
  "Hook": "",
  "HookMaxThread": 1,
  "HookMaxBuffer": 512,
  "ReadingSummary": 0
 },
 "Redis": {
  "Type": "single",
  "Addrs": [
   "127.0.0.1:6379"
  ],
  "Password": "",
  "PoolSize": 10
 },
 "MQ": {
  "MQType": "mqtt",
  "TopicPrefix": "",
  "Delivery": "at-most-once"
 },
 "MQTT": {
  "Host": "127.0.0.1",
  "Port": 1883,
  "Username": "",
  "Password": "",
  "Workers": 0,
  "QueueDepth": 0,
  "ShareGroup": "",
  "MaxPayload": 1048576,
  "QueueBytes": 67108864,
  "ClientID": ""
 },
 "Mongo": {
  "Addr": "mongodb://kesto:******@127.0.0.1:27017",
  "DBName": "kesto",
  "PoolSize": 100,
  "HeartbeatInterval": 10,
  "MaxConnIdleTime": 60,
  "RefreshTimeout": 60,
  "HistoryLimit": 0
 },
 "RabbitMQ": {
  "Host": "127.0.0.1",
  "Port": 5672,
  "Username": "guest",
  "Password": "******",
  "VHost": "kesto",
  "Exchange": "",
  "Queue": "kesto-server",
  "MaxPayload": 1048576,
  "Prefetch": 0,
  "QueueBytes": 67108864
 },
 "API": {
  "Schema": "http",
  "Host": "127.0.0.1:9000",
  "Timeout": 60
 },
 "Standard": {
  "Enable": false,
  "TemperatureField": "WD",
  "Product": "refined"
 }
}
)");
}

TEST(IsDebugModeTest, ExactlyDebug) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{
           {"debug", true}, {"", false}, {"Debug", false}, {"release", false}, {"test", false}}) {
    Config c;
    c.RunMode = mode;
    EXPECT_EQ(c.IsDebugMode(), want) << mode;
  }
}

// Process-level behaviour of MustLoad and PrintWithJSON on the process's own record.
TEST(MustLoadTest, OnceAndPrint) {
  testing::internal::CaptureStdout();
  PrintWithJSON();  // nothing loaded: PrintConfig is false
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  MustLoad({SourceDir() + "/configs/yaml/example.yaml"});
  EXPECT_EQ(C().HTTP.Port, 8080);
  MustLoad({"/nonexistent/x.yaml"});  // a second call reads nothing, so cannot fail
  EXPECT_EQ(C().HTTP.Port, 8080);

  testing::internal::CaptureStdout();
  PrintWithJSON();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), FormatForPrint(C()));
}

TEST(MustLoadDeathTest, FatalLines) {
  const std::string stamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_EXIT(MustLoad({"app.yaml"}), ::testing::ExitedWithCode(1),
              stamp + "Fatal error config file: Config File \"app\" Not Found in \"\\[\\]\"\n$");

  std::string dir = testsupport::MakeTempDir("kesto-appconfig-death") + "/";
  std::ofstream(dir + "port.yaml") << "HTTP:\n  Port: many\n";
  std::ofstream(dir + "aes.yaml") << "Redis:\n  Password: AES()\n";
  std::ofstream(dir + "product.yaml") << "Standard:\n  Enable: true\n  Product: gasoil\n";
  EXPECT_EXIT(MustLoad({dir + "product.yaml"}), ::testing::ExitedWithCode(1),
              stamp + "Standard.Product: unknown value \"gasoil\" \\(\"refined\" or \"crude\"\\)\n$");
  EXPECT_EXIT(MustLoad({dir + "port.yaml"}), ::testing::ExitedWithCode(1),
              stamp +
                  "unable to decode into struct: 'HTTP.Port' expected an integer \\(int\\), got the text "
                  "\"many\"\n$");
  ::setenv(config::kKeyEnv, std::string(kKey).c_str(), 1);
  EXPECT_EXIT(MustLoad({dir + "aes.yaml"}), ::testing::ExitedWithCode(1),
              stamp + "解析密码错误,加密字符串错误\n$");
  ::unsetenv(config::kKeyEnv);
  testsupport::RemoveTree(dir);
}

}  // namespace
}  // namespace kesto::appconfig
