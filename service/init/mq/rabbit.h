#pragma once
// The RabbitMQ variant of the bus client, on rabbitmq-c (AMQP 0-9-1).
//
// Connections. rabbitmq-c connections are not thread-safe, so every use of one is serialised
// by its own lock, which is only ever held for calls that cannot block for long (see Time
// limits). The client keeps one connection for publications, with one long-lived channel in
// confirm mode (opened on the first publication, opened again after the broker closed it), and
// gives every subscription a connection of its own, dialled with the same settings.
//
// Publications. Many publications may wait for their confirmations at once: each is written
// under the connection's lock with the next delivery tag of the channel and then waits for the
// basic.ack / basic.nack of its tag (the broker confirms several at once with "multiple");
// whichever waiting publication finds nobody reading reads what has arrived for all of them.
// With MQ.Delivery "at-least-once" conversions are published persistent (delivery mode 2),
// otherwise not persistent (1).
//
// Subscriptions. A subscription's task reads its deliveries and hands them to the
// subscription's handler threads (RabbitOptions::handlers): deliveries with the same routing
// key (the same asset) always go to the same thread, so they are handled one at a time in
// delivery order, while deliveries of different keys are handled at the same time. At most
// the window (RabbitOptions::prefetch) of deliveries, and about RabbitOptions::queue_bytes of
// their bytes (routing key and body), are held or handled at once; while either is full
// nothing more is read, so a slow handler slows the broker down through TCP (at-least-once:
// the broker keeps the rest unacknowledged) instead of filling memory, and a slow project never
// delays another. Nothing is dropped for either bound. A delivery is read whenever the bytes
// held are below the bound, so a subscription that holds nothing always takes the next one and
// at most the bound plus one delivery is held. Heartbeats (10 s) are serviced by the tasks
// while they wait and by a keeper thread for the publication connection and for tasks waiting
// for room in their window or their bytes; a stopping subscription that waits for room still
// ends within its drain limit.
//
// Delivery. At-most-once (the default): the queue is auto-delete (the broker removes it, with
// whatever it holds, once its last consumer is gone) and deliveries are acknowledged as they
// are sent. At-least-once: the queue is durable and not auto-delete (it outlives every
// instance), the broker sends at most `prefetch` unacknowledged deliveries ahead, and each
// delivery is acknowledged (basic.ack) only once its handler returned kDone — for the live
// conversion: once the broker confirmed the conversion, or the reading can never be
// converted. A kRetry delivery is handed back (basic.nack, requeue) after a back-off that grows
// with consecutive retries (RabbitOptions::retry_first … retry_cap), so that a broken exchange
// does not make the broker and the service spin; such hand-backs are counted and reported by
// at most one error record per 10 s. A delivery whose connection was lost before its handler
// ended is not acknowledged at all: the broker delivers it again (with the "redelivered" flag,
// counted), so a reading may be converted more than once. A queue declared in one mode cannot
// be declared in the other (the broker refuses the other auto-delete property).
//
// Lost connections. A subscription whose connection drops (broker restart, network failure,
// the broker closing the channel or cancelling the consumer) writes an error record naming
// its routing key and queue and the cause, then dials again with capped back-off (1 s
// doubling to 30 s, each failed attempt logged), declares its queue, exchange and binding
// again and resumes consuming. The publication connection is re-dialled the same way by a
// thread of its own; a publication attempted while it is down fails at once with the
// connection's error. With at-most-once delivery, readings that reach the broker while a
// subscription is reconnecting are not queued for it (its queue is auto-delete, see NewQueue).
//
// Time limits. Every call that waits for the broker is bounded: a publication waits for its
// confirmation at most until its deadline (RabbitOptions::publish_timeout, or the context's
// deadline when that comes earlier), and fails at once while the broker has blocked the
// connection (connection.blocked, sent under a memory or disk alarm); other RPCs are bounded by
// 30 s (login 12 s, close 5 s); a delivery's body must arrive within 30 s. A publication waits
// for the connection's lock only until its deadline, and the lock is never held across a wait,
// so the keeper services heartbeats (and reads the broker's confirmations and notifications)
// whatever the publications do. A write that the
// broker does not read (a large body into a blocked connection) is cut off by the keeper at the
// publication's deadline: the socket is shut down, the publication fails and the connection is
// dialled again.
//
// Large deliveries. A delivery whose body is larger than RabbitMQ.MaxPayload (1 MiB by default)
// is read off the connection without being kept and dropped before the handler sees it; it is
// counted (dropped_too_large) and reported by at most one error record per 10 s.
//
// Stopping. UnSubscription and Close stop a subscription by draining it: the consumer is
// cancelled, and every delivery the broker sent before confirming the cancel (these are
// already acknowledged, so they exist nowhere else) is still handed to the handler, up to a
// time limit; a handler in progress always finishes. Close drains every subscription before
// it closes the publication connection, so the handlers' own publications go out. With
// at-least-once delivery whatever is not handled by then is simply not acknowledged and comes
// back to the next consumer.

