// Connects to an MQTT broker and waits. Used by the tests to watch what a lost connection does
// to the process. Usage: kesto_mq_lost_probe HOST PORT
// Prints "ready" on standard output once connected and subscribed; the registered listener
// prints "lost listener called" on standard output when the connection drops.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "service/init/mq/mq.h"
#include "service/logger/logger.h"

namespace {

class PrintingListener : public kesto::mq::Callback {
 public:
  kesto::Error Connect(kesto::mq::MQ&) override { return {}; }
  kesto::Error Lost(kesto::mq::MQ&) override {
    std::printf("lost listener called\n");
    std::fflush(stdout);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  kesto::config::MQTT cfg;
  cfg.Host = argv[1];
  cfg.Port = std::atoll(argv[2]);
  std::shared_ptr<kesto::mq::MQ> mq;
  kesto::mq::Cleanup cleanup;
  if (kesto::Error err =
          kesto::mq::NewMQ(kesto::config::MQ{}, cfg, kesto::config::RabbitMQ{}, &mq, &cleanup)) {
    std::fprintf(stderr, "connect failed: %s\n", err.message().c_str());
    return 3;
  }
  mq->AddCallback(std::make_shared<PrintingListener>());
  if (kesto::Error err = mq->Consume(kesto::Context(), {"data", "probe", "#"}, 3, [](auto&&...) {})) {
    std::fprintf(stderr, "subscribe failed: %s\n", err.message().c_str());
    return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}
