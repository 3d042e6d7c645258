#pragma once
// The message bus client: one interface with an MQTT variant and a RabbitMQ variant, chosen
// once at start-up. Topics are given as lists of parts; MQTT joins them with "/", RabbitMQ
// with "." (the routing key of a topic exchange).
//
// Threads. MQTT: messages are handed to a bounded pool of worker threads (never run on the
// MQTT library's own thread); handlers of one subscription run concurrently, in no fixed
// order. The library's thread never waits for the pool: when the pool's queue is full, the
// message is dropped and an error record says so (details at HandlerPoolOptions). With
// at-least-once delivery it waits for room instead, and the broker keeps what follows (mqtt.h).
// RabbitMQ: each subscription hands its messages to a set of handler threads (rabbit.h); the
// messages of one routing key (one asset) always go to the same thread, so they are handled
// one at a time in delivery order, while different keys and subscriptions run in parallel. A
// subscription holding RabbitMQ.QueueBytes of received bodies stops reading until its handlers
// free room (the broker keeps the rest). A converting subscription (ConsumeConverting) is
// instead one thread that converts, publishes and settles in delivery order (rabbit.h).
//
// Large payloads. Each variant drops a received payload over its section's MaxPayload (1 MiB by
// default) before any handling — MQTT before it is copied into the handler queue, RabbitMQ
// before the handler, without keeping the body — counts it, and writes at most one error
// record per 10 s about such drops.
//
// Time limits. No call waits for the broker without a bound: the MQTT variant gives up waiting
// for a subscribe or unsubscribe after 30 s (a live connection answers in milliseconds), and
// its publications only queue; the RabbitMQ variant bounds every call (rabbit.h), a
// publication by 5 s or the context's deadline when that comes earlier. The MQTT variant does
// not shorten anything for a context deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/util/errors/error.h"

namespace kesto::mq {

// Called for every message that matches a subscription, with the full topic as the broker
// delivers it, the topic split into at most the subscription's split count parts, and the
// payload. Over MQTT handlers of one subscription run concurrently, in no fixed order.
// The payload view is valid only during the call.
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::string_view payload)>;

// How the handling of one message ended, for at-least-once delivery.
enum class Disposition {
  kDone,   // handled for good, also when it failed in a way no new delivery mends: acknowledge
  kRetry,  // not handled (e.g. its publication failed): the broker is to deliver it again
};
// A handler that reports how each message ended (see ConsumeAcked).
using AckHandler = std::function<Disposition(const std::string& topic, const std::vector<std::string>& parts,
                                             std::string_view payload)>;

// One message's handling split in two, for a bus that publishes in a pipeline: the handler
// says what to publish (if anything), and `complete` says how the message ended once the
// publication is settled.
struct Conversion {
  // Empty: nothing to publish; the message ended with `disposition`.
  std::vector<std::string> parts;
  std::string payload;
  Disposition disposition = Disposition::kDone;
  // With `parts`: called exactly once, with no error once the broker has taken the publication,
  // else with the reason it did not (refused, not confirmed in time, connection or channel
  // closed); returns how the message ended. Runs on the thread that consumes the subscription.
  std::function<Disposition(const Error& published)> complete;
};
// The first half of a message's handling (see Conversion); never called concurrently for one
// subscription. Must not wait: it runs on the thread that reads the subscription.
using ConvertHandler = std::function<Conversion(const std::string& topic, const std::vector<std::string>& parts,
                                                std::string_view payload)>;

// The delivery guarantee of subscriptions and publications (MQ.Delivery).
enum class Delivery {
  kAtMostOnce,   // "at-most-once" or empty: what is not consumed while the service runs is lost
  kAtLeastOnce,  // "at-least-once": the broker keeps readings until the service has handled them
};
// Reads MQ.Delivery; any value but "", "at-most-once" and "at-least-once" is an error that
// names the value.
Error ParseDelivery(std::string_view text, Delivery* out);

class MQ;

