#pragma once
// Section records of the configuration, shared by the service library's components. Each
// field keeps its zero value when its key is absent from the file: the loader applies no
// defaults.

#include <cstdint>
#include <string>
#include <vector>

namespace kesto::config {

struct HTTP {
  std::string Host;  // empty: all interfaces; joined with Port as host:port
  std::int64_t Port = 0;
  std::string CertFile;  // TLS when both CertFile and KeyFile are non-empty
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;   // seconds for the graceful shutdown
  std::int64_t MaxContentLength = 0;  // most bytes of a request body that are read
  std::int64_t MaxLoggerLength = 0;   // longest body, in bytes, the request log includes
  // Time limits of the server, seconds (0 or negative: the default in brackets).
  std::int64_t IdleTimeout = 0;       // keep-alive connection waiting for a request [120]
  std::int64_t HeaderTimeout = 0;     // request line and header, from the first byte [30]
  std::int64_t BodyTimeout = 0;       // longest pause while a body arrives [60]
  std::int64_t BodyTotalTimeout = 0;  // the whole body, from the end of the header [300]
  std::int64_t WriteTimeout = 0;      // writing one answer [60]
  std::int64_t MaxConnections = 0;    // open connections [90% of the open-file limit]
  std::int64_t MaxBodyMemory = 0;     // bytes of request bodies held at once [256 MiB]
  // Host names (without port, any letter case) under which browsers may address the service
  // besides IP literals and "localhost"; "*" allows every name. See CrossSiteMiddleware.
  std::vector<std::string> AllowedHosts;
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;  // seconds
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;  // the key is spelled this way
  std::vector<std::string> ExcludedPaths;
};

// A text type with two tests; nothing in the service calls them.
struct LogHook {
  std::string value;
  bool IsGorm() const { return value == "gorm"; }
  bool IsMongo() const { return value == "mongo"; }
};

struct Log {
  std::int64_t Level = 0;  // 0 panic … 6 trace
  std::string Format;      // "json" or text
  std::string Output;      // "stdout", "stderr" or "file"
  std::string OutputFile;
  std::int64_t MaxAge = 0;        // minutes
  std::int64_t RotationTime = 0;  // minutes
  std::int64_t RotationSize = 0;  // bytes
  std::uint64_t RotationCount = 0;
  bool EnableHook = false;  // accepted, not acted on
  std::vector<std::string> HookLevels;
  LogHook Hook;
  std::int64_t HookMaxThread = 0;
  std::int64_t HookMaxBuffer = 0;
  // Seconds: > 0 replaces the info records written for single readings (an asset that is no
  // tank, a tank reading without a level) by one summary record per project and interval;
  // 0 or negative: one record per such reading.
  std::int64_t ReadingSummary = 0;
};

struct Redis {
  std::string Type;  // "cluster" in any letter case: cluster client
  std::vector<std::string> Addrs;
  std::string Password;
  std::int64_t PoolSize = 0;
};

struct MQ {
  std::string MQType;  // "rabbit" in any letter case: RabbitMQ; anything else MQTT
  std::string TopicPrefix;
  // "at-most-once" (also when empty) or "at-least-once"; any other value stops start-up.
  std::string Delivery;
};

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  // Threads that run subscription handlers; 0: max(32, 4 × hardware threads).
  std::uint64_t Workers = 0;
  // Received messages waiting for a handler thread, beyond which new ones are dropped;
  // 0: 8192.
  std::uint64_t QueueDepth = 0;
  // Shared-subscription group: when set, each subscription is "$share/<group>/<filter>", so
  // instances with the same group split the messages between them (each message goes to one
  // of them). Empty: ordinary subscriptions.
  std::string ShareGroup;
  // Largest received payload, in bytes, that is handled; a larger one is dropped before it is
  // queued (counted, and reported by a rate-limited error record). 0 or negative: 1 MiB.
  std::int64_t MaxPayload = 0;
  // Bytes of received messages (topic and payload) the handler queue holds, beyond which new
  // ones are dropped like those over QueueDepth. 0 or negative: 64 MiB.
  std::int64_t QueueBytes = 0;
  // Client id of a persistent session; required (and only used) with MQ.Delivery
  // "at-least-once", where the broker keeps the session's messages under this id.
  std::string ClientID;
  // "tcp://%s:%d"
  std::string DNS() const;
};

struct Mongo {
  std::string Addr;  // connection URI
  std::string DBName;
  std::uint64_t PoolSize = 0;
  std::uint16_t HeartbeatInterval = 0;  // seconds
  std::uint16_t MaxConnIdleTime = 0;    // seconds
  std::uint16_t RefreshTimeout = 0;     // seconds for one capacity-table refresh's read (0 = 60)
  std::uint32_t HistoryLimit = 0;       // replaced tables kept per tank in "guan_history" (0 = all)
};

struct RabbitMQ {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  // Largest delivered body, in bytes, that is handled; a larger one is dropped unread (counted,
  // and reported by a rate-limited error record). 0 or negative: 1 MiB.
  std::int64_t MaxPayload = 0;
  // Unacknowledged deliveries the broker sends ahead per subscription with MQ.Delivery
  // "at-least-once"; 0 or negative: the built-in default.
  std::int64_t Prefetch = 0;
  // Bytes of received deliveries (routing key and body) a subscription holds or handles, beyond
  // which it reads nothing more until handlers have freed room (nothing is dropped for it).
  // 0 or negative: 64 MiB.
  std::int64_t QueueBytes = 0;
  // "amqp://%s:%s@%s:%d/%s" with Username, Password, Host, Port, VHost inserted unescaped
  std::string DNS() const;
};

// The platform REST client's own configuration (section "API").
struct APIConfig {
  std::string Schema;  // "http" or "https"; empty becomes "http" in the client
  std::string Host;    // host[:port] of the REST gateway
  std::int64_t Timeout = 0;  // seconds; 0 becomes 60 in the client
};

// Standard volume at 20 °C and commercial mass of the live readings (section "Standard").
struct Standard {
  // Publish "VCF20", "TJ20" and "zhiliang20" beside "TJ" and "zhiliang"; false: readings are
  // published as without this section.
  bool Enable = false;
  // The reading's field that carries the product temperature in °C; empty: "WD".
  std::string TemperatureField;
  // "refined" (also when empty) or "crude"; any other value stops start-up.
  std::string Product;
};

}  // namespace kesto::config
