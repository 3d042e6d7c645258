// The MQTT variant of the bus client, on Eclipse Paho C++ (async client).

#include <mqtt/async_client.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/init/mq/handler_pool.h"
#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace kesto::mq {

namespace {

constexpr int kQoS = 0;
constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kDisconnectGrace = std::chrono::milliseconds(250);
constexpr int kMaxInFlight = 65535;
// Longest wait for the library to report that a subscribe, publish or unsubscribe is done.
// Sends over a live connection complete in milliseconds and a dead connection ends the
// process, so this only matters when the library never reports a completion — which
// happens, rarely, to publications under heavy load; the caller then gets an error instead of
// a thread blocked for ever.
constexpr auto kCompletionGuard = std::chrono::seconds(30);

Error FromException(const std::exception& e) { return Error::New(e.what()); }

// Waits for the outcome of `tok`; the library's own errors are thrown.
Error Await(const mqtt::token_ptr& tok, std::string_view what) {
  if (tok->wait_for(kCompletionGuard)) return {};
  return Error::New(fmt::format("MQTT {} not completed within {}s", what, kCompletionGuard.count()));
}

mqtt::create_options CreateOptions() {
  mqtt::create_options opts(MQTTVERSION_3_1_1);
  // The library refuses a publication ("No more messages can be buffered") once this many
  // are waiting to be sent, connected or not; its default of 100 is below what the handler
  // pool and other callers can have in flight. Every caller waits for its own send, so the
  // number in flight is bounded by the number of calling threads anyway.
  opts.set_max_buffered_messages(kMaxInFlight);
  // Never queue while disconnected: a publication then fails at once.
  opts.set_send_while_disconnected(false);
  return opts;
}

class MqttClient final : public MQ {
 public:
  MqttClient(const config::MQTT& cfg, const HandlerPoolOptions& pool_options)
      : pool_(pool_options), client_(cfg.DNS(), /*clientId=*/"", CreateOptions(), /*persistence=*/nullptr) {}

  ~MqttClient() override { Close(); }

  Error Connect(const config::MQTT& cfg) {
    mqtt::connect_options opts;
    opts.set_mqtt_version(MQTTVERSION_3_1_1);
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(kKeepAlive);
    opts.set_connect_timeout(kConnectTimeout);
    opts.set_automatic_reconnect(true);
    if (!cfg.Username.empty()) opts.set_user_name(cfg.Username);
    if (!cfg.Password.empty()) opts.set_password(cfg.Password);

    client_.set_message_callback([this](mqtt::const_message_ptr msg) { OnMessage(std::move(msg)); });
    client_.set_connected_handler([this](const std::string&) { OnConnected(); });
    client_.set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
    try {
      client_.connect(opts)->wait();
    } catch (const std::exception& e) {
      return FromException(e);
    }
    return {};
  }

  // Disconnects (once), then stops the handler pool.
  void Close() {
    std::call_once(closed_, [this] {
      try {
        if (client_.is_connected()) Await(client_.disconnect(kDisconnectGrace), "disconnect");
      } catch (const std::exception& e) {
        // Shutdown goes on; the broker drops the session by itself.
        logger::Debugf("MQTT disconnect: {}", e.what());
      }
      pool_.Shutdown();
    });
  }

