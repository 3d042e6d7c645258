/*
 * Turns the configured texts into one connected client: the delivery guarantee is settled first,
 * then one variant is dialled, and its error, if any, goes back unchanged.
 */
#include "service/init/mq/mq.h"

#include <fmt/format.h>

#include "service/init/mq/rabbit.h"
#include "service/util/logtext/logtext.h"

namespace kesto::mq {

std::size_t MaxPayloadOf(std::int64_t configured) {
  // The sign is tested before the cast: -1 as std::size_t would be the largest value, in effect no
  // limit.
  return configured > 0 ? static_cast<std::size_t>(configured) : kDefaultMaxPayload;
}

Error ParseDelivery(std::string_view text, Delivery* out) {
  // Matching is case-sensitive, so "At-Least-Once" is an error; *out is then left unwritten.
  if (text.empty() || text == "at-most-once") {
    *out = Delivery::kAtMostOnce;
  } else if (text == "at-least-once") {
    *out = Delivery::kAtLeastOnce;
  } else {
    return Error::New(fmt::format("MQ.Delivery: unknown value \"{}\" (\"at-most-once\" or \"at-least-once\")",
                                  logtext::Clip(text, 64)));
  }
  return {};
}

Error NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
            std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  Delivery delivery = Delivery::kAtMostOnce;
  if (Error err = ParseDelivery(mq.Delivery, &delivery)) return err;
  // Refused before dialling, because the broker keeps the persistent session under this id.
  if (delivery == Delivery::kAtLeastOnce && !SelectsRabbit(mq.MQType) && mqtt.ClientID.empty()) {
    return Error::New("MQTT.ClientID is required with MQ.Delivery \"at-least-once\"");
  }
  // Held in locals so that a failure leaves the caller's *out and *cleanup untouched.
  std::shared_ptr<MQ> client;
  Cleanup clean;
  Error err = SelectsRabbit(mq.MQType) ? NewRabbitClient(rabbit, delivery, &client, &clean)
                                       : NewMQTTClient(mqtt, delivery, &client, &clean);
  if (err) return err;
  *out = std::move(client);
  *cleanup = std::move(clean);
  return {};
}

}  // namespace kesto::mq