//
// Converting subscriptions (ConsumeConverting, the live path). One thread per subscription is
// its event loop: it reads the deliveries, runs the handler's conversion, publishes the
// conversion on a connection of the subscription's own (one channel in confirm mode, opened
// again after the broker closed it) and reads that connection's confirmations, without waiting
// for any one of them — no handler threads, no lock on the way, no wake-up per message. Per
// routing key, and for the whole subscription, deliveries are converted and published in their
// delivery order. The deliveries and publications in flight are kept in a ConfirmWindow
// (confirm_window.h) bounded by the window (RabbitOptions::prefetch) and by
// RabbitOptions::queue_bytes of the deliveries' routing keys and bodies; while it is full — or
// the subscription pauses after a hand-back — the loop takes no further delivery but still
// reads confirmations and keeps both connections' heartbeats. basic.ack / basic.nack with
// "multiple" settle a prefix of the publications; the publication time limit is checked at the
// window's head; a channel or connection the broker closes fails every outstanding publication
// with the broker's reason; a publication while the broker blocks the connection (a resource
// alarm) or while its connection is down fails at once (the connection is dialled again with
// back-off on a later conversion). Each settled publication runs its completion. At-least-once:
// one basic.ack with "multiple" acknowledges the longest prefix of finished deliveries (converted
// and confirmed, or ended without a publication); a delivery whose publication failed is handed
// back (basic.nack, requeue) before it, and the subscription then takes nothing for the
// retry back-off. Every write of the loop is bounded by the publication time limit (the keeper
// shuts a connection down past it). Stopping drains as above: the deliveries sent before the
// cancel are converted, their confirmations awaited within the drain limit (those still
// outstanding then fail), the final acknowledgement sent, and both connections closed.

#include <amqp.h>

#include <atomic>
#include <deque>
#include <map>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/init/mq/drop_reporter.h"
#include "service/init/mq/mq.h"