// A connection listener (only the MQTT variant calls listeners). Listeners run on the MQTT
// library's thread with the client's listener lock held: they must be quick and must not call
// AddCallback. A listener that returns an error ends the process (fatal record).
class Callback {
 public:
  virtual ~Callback() = default;
  // After every successful connection, the first one included.
  virtual Error Connect(MQ& mq) = 0;
  // When the connection is lost: just before the process ends (at-least-once delivery: before
  // the client dials again).
  virtual Error Lost(MQ& mq) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;
  // Registers a connection listener ("Callback"); listeners are called in registration order.
  virtual void AddCallback(std::shared_ptr<Callback> listener) = 0;
  // Subscribes; from then on every matching message goes to `handler`. Over RabbitMQ the
  // context must carry the texts "queue" and "exchange" (an exchange whose name begins with
  // "amq.", such as the broker's standard "amq.topic", is used as it is, not declared).
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                        Handler handler) = 0;
  // Like Consume, with a handler that says how each message ended. With at-least-once delivery
  // a variant acknowledges a message to the broker only once its handler returned kDone and
  // hands a kRetry message back for a new delivery; with at-most-once delivery (and in this
  // default, which forwards to Consume) the disposition is ignored.
  virtual Error ConsumeAcked(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                             AckHandler handler) {
    return Consume(ctx, parts, split_count,
                   [h = std::move(handler)](const std::string& topic, const std::vector<std::string>& p,
                                            std::string_view payload) { h(topic, p, payload); });
  }
  // Like ConsumeAcked with a handler in two halves: `handler` converts, the bus publishes its
  // Conversion on the context's exchange with the time limit `publish_timeout` and calls
  // `complete` with the outcome. Over RabbitMQ one thread per subscription reads, converts,
  // publishes and reads the confirmations without waiting for each (rabbit.h); this default
  // publishes with Publish and waits, through ConsumeAcked.
  virtual Error ConsumeConverting(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                                  ConvertHandler handler, std::chrono::milliseconds publish_timeout) {
    return ConsumeAcked(ctx, parts, split_count,
                        [this, ctx, publish_timeout, h = std::move(handler)](
                            const std::string& topic, const std::vector<std::string>& p, std::string_view payload) {
                          Conversion c = h(topic, p, payload);
                          if (c.parts.empty()) return c.disposition;
                          Error err = Publish(ctx.WithTimeout(publish_timeout), c.parts, c.payload);
                          return c.complete ? c.complete(err) : Disposition::kDone;
                        });
  }
  // Sends one message. Over MQTT it returns once the message is queued for the connection
  // (QoS 0: nothing more is ever reported; at-least-once: QoS 1, whose acknowledgements the
  // clean-up awaits); queued messages are written in order, and the clean-up writes them
  // before it disconnects. Over RabbitMQ the context must carry the text
  // "exchange"; it returns once the broker has confirmed the message, and fails at its time
  // limit without the confirmation. Safe to call from many threads and from handlers.
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& parts,
                        std::string_view payload) = 0;
  // Ends a subscription made with the same topic parts.
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) = 0;
  // Starts receiving, once every subscription of the run is registered. A variant that resumes
  // what the broker kept for it (MQTT with at-least-once delivery) defers its receiving
  // connection until then, so that everything the broker delivers finds its handler; every
  // other variant receives from the first Consume on, and this does nothing. Consume after
  // this subscribes at once, as without it. Later calls do nothing.
  virtual Error StartConsuming() { return {}; }
  // True while the client's connections to the broker are up: MQTT — connected and not
  // closed; RabbitMQ — the publication connection and every subscription's connection (false
  // while one is being dialled again). Never waits for the broker.
  virtual bool IsConnected() = 0;
};

// `topic` split at `sep` into at most `n` parts (the last holds the remainder); n == 0 gives
// an empty list, n < 0 splits at every separator.
std::vector<std::string> SplitTopic(std::string_view topic, char sep, int n);
// The MQTT filter sent to the broker for `filter`: "$share/<group>/<filter>" when `share_group`
// is set (a shared subscription), `filter` itself otherwise.
std::string SubscriptionFilter(std::string_view share_group, std::string_view filter);
// The parts joined with `sep`.
std::string JoinTopic(const std::vector<std::string>& parts, char sep);
// True when the MQTT topic `topic` matches the subscription filter `filter` ("+" one level,
// a trailing "#" any number of levels including none; wildcards never match a first level
// that begins with "$").
bool TopicMatches(std::string_view filter, std::string_view topic);

