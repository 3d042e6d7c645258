#pragma once
// The MQTT variant of the bus client, on libmosquitto (contract at NewMQTTClient in mq.h).
//
// Threads: libmosquitto's one network thread reads the connection, runs the connection
// listeners and copies every received message into the handler pool, which runs the handlers
// on its workers. Publish, Consume and UnSubscription may be called from any thread: a
// publication only queues the packet for the network thread (QoS 0 waits for nothing), so a
// handler that publishes never waits for the thread that feeds it.
//
// At-least-once delivery (MQ.Delivery "at-least-once") changes four things:
// - Two connections, each with its own network thread. The subscription connection has a
//   persistent session (clean session off) under MQTT.ClientID and subscribes at QoS 1; the
//   publication connection (client id MQTT.ClientID + "-pub", clean session) publishes at QoS 1.
//   They are separate so that the receiving side can be held still at shutdown (below) while
//   the handlers' publications and their acknowledgements still flow.
// - The hand-off waits instead of dropping: with the pool's queue full, the subscription's
//   network thread waits for room, stops reading, and the broker keeps what follows (bounded
//   by its own per-client queue limit, e.g. mosquitto's max_queued_messages).
// - A lost connection is dialled again (1 s, doubling to 30 s) instead of ending the process;
//   on every new connection the subscriptions are sent again (idempotent when the broker kept
//   the session) and the listeners' Connect runs; Lost runs at every loss.
// - The library acknowledges a QoS 1 message when it receives it, before the handler runs. So
//   that a clean shutdown loses nothing, Close holds the subscription's network thread on the
//   next message (its acknowledgement not yet written), lets the pool finish what it holds,
//   waits for the acknowledgements of the publications, then cuts the subscription's socket
//   before anything more is written: the broker sends the held and unread messages again to
//   the next session. A SIGKILL loses what sat in the pool and its running handlers (the
//   hand-off window: at most QueueDepth + Workers messages, in practice the few in flight).
// - The resumed session delivers what the broker kept as soon as it is connected. So the
//   subscription connection is dialled only by StartConsuming, once the caller has registered
//   every subscription of the run (Consume before that only registers); then the forms of the
//   registered filters not in use are unsubscribed (with a share group, the plain filter an
//   earlier run without one left in the session), and the registered ones subscribed. A
//   message that no registered subscription matches can only come from a filter an earlier run
//   left in the session: it is dropped at once (its worker never waits), counted (unclaimed())
//   and reported by a rate-limited warning record, and the filter "<first>/<second>/#" its
//   topic falls under is unsubscribed, in both forms, with a warning record, so that the broker
//   keeps nothing more for it. (The service's filters all have that shape.) A share group left
//   or changed under the same client id cannot be named: its old form stays in the session.
// - A handler that returns kRetry (its publication failed) is run again on the same worker
//   after a pause (10 ms doubling to 1 s) until it returns kDone or Close gives up on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

  // Connects (see NewMQTTClient); on failure returns the error and no client. With
  // kAtLeastOnce `cfg.ClientID` must not be empty.
  static Error Connect(const config::MQTT& cfg, const HandlerPoolOptions& pool,
                       std::shared_ptr<MqttClient>* out);
  static Error Connect(const config::MQTT& cfg, const HandlerPoolOptions& pool, Delivery delivery,
                       std::shared_ptr<MqttClient>* out);

  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  ~MqttClient() override;  // Close()

  // Once: ends the subscriptions, waits until every message received so far has been handled
  // or `drain_limit` has passed (what is still queued then is dropped with an error record),
  // then disconnects after the queued publications are written (allowing at most 1 s more for
  // that) and stops the handler pool. Later calls do nothing. Not from a connection listener.
  // At-least-once: the subscriptions are kept (the session goes on without the client);
  // instead the next received message is held unacknowledged, and the publications'
  // acknowledgements are awaited within the same limit (at least 1 s) before disconnecting.
  void Close(std::chrono::milliseconds drain_limit = kDrainLimit);

  // "kesto-server-" followed by 10 random letters and digits; at-least-once: MQTT.ClientID.
  const std::string& client_id() const { return client_id_; }
  Delivery delivery() const { return delivery_; }
  // At-least-once: publications sent and not yet acknowledged by the broker (or queued).
  std::int64_t unacknowledged() const { return unsent_.load(); }
  // At-least-once: times the subscription's hand-off waited for room in a full queue, and
  // handler runs repeated after kRetry.
  std::uint64_t handoff_waits() const { return pool_.stats().waits; }
  std::uint64_t retries() const { return retries_.load(); }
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
  Error ConsumeAcked(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                     AckHandler handler) override;
  Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override;
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override;
  Error StartConsuming() override;
  bool IsConnected() override;
  // At-least-once: received messages that no registered subscription matched (dropped).
  std::uint64_t unclaimed() const { return unclaimed_.total(); }

 private:
  struct Subscription {
    std::string filter;
    int split_count = 0;
    std::shared_ptr<const AckHandler> handler;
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
  // The state of one connection; guarded by state_mu_.
  struct Link {
    bool connect_answered = false;  // the first CONNACK (or failure) arrived
    int connack = -1;               // its code
    int connect_failure = 0;        // a library error before any CONNACK
    bool connected = false;         // a connection was accepted once
    bool up = false;                // connected now
    bool disconnected = false;      // the connection ended after Close's disconnect
  };

  MqttClient(const HandlerPoolOptions& pool, Delivery delivery, std::string client_id);
  Error Start(const config::MQTT& cfg);
  // Creates and configures a handle (options, login, callbacks).
  Error NewHandle(const config::MQTT& cfg, const std::string& id, bool clean_session,
                  std::unique_ptr<mosquitto, MosquittoDeleter>* out);
  // Dials `m` and waits for the broker's answer (connect time limit), then starts its network
  // thread.
  Error Dial(const config::MQTT& cfg, mosquitto* m, Link MqttClient::*link);
  // The connection that publishes: the publication connection in at-least-once mode.
  mosquitto* publisher() const { return pub_ ? pub_.get() : mosq_.get(); }
  Link& LinkOf(mosquitto* m) { return m == pub_.get() ? pub_link_ : link_; }
  // Close's steps for at-least-once delivery.
  void CloseAtLeastOnce(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds drain_limit);
  // Network thread of the subscription: waits until Close has cut the connection (the held
  // message is then never acknowledged).
  void HoldUntilCut();

  // Sends a subscribe (`subscribe` true) or unsubscribe of `filters` and waits for the answer
  // until `deadline`.
  Error Request(bool subscribe, const std::vector<std::string>& filters,
                std::chrono::steady_clock::time_point deadline);
  void SetSubscription(const std::string& filter, std::shared_ptr<Subscription> sub);
  void SetSubscriptionLocked(const std::string& filter, std::shared_ptr<Subscription> sub);
  std::shared_ptr<const Subscriptions> CurrentSubscriptions() const;

  // Worker threads: a queued message goes to every matching subscription.
  void Deliver(std::string_view topic, std::string_view payload);
  // Worker threads, at-least-once: a message no registered subscription matches.
  void DropUnclaimed(std::string_view topic);
  // Sends a subscribe or unsubscribe of `sent` (the filters as the broker sees them) and waits
  // for the answer until `deadline`.
  Error RequestSent(bool subscribe, const std::vector<std::string>& sent,
                    std::chrono::steady_clock::time_point deadline);

  // libmosquitto's callbacks (network thread; the connect phase runs them on Start's thread).
  static void OnConnectCb(mosquitto* m, void* self, int rc);
  static void OnDisconnectCb(mosquitto* m, void* self, int rc);
  static void OnMessageCb(mosquitto* m, void* self, const mosquitto_message* msg);
  static void OnPublishCb(mosquitto* m, void* self, int mid);
  static void OnSubscribeCb(mosquitto* m, void* self, int mid, int qos_count, const int* granted_qos);
  static void OnUnsubscribeCb(mosquitto* m, void* self, int mid);
  void OnConnected();
  void OnReconnected();
  void OnLost(int rc);
  void OnAck(int mid, bool refused);
  void ReportDrop(std::string_view topic);

  const Delivery delivery_;
  const std::string client_id_;
  // QoS of subscriptions and publications: 0, or 1 for at-least-once.
  const int qos_;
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
  // At-least-once only: the publication connection.
  std::unique_ptr<mosquitto, MosquittoDeleter> pub_;
  // Set by Start once the network threads run; read by Close on the same thread or later.
  bool loop_running_ = false;
  bool pub_loop_running_ = false;

  // Only the exclusive side is used; held while listeners run.
  std::shared_mutex lock_;
  std::vector<std::shared_ptr<Callback>> callbacks_;  // guarded by lock_

  mutable std::mutex subs_mu_;
  // Serialises the subscribing calls with StartConsuming, so that a subscription registered
  // while receiving starts is subscribed exactly once.
  std::mutex consume_mu_;
  // The subscription connection is dialled (at once in at-most-once mode, by StartConsuming in
  // at-least-once mode); guarded by consume_mu_.
  bool receiving_ = false;
  // The settings, kept for the deferred dial.
  config::MQTT cfg_;
  // At-least-once: messages that no registered subscription matched.
  DropReporter unclaimed_;
  // At-least-once: filters left in the session and unsubscribed; guarded by subs_mu_. Bounded:
  // beyond kMaxStaleFilters unclaimed messages are still dropped and counted, nothing more is
  // unsubscribed.
  std::set<std::string> stale_filters_;
  std::map<std::string, std::shared_ptr<Subscription>> subs_;  // by filter; guarded by subs_mu_
  std::shared_ptr<const Subscriptions> snapshot_;              // guarded by subs_mu_; read-only copy

  std::mutex ack_mu_;
  std::condition_variable ack_cv_;
  std::map<int, Ack> acks_;  // by message id; guarded by ack_mu_

  // Connection state; guarded by state_mu_.
  std::mutex state_mu_;
  std::condition_variable state_cv_;
  Link link_;       // the subscription connection (the only one in at-most-once mode)
  Link pub_link_;   // the publication connection (at-least-once)
  bool cut_ = false;  // Close cut the subscription's socket: a held message is let go unhandled
  // Publication acknowledgements (unsent_ reaching 0) are awaited on this, under state_mu_.
  std::condition_variable acked_cv_;

  // Read by the network thread's disconnect callback while Close runs on another thread.
  std::atomic<bool> closing_{false};
  // Publications queued and not yet written (QoS 0) or not yet acknowledged (QoS 1). Atomic:
  // counted up by publishing threads, down by the network thread.
  std::atomic<std::int64_t> unsent_{0};
  // Set by Close once the drain's limit has passed: handlers stop repeating after kRetry.
  std::atomic<bool> give_up_{false};
  // Handler runs repeated after kRetry. Atomic: counted by workers, read by observers.
  std::atomic<std::uint64_t> retries_{0};

  std::once_flag closed_;

  // Only touched on the network thread.
  std::uint64_t dropped_reported_ = 0;
  std::chrono::steady_clock::time_point last_drop_report_{};
};

}  // namespace kesto::mq