namespace kesto::mq {

// What is needed to (re)dial the broker, already decoded; the "amqp://…" text of the section
// is never used to connect and never logged (it holds the password).
struct AmqpSettings {
  std::string host;
  int port = 0;
  std::string vhost;  // empty means "/"
  std::string user;
  std::string password;
  int heartbeat_seconds = 10;
};

// Decodes the user name, password or virtual host of the configuration the way an AMQP URL's
// parts are decoded ("%2F" is "/", "p%40ss" is "p@ss"; "+" stays "+"). Text without "%" is
// returned unchanged. A "%" not followed by two hexadecimal digits fails with
// "invalid percent-escape at byte N" (N counted from 0), which never quotes the text itself.
Error PercentDecode(std::string_view text, std::string* out);

// Settings of the RabbitMQ variant that the configuration does not carry.
struct RabbitOptions {
  // Waits between reconnection attempts of a lost connection: the first one, doubled after
  // every failed attempt up to the cap; back to the first after a success.
  std::chrono::milliseconds reconnect_first{1000};
  std::chrono::milliseconds reconnect_cap{30000};
  // How long a stopping subscription (Close, UnSubscription) keeps handing over deliveries
  // that reached it before the broker confirmed the cancel. Close waits this long plus the
  // handler in progress.
  std::chrono::milliseconds drain_limit{10000};
  // Longest wait of one publication (for the publication lock and for the broker's
  // confirmation); a context deadline that comes earlier takes its place.
  std::chrono::milliseconds publish_timeout{5000};
  // Largest delivered body that is handed to a handler; 0 picks kDefaultMaxPayload.
  std::size_t max_payload = 0;
  // MQ.Delivery: the queue's lifetime, acknowledgements and persistence (see Delivery above).
  Delivery delivery = Delivery::kAtMostOnce;
  // The window of a subscription: deliveries held or being handled at once; with at-least-once
  // delivery also the broker's prefetch (unacknowledged deliveries sent ahead). 0 picks
  // kDefaultPrefetch.
  int prefetch = 0;
  // Handler threads of a subscription; 0 picks kDefaultHandlers.
  int handlers = 0;
  // Bytes (routing key and body) of the deliveries a subscription holds or handles, beyond
  // which it reads nothing more until handlers have freed room (see Subscriptions above);
  // 0 picks kDefaultSubscriptionBytes.
  std::size_t queue_bytes = 0;
  // Back-off before a kRetry delivery is handed back: the first, doubled with every
  // consecutive retry of the subscription up to the cap; a kDone starts over.
  std::chrono::milliseconds retry_first{100};
  std::chrono::milliseconds retry_cap{5000};
};

// RabbitMQ.Prefetch when not set (chosen by measurement, see the README's benchmarks).
inline constexpr int kDefaultPrefetch = 1024;
// Handler threads per subscription when not set: enough publications in flight that the
// broker's confirmation round trip does not bound the rate.
inline constexpr int kDefaultHandlers = 32;
// RabbitMQ.QueueBytes when not set: the same as MQTT.QueueBytes (64 MiB).
inline constexpr std::size_t kDefaultSubscriptionBytes = std::size_t{64} << 20;

// A mutex whose lock can be waited for until a deadline (a flag under a mutex with a condition
// variable rather than a timed mutex, whose timed waits ThreadSanitizer cannot follow).
// Usable with std::lock_guard and std::unique_lock.
class BoundedMutex {
 public:
  void lock();
  bool try_lock();
  // False when the lock was not free by `deadline`.
  bool try_lock_until(std::chrono::steady_clock::time_point deadline);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

// Capped exponential back-off: Next() gives first, 2×first, 4×first … up to cap.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap);
  std::chrono::milliseconds Next();
  void Reset();  // the next wait is `first` again

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds next_;
};

// A one-way stop signal for tasks that wait in poll(): once Raise() is called, fd() stays
// readable for good (an eventfd that is never read).
class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  ~StopSignal();
  void Raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_; }
  // Waits up to `wait`; true when the signal was raised (before or during the wait).
  bool WaitFor(std::chrono::milliseconds wait) const;

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};  // read without a lock by every waiting task
};

// One AMQP connection. Every call into rabbitmq-c for it happens with mu() held.
class AmqpConnection {
 public:
  // What the publication connection knows of its confirm-mode channel; guarded by
  // confirm_mu() (taken after mu() where both are held).
  struct Confirms {
    bool channel_open = false;   // opened and in confirm mode
    std::uint64_t epoch = 0;     // counts the channel's openings; a closing fails the waiters
    // Why the broker closed each of the latest openings, by epoch: a publication still waiting
    // on an opening that another publication has since replaced fails with the reason of its
    // own opening, not a generic one. Bounded to the last kClosedKept openings.
    static constexpr std::size_t kClosedKept = 16;
    std::map<std::uint64_t, std::string> closed;
    std::uint64_t next_tag = 1;  // delivery tag of the next publication
    // Publications waiting for their confirmation, by opening (epoch) and tag — a reopened
    // channel numbers its tags from 1 again, so a tag alone could name a publication of an
    // earlier opening: false while unsettled, true once settled; `refused` holds the settled
    // ones the broker refused (basic.nack). Each publication removes its own entries.
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    std::map<Key, bool> waiting;
    std::map<Key, bool> refused;
    bool reading = false;  // a waiting publication is reading the connection for all of them
  };

  // Opens the socket (30 s limit) and logs in. The error is the cause only, e.g.
  // "dial tcp 127.0.0.1:5672: connect: Connection refused". When `cancel_fd` (if not -1)
  // becomes readable, a TCP connect in progress is abandoned ("dial cancelled").
  static Error Dial(const AmqpSettings& settings, std::unique_ptr<AmqpConnection>* out, int cancel_fd = -1);
  AmqpConnection(const AmqpConnection&) = delete;
  AmqpConnection& operator=(const AmqpConnection&) = delete;
  ~AmqpConnection();  // releases the state without a close handshake

  BoundedMutex& mu() { return mu_; }
  amqp_connection_state_t state() { return state_; }  // with mu() held
  const AmqpSettings& settings() const { return settings_; }
  int fd() const { return fd_; }
  // The heartbeat period agreed with the broker at login, in seconds; 0 when off.
  int heartbeat_seconds() const { return heartbeat_seconds_; }