using Cleanup = std::function<void()>;

// True when MQType selects RabbitMQ: upper-cased it is exactly "RABBIT". Every other value
// ("", "MQTT", "RabbitMQ", …) selects MQTT.
bool SelectsRabbit(std::string_view mq_type);

// Chooses RabbitMQ when MQType upper-cased is exactly "RABBIT", MQTT otherwise. On failure
// returns no client and no clean-up. The clean-up runs once, at shutdown.
Error NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
            std::shared_ptr<MQ>* out, Cleanup* cleanup);

// Settings of the MQTT variant's handler pool (the section's Workers, QueueDepth and QueueBytes).
struct HandlerPoolOptions {
  // Worker threads that run handlers; 0 picks max(32, 4 × hardware threads), so that handlers
  // that wait (for a store, for instance) do not hold back the others.
  std::size_t workers = 0;
  // Received messages waiting for a worker; 0 picks 8192. When the queue is full a newly
  // received message is dropped (the broker would drop it too: delivery is at most once) and
  // the error record "MQTT消息处理队列已满，丢弃消息：<topic>（累计丢弃<n>条）" says so, at most
  // once per second. At most this many messages plus one per worker are held.
  std::size_t queue_capacity = 0;
  // Bytes (topic and payload) of the messages waiting for a worker; 0 picks 64 MiB. A message
  // that would take the queue past it is dropped like one beyond queue_capacity (a message
  // always fits an empty queue, so the bound is this plus one message).
  std::size_t queue_bytes = 0;
};

// The default largest payload a subscription handles (MQTT.MaxPayload, RabbitMQ.MaxPayload).
inline constexpr std::size_t kDefaultMaxPayload = std::size_t{1} << 20;
// The section's MaxPayload: the default when 0 or negative.
std::size_t MaxPayloadOf(std::int64_t configured);

// The MQTT variant: connects ("tcp://Host:Port", MQTT 3.1.1, clean session, client id
// "kesto-server-" followed by 10 random letters and digits, keep-alive 60 s, connect time
// limit 20 s, QoS 0 both ways, retain off) and waits for the outcome. A failure returns
// "MQTT error [<code>]: <the library's text>". A lost connection writes the fatal record
// "MQTT Lost错误: %s" and ends the process with status 1. The clean-up drains: it ends the
// subscriptions, lets the handlers finish every message already received (publications
// included), then disconnects after the queued publications are written; handling is given
// at most 5 s, and messages still queued then are dropped with an error record.
// The first form takes the pool settings from the section (Workers, QueueDepth).
Error NewMQTTClient(const config::MQTT& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup);
Error NewMQTTClient(const config::MQTT& cfg, const HandlerPoolOptions& pool, std::shared_ptr<MQ>* out,
                    Cleanup* cleanup);
// With a delivery guarantee: kAtLeastOnce gives a persistent session under cfg.ClientID (required:
// an error names it when empty), QoS 1 both ways, a reconnecting client instead of the fatal
// record, and a clean-up that also awaits the publications' acknowledgements (mqtt.h).
Error NewMQTTClient(const config::MQTT& cfg, Delivery delivery, std::shared_ptr<MQ>* out, Cleanup* cleanup);
Error NewMQTTClient(const config::MQTT& cfg, const HandlerPoolOptions& pool, Delivery delivery,
                    std::shared_ptr<MQ>* out, Cleanup* cleanup);

// The RabbitMQ variant: connects with the section's separate fields — Host (empty means
// "localhost"), Port, VHost (empty means "/"), Username, Password; the last three
// percent-decoded as in an AMQP URL — asking for a 10 s heartbeat and the locale "en_US". A
// failure (an invalid percent-escape included) returns "创建AMQP客户端错误: <cause>"; the
// cause never holds the password. Lost connections are logged and dialled again (rabbit.h).
// The clean-up drains the subscriptions, then closes the connections; a failed close writes
// the error record "rabbitmq close error: %s". It returns within 25 s (drain 10 s, a
// publication in progress 5 s, close handshakes 10 s), also against a broker that blocks or
// answers nothing.
Error NewRabbitClient(const config::RabbitMQ& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup);

}  // namespace kesto::mq