  void AddCallback(std::shared_ptr<Callback> listener) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(listener));
  }

  Error Consume(const Context&, const std::vector<std::string>& parts, int split_count,
                Handler handler) override {
    const std::string filter = JoinTopic(parts, '/');
    {
      // Registered before subscribing so that no message between the broker's answer and
      // our return is missed; a later subscription to the same filter replaces the handler.
      std::unique_lock lk(subs_mu_);
      subs_[filter] = Subscription{split_count, std::make_shared<Handler>(std::move(handler))};
    }
    Error err;
    try {
      HandlerPool::WaitScope scope(&pool_);
      err = Await(client_.subscribe(filter, kQoS), "subscribe");
    } catch (const std::exception& e) {
      err = FromException(e);
    }
    if (err) {
      std::unique_lock lk(subs_mu_);
      subs_.erase(filter);
    }
    return err;
  }

  Error Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    try {
      HandlerPool::WaitScope scope(&pool_);
      return Await(
          client_.publish(JoinTopic(parts, '/'), payload.data(), payload.size(), kQoS, /*retained=*/false),
          "publish");
    } catch (const std::exception& e) {
      return FromException(e);
    }
  }

  Error UnSubscription(const Context&, const std::vector<std::string>& parts) override {
    const std::string filter = JoinTopic(parts, '/');
    try {
      HandlerPool::WaitScope scope(&pool_);
      if (Error err = Await(client_.unsubscribe(filter), "unsubscribe")) return err;
    } catch (const std::exception& e) {
      return FromException(e);
    }
    std::unique_lock lk(subs_mu_);
    subs_.erase(filter);
    return {};
  }

 private:
  struct Subscription {
    int split_count = 0;
    std::shared_ptr<Handler> handler;
  };

  // Runs on the MQTT library's thread: only finds the handlers and queues the work.
  void OnMessage(mqtt::const_message_ptr msg) {
    if (!msg) return;
    std::vector<std::pair<int, std::shared_ptr<Handler>>> targets;
    {
      std::shared_lock lk(subs_mu_);
      for (const auto& [filter, sub] : subs_) {
        if (TopicMatches(filter, msg->get_topic())) targets.emplace_back(sub.split_count, sub.handler);
      }
    }
    for (auto& target : targets) {
      auto result = pool_.Submit([msg, split_count = target.first, handler = std::move(target.second)] {
        const std::string& topic = msg->get_topic();
        (*handler)(topic, SplitTopic(topic, '/', split_count), std::string_view(msg->get_payload_str()));
      });
      if (result == HandlerPool::Result::kDropped) ReportDrop(msg->get_topic());
    }
  }

  // At most one record per second, so an overload does not also flood the log.
  void ReportDrop(const std::string& topic) {
    const auto now = std::chrono::steady_clock::now();
    ++dropped_;
    if (now - last_drop_report_ < std::chrono::seconds(1)) return;
    last_drop_report_ = now;
    logger::Errorf("MQTT消息处理队列已满，丢弃消息：{}（累计丢弃{}条）", topic, dropped_);
  }

  void OnConnected() {
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, {}", err.message());
    }
  }

  void OnLost(const std::string& cause) {
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, {}", err.message());
    }
    // The library gives no cause for a dropped socket; say what happened instead of nothing.
    logger::Fatalf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
  }

  // The pool outlives the library's client: callbacks still running while the client is
  // destroyed find a stopped pool, not a destroyed one.
  HandlerPool pool_;
  mqtt::async_client client_;

  // Only the exclusive side is used; held while listeners run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<Callback>> callbacks_;  // guarded by lock_

  std::shared_mutex subs_mu_;
  std::map<std::string, Subscription> subs_;  // by topic filter; guarded by subs_mu_

  std::once_flag closed_;

  // Only touched on the MQTT library's receiving thread.
  std::uint64_t dropped_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
};

}  // namespace

Error NewMQTTClient(const config::MQTT& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  return NewMQTTClient(cfg, HandlerPoolOptions{}, out, cleanup);
}

Error NewMQTTClient(const config::MQTT& cfg, const HandlerPoolOptions& pool, std::shared_ptr<MQ>* out,
                    Cleanup* cleanup) {
  std::shared_ptr<MqttClient> client;
  try {
    client = std::make_shared<MqttClient>(cfg, pool);
  } catch (const std::exception& e) {
    return FromException(e);  // e.g. an address the library does not accept
  }
  if (Error err = client->Connect(cfg)) return err;
  *out = client;
  *cleanup = [client] { client->Close(); };
  return {};
}

}  // namespace kesto::mq
