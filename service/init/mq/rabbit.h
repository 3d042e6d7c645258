#pragma once
// The RabbitMQ variant of the bus client, on rabbitmq-c (AMQP 0-9-1).
//
// Connections. rabbitmq-c connections are not thread-safe, so every use of one is serialised
// by its own mutex. The client keeps one connection, `conn`, for publications (each one on a
// channel of its own that is closed again before the next publication starts, so channels
// never pile up), and gives every subscription a connection of its own, dialled with the
// same settings. A subscription's task reads its deliveries and calls the handler itself,
// one message at a time and in delivery order; while the handler runs nothing is read, so a
// slow handler slows the broker down through TCP instead of filling memory, and a slow
// project never delays another. Heartbeats (10 s) are serviced by the tasks while they wait
// and by a keeper thread for the publication connection and for tasks busy in a handler.

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/mq/mq.h"

namespace kesto::mq {

// What is needed to (re)dial the broker; the "amqp://…" text of the section is never used to
// connect (its parts are inserted unescaped) and never logged (it holds the password).
struct AmqpSettings {
  std::string host;
  int port = 0;
  std::string vhost;  // empty means "/"
  std::string user;
  std::string password;
  int heartbeat_seconds = 10;
};

// One AMQP connection. Every call into rabbitmq-c for it happens with mu() held.
class AmqpConnection {
 public:
  // Opens the socket (30 s limit) and logs in. The error is the cause only, e.g.
  // "dial tcp 127.0.0.1:5672: connect: Connection refused".
  static Error Dial(const AmqpSettings& settings, std::unique_ptr<AmqpConnection>* out);
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;
  ~AmqpConnection();  // releases the state without a close handshake

  std::mutex& mu() { return mu_; }
  amqp_connection_state_t state() { return state_; }  // with mu() held
  const AmqpSettings& settings() const { return settings_; }
  int fd() const { return fd_; }
  // The heartbeat period agreed with the broker at login, in seconds; 0 when off.
  int heartbeat_seconds() const { return heartbeat_seconds_; }

  // With mu() held. A connection that failed once (socket error, connection closed by the
  // broker) is dead: later calls fail at once with Dead().
  bool dead() const { return dead_; }
  Error Dead() const;
  // Converts an RPC reply into an error; answers a broker's channel.close / connection.close
  // with the matching close-ok, so the channel (or connection) is then closed on both sides.
  Error ReplyError(const amqp_rpc_reply_t& reply, amqp_channel_t channel);
  Error StatusError(int status);

  Error OpenChannel(amqp_channel_t channel);
  // Closes the channel (close handshake). An exception the broker raised on the channel before
  // (for instance after a publication to a missing exchange) is returned.
  Error CloseChannel(amqp_channel_t channel);
  // connection.close handshake (waiting at most 5 s for the broker); the connection is dead
  // afterwards.
  Error Close();
  // Reads and handles what is waiting without blocking (heartbeats in both directions).
  void ServiceHeartbeats();
  // Sends one heartbeat frame.
  void SendHeartbeat();

 private:
  AmqpConnection() = default;
  std::mutex mu_;
  amqp_connection_state_t state_ = nullptr;
  AmqpSettings settings_;
  int fd_ = -1;
  int heartbeat_seconds_ = 0;
  bool dead_ = false;
  std::string dead_reason_;
};

class Rabbit final : public MQ, public std::enable_shared_from_this<Rabbit> {
 public:
  // Wraps the connection used for publications; subscriptions dial their own connections with
  // the same settings.
  static std::shared_ptr<Rabbit> NewRabbit(std::unique_ptr<AmqpConnection> conn);
  ~Rabbit() override;

  void AddCallback(std::shared_ptr<Callback> listener) override;  // listeners are never called
  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                Handler handler) override;
  Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override;

  // Declares the queue: durable, auto-delete, not exclusive. `queue` receives the name the
  // broker answered with. With conn->mu() held.
  static Error NewQueue(AmqpConnection& conn, amqp_channel_t channel, const std::string& name,
                        std::string* queue);
  // Declares the exchange: topic, durable, not auto-delete, not internal. Names beginning with
  // "amq." are reserved by the broker (it creates no new ones and refuses other properties for
  // its own): they are checked passively instead, so "amq.topic" — where the broker's MQTT
  // plugin publishes — works as it is. With conn->mu() held.
  static Error NewExchange(AmqpConnection& conn, amqp_channel_t channel, const std::string& name);

  // Ends the subscriptions (running handlers finish) and closes every connection; a failed
  // close writes "rabbitmq close error: %s". Idempotent.
  void Close();

 private:
  struct Subscription;
  explicit Rabbit(std::unique_ptr<AmqpConnection> conn);
  void Keeper();
  static void Serve(std::shared_ptr<Subscription> sub);

  std::unique_ptr<AmqpConnection> conn_;  // publications
  // Derived from the agreed heartbeat: how often the keeper runs and subscriptions wake up,
  // and how often a heartbeat goes out for a subscription busy in its handler (0: never).
  std::chrono::milliseconds tick_{1000};
  std::int64_t busy_beat_ms_ = 0;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by subs_mu_
  bool closed_ = false;                              // guarded by subs_mu_

  std::mutex keeper_mu_;
  std::condition_variable keeper_cv_;
  bool keeper_stop_ = false;  // guarded by keeper_mu_
  std::thread keeper_;
};

}  // namespace kesto::mq
