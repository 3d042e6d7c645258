#pragma once
// The MQTT variant of the bus client, on libmosquitto (contract at NewMQTTClient in mq.h).
//
// Threads: libmosquitto's one network thread reads the connection, runs the connection
// listeners and copies every received message into the handler pool, which runs the handlers
// on its workers. Publish, Consume and UnSubscription may be called from any thread: a
// publication only queues the packet for the network thread (QoS 0 waits for nothing), so a
// handler that publishes never waits for the thread that feeds it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "service/init/mq/drop_reporter.h"
#include "service/init/mq/handler_pool.h"
#include "service/init/mq/mq.h"

struct mosquitto;
struct mosquitto_message;

namespace kesto::mq {

class MqttClient final : public MQ {
 public:
  // Default limit of the clean-up's drain (Close).
  static constexpr std::chrono::milliseconds kDrainLimit{5000};

  // Connects (see NewMQTTClient); on failure returns the error and no client.
  static Error Connect(const config::MQTT& cfg, const HandlerPoolOptions& pool,
                       std::shared_ptr<MqttClient>* out);

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  ~MqttClient() override;  // Close()

  // Once: ends the subscriptions, waits until every message received so far has been handled
  // or `drain_limit` has passed (what is still queued then is dropped with an error record),
  // then disconnects after the queued publications are written (allowing at most 1 s more for
  // that) and stops the handler pool. Later calls do nothing. Not from a connection listener.
  void Close(std::chrono::milliseconds drain_limit = kDrainLimit);

  // "kesto-server-" followed by 10 random letters and digits.
  const std::string& client_id() const { return client_id_; }
  // The pool's counters (received messages are its "queued" and "dropped").
  HandlerPool::Stats pool_stats() const { return pool_.stats(); }
  std::size_t pool_workers() const { return pool_.workers(); }
  std::size_t pool_capacity() const { return pool_.capacity(); }
  std::size_t pool_byte_capacity() const { return pool_.byte_capacity(); }
  // Received messages dropped unqueued because their payload was over MQTT.MaxPayload.
  std::uint64_t dropped_too_large() const { return too_large_.total(); }
  std::size_t max_payload() const { return max_payload_; }

  void AddCallback(std::shared_ptr<Callback> listener) override;
  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                Handler handler) override;
  Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override;
  bool IsConnected() override;

 private:
  struct Subscription {
    std::string filter;
    int split_count = 0;
    std::shared_ptr<const Handler> handler;
  };
  using Subscriptions = std::vector<Subscription>;
  struct MosquittoDeleter {
    void operator()(mosquitto* m) const;
  };
  // A subscribe or unsubscribe waiting for the broker's answer.
  struct Ack {
    bool done = false;
    bool refused = false;
  };

  explicit MqttClient(const HandlerPoolOptions& pool);
  Error Start(const config::MQTT& cfg);

  // Sends a subscribe (`subscribe` true) or unsubscribe of `filters` and waits for the answer
  // until `deadline`.
  Error Request(bool subscribe, const std::vector<std::string>& filters,
                std::chrono::steady_clock::time_point deadline);
  void SetSubscription(const std::string& filter, std::shared_ptr<Subscription> sub);
  std::shared_ptr<const Subscriptions> CurrentSubscriptions() const;

  // Worker threads: a queued message goes to every matching subscription.
  void Deliver(std::string_view topic, std::string_view payload);

  // libmosquitto's callbacks (network thread; the connect phase runs them on Start's thread).
  static void OnConnectCb(mosquitto* m, void* self, int rc);
  static void OnDisconnectCb(mosquitto* m, void* self, int rc);
  static void OnMessageCb(mosquitto* m, void* self, const mosquitto_message* msg);
  static void OnPublishCb(mosquitto* m, void* self, int mid);
  static void OnSubscribeCb(mosquitto* m, void* self, int mid, int qos_count, const int* granted_qos);
  static void OnUnsubscribeCb(mosquitto* m, void* self, int mid);
  void OnConnected();
  void OnLost(int rc);
  void OnAck(int mid, bool refused);
  void ReportDrop(std::string_view topic);

  const std::string client_id_;
  // MQTT.ShareGroup; fixed by Start before the first subscription.
  std::string share_group_;
  // MQTT.MaxPayload; fixed by Start before the network thread runs.
  std::size_t max_payload_ = kDefaultMaxPayload;
  // Payloads over max_payload_, dropped on the network thread before they are queued.
  DropReporter too_large_;
  // The pool outlives the library's handle: the network thread is stopped (in Close) before
  // the pool, so no message arrives at a stopped or destroyed pool.
  HandlerPool pool_;
  std::unique_ptr<mosquitto, MosquittoDeleter> mosq_;
  // Set by Start once the network thread runs; read by Close on the same thread or later.
  bool loop_running_ = false;

  // Only the exclusive side is used; held while listeners run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<Callback>> callbacks_;  // guarded by lock_

  mutable std::mutex subs_mu_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;  // by filter; guarded by subs_mu_
  std::shared_ptr<const Subscriptions> snapshot_;              // guarded by subs_mu_; read-only copy

  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  std::map<int, Ack> acks_;  // by message id; guarded by ack_mu_

  // Connection state; guarded by state_mu_.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  bool connect_answered_ = false;  // the first CONNACK (or failure) arrived
  int connack_ = -1;               // its code
  int connect_failure_ = 0;        // a library error before any CONNACK
  bool connected_ = false;         // a connection was accepted; losing it ends the process
  bool disconnected_ = false;      // the connection ended after Close's disconnect

  // Read by the network thread's disconnect callback while Close runs on another thread.
  std::atomic<bool> closing_{false};
  // Publications queued and not yet written. Atomic: counted up by publishing threads, down
  // by the network thread.
  std::atomic<std::int64_t> unsent_{0};

  std::once_flag closed_;

  // Only touched on the network thread.
  std::uint64_t dropped_reported_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
};

}  // namespace kesto::mq