  // A connection that failed once (socket error, connection closed by the broker, an RPC
  // without answer in time) is dead: later calls fail at once with Dead() (with mu() held).
  // dead() may be read without the lock.
  bool dead() const { return dead_.load(); }
  Error Dead() const;
  // True between the broker's connection.blocked and connection.unblocked (a resource alarm:
  // the broker reads nothing from publishing connections meanwhile). Read without the lock.
  bool blocked() const { return blocked_.load(); }
  std::string BlockedReason() const;  // with mu() held
  Confirms& confirms() { return confirms_; }  // with confirm_mu() held
  std::mutex& confirm_mu() { return confirm_mu_; }
  // Notified whenever a confirmation, a channel closing or the connection's end is seen.
  std::condition_variable& confirm_cv() { return confirm_cv_; }
  // The time (steady ms, 0: none) by which a write in progress must end; Abort() past it.
  void ArmWriteDeadline(std::int64_t ms) { write_deadline_ms_.store(ms); }
  std::int64_t write_deadline_ms() const { return write_deadline_ms_.load(); }
  // Shuts the socket down, so that a read or write blocked in another thread fails at once.
  // Callable without mu(); the connection is dead once that failure is seen.
  void Abort();
  // Sets the longest wait of the RPCs that follow (with mu() held).
  void SetRpcTimeout(std::chrono::milliseconds limit);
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
  // Reads and handles what is waiting without blocking: heartbeats in both directions, a
  // connection.close from the broker, connection.blocked / unblocked, and on the publication
  // channel basic.ack / basic.nack and channel.close (recorded in confirms()).
  void ServiceHeartbeats();
  // Sends one heartbeat frame.
  void SendHeartbeat();
  // Records the broker's connection.blocked / connection.unblocked; false for any other method.
  bool OnBlocking(const amqp_method_t& method);

 private:
  AmqpConnection() = default;
  void OnMethod(amqp_channel_t channel, const amqp_method_t& method);

  BoundedMutex mu_;
  amqp_connection_state_t state_ = nullptr;
  AmqpSettings settings_;
  int fd_ = -1;
  int heartbeat_seconds_ = 0;
  // Atomic: set under mu_, read without it by the redialer, IsConnected and the keeper.
  std::atomic<bool> dead_{false};
  std::string dead_reason_;  // guarded by mu_
  // Atomic: set under mu_ from the broker's notifications, read by publishers before they wait.
  std::atomic<bool> blocked_{false};
  std::string blocked_reason_;  // guarded by mu_
  std::mutex confirm_mu_;
  std::condition_variable confirm_cv_;
  Confirms confirms_;  // guarded by confirm_mu_
  // Atomic: armed by a publisher around a write, checked by the keeper without mu_.
  std::atomic<std::int64_t> write_deadline_ms_{0};
};

class Rabbit final : public MQ, public std::enable_shared_from_this<Rabbit> {
 public:
  // Wraps the connection used for publications; subscriptions dial their own connections with
  // the same settings, and lost connections are dialled again with them.
  static std::shared_ptr<Rabbit> NewRabbit(std::unique_ptr<AmqpConnection> conn, RabbitOptions options = {});
  ~Rabbit() override;

