#include "service/init/mq/mq.h"

namespace kesto::mq {

std::size_t MaxPayloadOf(std::int64_t configured) {
  return configured > 0 ? static_cast<std::size_t>(configured) : kDefaultMaxPayload;
}

Error NewMQ(const config::MQ& mq, const config::MQTT& mqtt, const config::RabbitMQ& rabbit,
            std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  std::shared_ptr<MQ> client;
  Cleanup clean;
  Error err = SelectsRabbit(mq.MQType) ? NewRabbitClient(rabbit, &client, &clean)
                                       : NewMQTTClient(mqtt, &client, &clean);
  if (err) return err;
  *out = std::move(client);
  *cleanup = std::move(clean);
  return {};
}

}  // namespace kesto::mq
