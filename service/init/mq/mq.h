#pragma once
// The message bus client: one interface with an MQTT variant and a RabbitMQ variant, chosen
// once at start-up. Topics are given as lists of parts; MQTT joins them with "/", RabbitMQ
// with "." (the routing key of a topic exchange).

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
using Handler = std::function<void(const std::string& topic, const std::vector<std::string>& parts,
                                   std::string_view payload)>;

class MQ;

// A connection listener (only the MQTT variant calls listeners).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual Error Connect(MQ& mq) = 0;
  virtual Error Lost(MQ& mq) = 0;
};

class MQ {
 public:
  virtual ~MQ() = default;
  virtual void AddCallback(std::shared_ptr<Callback> listener) = 0;  // "Callback"
  // Subscribes; the context may carry the texts "queue" and "exchange" (RabbitMQ).
  virtual Error Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                        Handler handler) = 0;
  // Sends one message; returns when the client reports the send done.
  virtual Error Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) = 0;
  virtual Error UnSubscription(const Context& ctx, const std::vector<std::string>& parts) = 0;
};

// `topic` split at `sep` into at most `n` parts (the last holds the remainder); n == 0 gives
// an empty list, n < 0 splits at every separator.
std::vector<std::string> SplitTopic(std::string_view topic, char sep, int n);

using Cleanup = std::function<void()>;

// Chooses RabbitMQ when MQType upper-cased is exactly "RABBIT", MQTT otherwise. On failure
// returns no client and no clean-up.
Error NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
            std::shared_ptr<MQ>* out, Cleanup* cleanup);

}  // namespace kesto::mq