  void AddCallback(std::shared_ptr<Callback> listener) override;  // listeners are never called
  Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                Handler handler) override;
  // With at-least-once delivery each delivery is acknowledged once `handler` returned kDone,
  // and handed back for a new delivery after kRetry (see Delivery above); with at-most-once
  // delivery the disposition is ignored. Consume is this with a handler that is always kDone.
  Error ConsumeAcked(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                     AckHandler handler) override;
  // The converting subscription: see "Converting subscriptions" above. Dials both of its
  // connections before it returns.
  Error ConsumeConverting(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                          ConvertHandler handler, std::chrono::milliseconds publish_timeout) override;
  // Waits for the broker's confirmation until the publication's deadline (see Time limits);
  // a channel the broker closed over this publication (a missing exchange, for instance) or a
  // basic.nack is a failure. Fails at once while the publication connection is down or blocked.
  Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) override;
  // Drains and ends the matching subscriptions (see the top of this file) without waiting.
  Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) override;
  bool IsConnected() override;

  // Declares the queue: durable, not exclusive, and auto-delete unless `delivery` is
  // at-least-once. Not exclusive, so that several service instances (each with its own
  // connection) consume one queue as competing consumers; auto-delete (at-most-once), so the
  // broker removes it — with whatever it holds — once the last consumer is gone; not
  // auto-delete (at-least-once), so it keeps the readings that arrive while no instance runs.
  // `queue` receives the name the broker answered with. With conn.mu() held.
  static Error NewQueue(AmqpConnection& conn, amqp_channel_t channel, const std::string& name,
                        std::string* queue, Delivery delivery = Delivery::kAtMostOnce);
  // Declares the exchange: topic, durable, not auto-delete, not internal. Names beginning with
  // "amq." are reserved by the broker (it creates no new ones and refuses other properties for
  // its own): they are checked passively instead, so "amq.topic" — where the broker's MQTT
  // plugin publishes — works as it is. With conn.mu() held.
  static Error NewExchange(AmqpConnection& conn, amqp_channel_t channel, const std::string& name);

  // Drains the subscriptions (bounded by RabbitOptions::drain_limit; running handlers finish),
  // then stops reconnecting and closes the publication connection last; a failed close writes
  // "rabbitmq close error: %s". Idempotent. Returns within drain_limit + publish_timeout (a
  // handler's publication in progress) + 10 s (two close handshakes of at most 5 s, skipped
  // for a connection the broker has blocked), also against a broker that answers nothing.
  void Close();

  // Deliveries dropped unhandled because their body was larger than the limit.
  std::uint64_t dropped_too_large() const;
  // Deliveries that arrived with the broker's "redelivered" flag (delivered before to a
  // consumer that did not acknowledge them), and deliveries handed back after kRetry.
  std::uint64_t redelivered() const { return redelivered_->load(); }
  std::uint64_t handed_back() const;
  // Bytes (routing keys and bodies) of the deliveries the subscriptions hold or handle now,
  // over all of them; the most one subscription has held at once since the client was made;
  // and the bound of every subscription that has not ended, added up.
  std::uint64_t held_bytes() const { return held_bytes_->load(); }
  std::uint64_t held_bytes_high_water() const { return held_high_water_->load(); }
  std::uint64_t held_byte_capacity();

 private:
  struct Subscription;
  class Pipeline;
  Rabbit(std::unique_ptr<AmqpConnection> conn, RabbitOptions options);
  std::shared_ptr<AmqpConnection> PublicationConnection();
  void Keeper();
  void Redialer();
  static void Serve(std::shared_ptr<Subscription> sub);
  static Error ServeConnection(Subscription& sub, const std::shared_ptr<AmqpConnection>& c);
  static void HandleLane(std::shared_ptr<Subscription> sub, std::size_t lane);
  static bool Reconnect(Subscription& sub, Backoff& backoff, Error cause);
  static void ServePipeline(std::shared_ptr<Subscription> sub);
  void ForgetEnded();  // with subs_mu_ held
  std::shared_ptr<Subscription> NewSubscription(const Context& ctx, const std::vector<std::string>& parts,
                                                int split_count);

  const AmqpSettings settings_;
  const RabbitOptions options_;
  // Derived from the agreed heartbeat: how often the keeper runs and subscriptions wake up,
  // and how often a heartbeat goes out for a subscription busy in its handler (0: never).
  std::chrono::milliseconds tick_{1000};
  std::int64_t busy_beat_ms_ = 0;

  std::mutex pub_mu_;
  std::shared_ptr<AmqpConnection> conn_;  // publications; guarded by pub_mu_ (the redialer swaps it)
  // Counts drops of over-large deliveries of every subscription and rate-limits their record.
  std::shared_ptr<DropReporter> too_large_;
  // Counts hand-backs (kRetry) of every subscription and rate-limits their record.
  std::shared_ptr<DropReporter> handed_back_;
  // Atomic: counted by the subscriptions' tasks, read by anyone.
  std::shared_ptr<std::atomic<std::uint64_t>> redelivered_;
  // Atomic: changed by the subscriptions' tasks and handler threads, read by anyone.
  std::shared_ptr<std::atomic<std::uint64_t>> held_bytes_;
  std::shared_ptr<std::atomic<std::uint64_t>> held_high_water_;

  std::mutex subs_mu_;
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by subs_mu_
  bool closed_ = false;                              // guarded by subs_mu_

  StopSignal closing_;  // ends the keeper and the redialer
  std::thread keeper_;
  std::thread redialer_;
};

// NewRabbitClient (mq.h) with the subscriptions' delivery guarantee (MQ.Delivery) and the
// section's Prefetch and QueueBytes.
Error NewRabbitClient(const config::RabbitMQ& cfg, Delivery delivery, std::shared_ptr<MQ>* out, Cleanup* cleanup);

}  // namespace kesto::mq
