#include "service/init/mq/mqtt.h"

#include <mosquitto.h>

#include <algorithm>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <random>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::mq {

namespace {

// At-least-once: pauses between dials after a lost connection (seconds, doubling).
constexpr unsigned kReconnectMin = 1;
constexpr unsigned kReconnectMax = 30;
// At-least-once: QoS 1 publications in flight at once on the publication connection.
constexpr int kSendMaximum = 1000;
// At-least-once: pauses before a handler that returned kRetry runs again.
constexpr auto kRetryFirst = std::chrono::milliseconds(10);
constexpr auto kRetryLast = std::chrono::milliseconds(1000);
// At-least-once: filters left in the session that are unsubscribed at most (a broker that
// sends messages under ever new topics must not grow the set without end).
constexpr std::size_t kMaxStaleFilters = 1024;
constexpr int kKeepAliveSeconds = 60;
constexpr auto kConnectTimeout = std::chrono::seconds(20);
// Longest wait for the broker to answer a subscribe or unsubscribe. A live connection answers
// in milliseconds and a dead one ends the process; this only keeps a caller from waiting for
// ever on a broker that reads but never answers.
constexpr auto kAnswerGuard = std::chrono::seconds(30);
// After the drain, how long the network thread may take to write the queued publications and
// the disconnect before it is stopped regardless.
constexpr auto kFlushLimit = std::chrono::seconds(1);
// Publications queued for the network thread and not yet written; beyond this Publish fails
// instead of letting the queue grow while the broker does not read.
constexpr std::int64_t kMaxUnsent = 65535;

constexpr std::string_view kClientIdPrefix = "kesto-server-";
constexpr int kClientIdRandomChars = 10;  // 23 characters in all, the length every broker takes

void LibInit() {
  // Process-wide, once; the library stays initialised until the process ends (clients may
  // still be closing while static destructors run).
  static const int rc = mosquitto_lib_init();
  (void)rc;
}

// The library's error as the bus reports it. MOSQ_ERR_ERRNO carries the cause in errno.
Error LibError(int rc) {
  const char* text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return Error::New(fmt::format("MQTT error [{}]: {}", rc, text));
}

std::string RandomClientId() {
  static constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device seed;
  std::mt19937_64 gen(seed());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(kClientIdPrefix);
  for (int i = 0; i < kClientIdRandomChars; ++i) id.push_back(kAlphabet[pick(gen)]);
  return id;
}

HandlerPoolOptions PoolOptionsOf(const config::MQTT& cfg) {
  HandlerPoolOptions o;
  o.workers = static_cast<std::size_t>(cfg.Workers);
  o.queue_capacity = static_cast<std::size_t>(cfg.QueueDepth);
  o.queue_bytes = cfg.QueueBytes > 0 ? static_cast<std::size_t>(cfg.QueueBytes) : 0;
  return o;
}

}  // namespace

void MqttClient::MosquittoDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MqttClient::MqttClient(const HandlerPoolOptions& pool, Delivery delivery, std::string client_id)
    : delivery_(delivery),
      client_id_(std::move(client_id)),
      qos_(delivery == Delivery::kAtLeastOnce ? 1 : 0),
      pool_(pool, [this](std::string_view topic, std::string_view payload) { Deliver(topic, payload); }),
      snapshot_(std::make_shared<const Subscriptions>()) {}

MqttClient::~MqttClient() { Close(); }

Error MqttClient::Connect(const config::MQTT& cfg, const HandlerPoolOptions& pool,
                          std::shared_ptr<MqttClient>* out) {
  return Connect(cfg, pool, Delivery::kAtMostOnce, out);
}

Error MqttClient::Connect(const config::MQTT& cfg, const HandlerPoolOptions& pool, Delivery delivery,
                          std::shared_ptr<MqttClient>* out) {
  if (delivery == Delivery::kAtLeastOnce && cfg.ClientID.empty()) {
    return Error::New("MQTT.ClientID is required with MQ.Delivery \"at-least-once\"");
  }
  std::shared_ptr<MqttClient> client;
  try {
    client.reset(new MqttClient(pool, delivery,
                                delivery == Delivery::kAtLeastOnce ? cfg.ClientID : RandomClientId()));
  } catch (const std::exception& e) {
    return Error::New(fmt::format("MQTT error: {}", e.what()));  // e.g. no thread for a worker
  }
  if (Error err = client->Start(cfg)) return err;
  *out = std::move(client);
  return {};
}

Error MqttClient::NewHandle(const config::MQTT& cfg, const std::string& id, bool clean_session,
                            std::unique_ptr<mosquitto, MosquittoDeleter>* out) {
  out->reset(mosquitto_new(id.c_str(), clean_session, this));
  if (!*out) return LibError(errno == ENOMEM ? MOSQ_ERR_NOMEM : MOSQ_ERR_INVAL);
  mosquitto* m = out->get();
  if (int rc = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311)) return LibError(rc);
  if (!cfg.Username.empty()) {
    if (int rc = mosquitto_username_pw_set(m, cfg.Username.c_str(),
                                           cfg.Password.empty() ? nullptr : cfg.Password.c_str())) {
      return LibError(rc);
    }
  }
  if (delivery_ == Delivery::kAtLeastOnce) {
    // Dialled again by the network thread after a loss (a loss ends the process otherwise).
    mosquitto_reconnect_delay_set(m, kReconnectMin, kReconnectMax, /*exponential=*/true);
    // QoS 1 publications in flight at once; more wait in the library's queue. The library's
    // default of 20 holds one connection to 20 per round trip.
    mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, kSendMaximum);
  }
  mosquitto_connect_callback_set(m, &MqttClient::OnConnectCb);
  mosquitto_disconnect_callback_set(m, &MqttClient::OnDisconnectCb);
  mosquitto_message_callback_set(m, &MqttClient::OnMessageCb);
  mosquitto_publish_callback_set(m, &MqttClient::OnPublishCb);
  mosquitto_subscribe_callback_set(m, &MqttClient::OnSubscribeCb);
  mosquitto_unsubscribe_callback_set(m, &MqttClient::OnUnsubscribeCb);
  return {};
}

Error MqttClient::Start(const config::MQTT& cfg) {
  LibInit();
  cfg_ = cfg;
  share_group_ = cfg.ShareGroup;
  max_payload_ = MaxPayloadOf(cfg.MaxPayload);
  const bool least_once = delivery_ == Delivery::kAtLeastOnce;
  if (Error err = NewHandle(cfg, client_id_, /*clean_session=*/!least_once, &mosq_)) return err;
  if (least_once) {
    if (Error err = NewHandle(cfg, client_id_ + "-pub", /*clean_session=*/true, &pub_)) return err;
  }
  if (cfg.Port <= 0 || cfg.Port > 65535) return LibError(MOSQ_ERR_INVAL);
  if (pub_) {
    // The subscription connection waits for StartConsuming: the session it resumes delivers at
    // once, and every reading must find its handler registered.
    if (Error err = Dial(cfg, pub_.get(), &MqttClient::pub_link_)) return err;
    pub_loop_running_ = true;
    return {};
  }
  if (Error err = Dial(cfg, mosq_.get(), &MqttClient::link_)) return err;
  loop_running_ = true;
  std::lock_guard lk(consume_mu_);
  receiving_ = true;
  return {};
}

Error MqttClient::StartConsuming() {
  std::lock_guard lk(consume_mu_);
  if (receiving_ || closing_.load()) return {};
  if (Error err = Dial(cfg_, mosq_.get(), &MqttClient::link_)) return err;
  loop_running_ = true;
  receiving_ = true;
  std::vector<std::string> used, unused;
  for (const auto& sub : *CurrentSubscriptions()) {
    used.push_back(SubscriptionFilter(share_group_, sub.filter));
    // With a share group the plain filter of an earlier run would deliver every reading to this
    // instance once more.
    if (!share_group_.empty()) unused.push_back(sub.filter);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerGuard;
  if (!unused.empty()) {
    if (Error err = RequestSent(/*subscribe=*/false, unused, deadline)) return err;
  }
  if (!used.empty()) {
    if (Error err = RequestSent(/*subscribe=*/true, used, deadline)) return err;
  }
  logger::Infof("MQTT开始接收实时数据，会话{}，订阅{}个", client_id_, used.size());
  return {};
}

Error MqttClient::Dial(const config::MQTT& cfg, mosquitto* m, Link MqttClient::*link) {
  // Non-blocking: the TCP connect and the broker's answer are awaited below, on this thread,
  // within the connect time limit. The network thread starts only once connected, so a
  // failed connection leaves no thread behind.
  if (int rc = mosquitto_connect_async(m, cfg.Host.c_str(), static_cast<int>(cfg.Port), kKeepAliveSeconds)) {
    return LibError(rc);
  }
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (true) {
    {
      std::lock_guard lk(state_mu_);
      if ((this->*link).connect_answered) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New(
          fmt::format("MQTT error: no answer from the broker within {}s", kConnectTimeout.count()));
    }
    int rc = mosquitto_loop(m, /*timeout ms=*/100, /*max_packets=*/1);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::lock_guard lk(state_mu_);
      if (!(this->*link).connect_answered) return LibError(rc);
    }
  }
  {
    std::lock_guard lk(state_mu_);
    const Link& l = this->*link;
    if (l.connect_failure != 0) return LibError(l.connect_failure);
    if (l.connack != 0) {
      return Error::New(fmt::format("MQTT error [{}]: {}", l.connack, mosquitto_connack_string(l.connack)));
    }
  }
  // The network thread writes to a socket the broker may have closed; the write must fail
  // with EPIPE rather than raise SIGPIPE, which would end the process. The thread inherits
  // this thread's signal mask.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const int rc = mosquitto_loop_start(m);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return LibError(rc);
  return {};
}

void MqttClient::Close(std::chrono::milliseconds drain_limit) {
  std::call_once(closed_, [&] {
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    closing_.store(true);
    if (delivery_ == Delivery::kAtLeastOnce) {
      CloseAtLeastOnce(deadline, drain_limit);
      return;
    }
    if (loop_running_) {
      // 1. No new messages: once the broker has answered the unsubscribe, everything it sent
      //    before is in the pool's queue.
      std::vector<std::string> filters;
      for (const auto& sub : *CurrentSubscriptions()) filters.push_back(sub.filter);
      if (!filters.empty()) {
        if (Error err = Request(/*subscribe=*/false, filters, deadline)) {
          logger::Debugf("MQTT unsubscribe at close: {}", err.message());
        }
      }
    }
    // 2. Handle what was received; the handlers' publications are queued meanwhile. What is
    //    still queued at the limit is dropped now: handled after the disconnect below, its
    //    conversion could not be published any more.
    if (pool_.Drain(deadline) > 0) {
      if (const std::size_t dropped = pool_.DropQueued(); dropped > 0) {
        logger::Errorf("MQTT关闭时{}条已接收的消息未在{}毫秒内处理完，已丢弃", dropped, drain_limit.count());
      }
    }
    // 3. Disconnect: the disconnect packet goes after the queued publications.
    if (loop_running_) {
      bool flushed = false;
      if (mosquitto_disconnect(mosq_.get()) == MOSQ_ERR_SUCCESS) {
        std::unique_lock lk(state_mu_);
        flushed = state_cv_.wait_for(lk, kFlushLimit, [this] { return link_.disconnected; });
      }
      if (!flushed) logger::Debugf("MQTT disconnect not completed within {}s", kFlushLimit.count());
      // Not flushed: the network thread may be stuck writing to a broker that reads nothing;
      // it is cancelled instead of joined for ever.
      mosquitto_loop_stop(mosq_.get(), /*force=*/!flushed);
      loop_running_ = false;
    }
    {
      std::lock_guard lk(state_mu_);
      link_.disconnected = true;
    }
    // 4. Running handlers (only after a drain that ran out of time) finish; the rest is gone.
    pool_.Shutdown();
  });
}

void MqttClient::CloseAtLeastOnce(std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds drain_limit) {
  // 1. The pool stops accepting: the next message the subscription's network thread receives
  //    is held there, its acknowledgement queued but not written (the library writes only
  //    between callbacks). The subscriptions stay: the broker keeps the session's messages.
  // 2. Handle what the pool holds; the handlers' publications go out on the other connection.
  // Past the limit the workers go on with what is queued while the connections close (each
  // conversion still has its publication connection until step 5); the record at the end
  // counts only what none of them reached.
  const bool drained = pool_.Drain(deadline) == 0;
  give_up_.store(true);
  // 3. The publications' acknowledgements, within the same limit but at least kFlushLimit.
  {
    std::unique_lock lk(state_mu_);
    const auto until = std::max(deadline, std::chrono::steady_clock::now() + kFlushLimit);
    if (!acked_cv_.wait_until(lk, until, [this] { return unsent_.load() <= 0; })) {
      logger::Errorf("MQTT关闭时{}条转发消息未得到代理确认", unsent_.load());
    }
  }
  // 4. Cut the subscription's socket before its network thread writes anything more, so the
  //    held message and those not yet read stay unacknowledged, then let the thread go.
  if (loop_running_) {
    const int fd = mosquitto_socket(mosq_.get());
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lk(state_mu_);
      cut_ = true;
    }
    state_cv_.notify_all();
    mosquitto_disconnect(mosq_.get());  // no reconnection; nothing reaches the broker any more
    mosquitto_loop_stop(mosq_.get(), /*force=*/false);
    loop_running_ = false;
  }
  // 5. The publication connection: everything is acknowledged (or given up); disconnect.
  if (pub_loop_running_) {
    bool flushed = false;
    if (mosquitto_disconnect(pub_.get()) == MOSQ_ERR_SUCCESS) {
      std::unique_lock lk(state_mu_);
      flushed = state_cv_.wait_for(lk, kFlushLimit, [this] { return pub_link_.disconnected; });
    }
    mosquitto_loop_stop(pub_.get(), /*force=*/!flushed);
    pub_loop_running_ = false;
  }
  {
    std::lock_guard lk(state_mu_);
    link_.disconnected = true;
    pub_link_.disconnected = true;
  }
  if (const std::size_t dropped = pool_.Shutdown(); !drained && dropped > 0) {
    logger::Errorf("MQTT关闭时{}条已接收的消息未在{}毫秒内处理完，已丢弃", dropped, drain_limit.count());
  }
}

void MqttClient::HoldUntilCut() {
  std::unique_lock lk(state_mu_);
  state_cv_.wait(lk, [this] { return cut_; });
}

void MqttClient::AddCallback(std::shared_ptr<Callback> listener) {
  std::unique_lock lk(lock_);
  callbacks_.push_back(std::move(listener));
}

Error MqttClient::Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                          Handler handler) {
  return ConsumeAcked(ctx, parts, split_count,
                      [h = std::move(handler)](const std::string& topic, const std::vector<std::string>& p,
                                               std::string_view payload) {
                        h(topic, p, payload);
                        return Disposition::kDone;
                      });
}

Error MqttClient::ConsumeAcked(const Context&, const std::vector<std::string>& parts, int split_count,
                               AckHandler handler) {
  const std::string filter = JoinTopic(parts, '/');
  // Registered before subscribing so that no message between the broker's answer and our
  // return is missed; a later subscription to the same filter replaces the handler.
  auto sub = std::make_shared<Subscription>();
  sub->filter = filter;
  sub->split_count = split_count;
  sub->handler = std::make_shared<const AckHandler>(std::move(handler));
  std::lock_guard lk(consume_mu_);
  SetSubscription(filter, sub);
  // Not receiving yet: StartConsuming subscribes every registered filter.
  if (!receiving_) return {};
  Error err = Request(/*subscribe=*/true, {filter}, std::chrono::steady_clock::now() + kAnswerGuard);
  if (err) SetSubscription(filter, nullptr);
  return err;
}

Error MqttClient::Publish(const Context&, const std::vector<std::string>& parts, std::string_view payload) {
  {
    std::lock_guard lk(state_mu_);
    if (link_.disconnected) return LibError(MOSQ_ERR_NO_CONN);
  }
  if (payload.size() > static_cast<std::size_t>(INT_MAX)) return LibError(MOSQ_ERR_PAYLOAD_SIZE);
  if (unsent_.fetch_add(1) >= kMaxUnsent) {
    unsent_.fetch_sub(1);
    return Error::New(fmt::format("MQTT error: {} publications are waiting to be sent", kMaxUnsent));
  }
  const std::string topic = JoinTopic(parts, '/');
  int rc = mosquitto_publish(publisher(), /*mid=*/nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos_, /*retain=*/false);
  // A QoS 1 message is queued in the library before it is sent; without a connection the
  // send fails but the message stays and goes out (and is acknowledged) once dialled again.
  if (qos_ > 0 && rc == MOSQ_ERR_NO_CONN) rc = MOSQ_ERR_SUCCESS;
  if (rc != MOSQ_ERR_SUCCESS) {
    unsent_.fetch_sub(1);
    return LibError(rc);
  }
  return {};
}

bool MqttClient::IsConnected() {
  std::lock_guard lk(state_mu_);
  const bool pub_up = !pub_ || (pub_link_.up && !pub_link_.disconnected);
  return link_.up && !link_.disconnected && pub_up && !closing_.load();
}

Error MqttClient::UnSubscription(const Context&, const std::vector<std::string>& parts) {
  const std::string filter = JoinTopic(parts, '/');
  std::lock_guard lk(consume_mu_);
  if (receiving_) {
    if (Error err = Request(/*subscribe=*/false, {filter}, std::chrono::steady_clock::now() + kAnswerGuard)) {
      return err;
    }
  }
  SetSubscription(filter, nullptr);
  return {};
}

Error MqttClient::Request(bool subscribe, const std::vector<std::string>& filters,
                          std::chrono::steady_clock::time_point deadline) {
  // Subscriptions are kept and matched under their plain filter; only the broker sees the
  // shared form (it delivers shared messages under their own topic).
  std::vector<std::string> sent;
  for (const auto& f : filters) sent.push_back(SubscriptionFilter(share_group_, f));
  return RequestSent(subscribe, sent, deadline);
}

Error MqttClient::RequestSent(bool subscribe, const std::vector<std::string>& sent,
                              std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lk(state_mu_);
    if (link_.disconnected) return LibError(MOSQ_ERR_NO_CONN);
  }
  std::vector<char*> list;
  for (const auto& f : sent) list.push_back(const_cast<char*>(f.c_str()));
  std::unique_lock lk(ack_mu_);
  // The lock is held across the call, so the answer (on the network thread) cannot be
  // looked up before its message id is registered.
  int mid = 0;
  const int count = static_cast<int>(list.size());
  int rc = subscribe ? mosquitto_subscribe_multiple(mosq_.get(), &mid, count, list.data(), qos_, /*options=*/0,
                                                    /*properties=*/nullptr)
                     : mosquitto_unsubscribe_multiple(mosq_.get(), &mid, count, list.data(), /*properties=*/nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return LibError(rc);
  acks_[mid] = Ack{};
  const bool answered = ack_cv_.wait_until(lk, deadline, [&] { return acks_[mid].done; });
  const Ack ack = acks_[mid];
  acks_.erase(mid);
  if (!answered) {
    return Error::New(fmt::format("MQTT {} of {} not answered in time",
                                  subscribe ? "subscribe" : "unsubscribe", JoinTopic(sent, ',')));
  }
  if (ack.refused) {
    return Error::New(fmt::format("MQTT error: the broker refused the subscription to {}", sent[0]));
  }
  return {};
}

void MqttClient::SetSubscription(const std::string& filter, std::shared_ptr<Subscription> sub) {
  std::lock_guard lk(subs_mu_);
  SetSubscriptionLocked(filter, std::move(sub));
}

void MqttClient::SetSubscriptionLocked(const std::string& filter, std::shared_ptr<Subscription> sub) {
  if (sub) {
    subs_[filter] = std::move(sub);
  } else {
    subs_.erase(filter);
  }
  auto next = std::make_shared<Subscriptions>();
  next->reserve(subs_.size());
  for (const auto& [f, s] : subs_) next->push_back(*s);
  snapshot_ = std::move(next);
}

std::shared_ptr<const MqttClient::Subscriptions> MqttClient::CurrentSubscriptions() const {
  std::lock_guard lk(subs_mu_);
  return snapshot_;
}

void MqttClient::Deliver(std::string_view topic, std::string_view payload) {
  auto subs = CurrentSubscriptions();
  if (delivery_ == Delivery::kAtLeastOnce &&
      std::none_of(subs->begin(), subs->end(), [&](const Subscription& s) { return TopicMatches(s.filter, topic); })) {
    DropUnclaimed(topic);
    return;
  }
  // The handler takes the topic as a string; each worker reuses its own.
  thread_local std::string topic_text;
  bool assigned = false;
  for (const auto& sub : *subs) {
    if (!TopicMatches(sub.filter, topic)) continue;
    if (!assigned) {
      topic_text.assign(topic);
      assigned = true;
    }
    const auto parts = SplitTopic(topic, '/', sub.split_count);
    Disposition d = (*sub.handler)(topic_text, parts, payload);
    if (delivery_ != Delivery::kAtLeastOnce) continue;
    // The broker has the message acknowledged already: a retry can only happen here.
    auto pause = kRetryFirst;
    while (d == Disposition::kRetry) {
      if (give_up_.load()) {
        logger::Errorf("MQTT消息处理未完成，关闭时放弃重试：{}", logtext::Clip(topic));
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kRetryLast);
      retries_.fetch_add(1, std::memory_order_relaxed);
      d = (*sub.handler)(topic_text, parts, payload);
    }
  }
}

void MqttClient::DropUnclaimed(std::string_view topic) {
  if (std::uint64_t n = unclaimed_.Count()) {
    logger::WithContext(Context{}).Warnf("MQTT消息不属于本次运行订阅的任何项目，已丢弃：{}（自上次记录共丢弃{}条）", logtext::Clip(topic), n);
  }
  // The filter an earlier run left in the session: "<first>/<second>/#".
  const std::size_t first = topic.find('/');
  if (first == std::string_view::npos || topic.starts_with('$')) return;
  const std::size_t second = topic.find('/', first + 1);
  std::string filter(topic.substr(0, second));
  filter += "/#";
  {
    std::lock_guard lk(subs_mu_);
    if (stale_filters_.size() >= kMaxStaleFilters || !stale_filters_.insert(filter).second) return;
  }
  std::vector<std::string> sent{filter};
  if (!share_group_.empty()) sent.push_back(SubscriptionFilter(share_group_, filter));
  std::vector<char*> list;
  for (const auto& f : sent) list.push_back(const_cast<char*>(f.c_str()));
  // Not awaited: the broker answers on the network thread, and the worker must not wait.
  const int rc = mosquitto_unsubscribe_multiple(mosq_.get(), nullptr, static_cast<int>(list.size()), list.data(),
                                                /*properties=*/nullptr);
  logger::WithContext(Context{}).Warnf("MQTT会话中的订阅{}不属于本次运行的任何项目，{}", logtext::Clip(filter),
                rc == MOSQ_ERR_SUCCESS ? std::string("已取消订阅，代理不再为其保留消息")
                                       : fmt::format("取消订阅失败: {}", mosquitto_strerror(rc)));
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void MqttClient::OnConnectCb(mosquitto* m, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  bool first = false;
  {
    std::lock_guard lk(c->state_mu_);
    Link& l = c->LinkOf(m);
    if (!l.connect_answered) {
      l.connect_answered = true;
      l.connack = rc;
      first = true;
    }
    if (rc == 0) {
      l.connected = true;
      l.up = true;
    }
  }
  if (rc != 0 || first || c->closing_.load()) return;
  // The first connection's listeners: none can be registered before the client is returned.
  if (m != c->mosq_.get()) return;
  if (c->delivery_ == Delivery::kAtLeastOnce) {
    c->OnReconnected();
  } else {
    c->OnConnected();
  }
}

void MqttClient::OnDisconnectCb(mosquitto* m, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  {
    std::lock_guard lk(c->state_mu_);
    Link& l = c->LinkOf(m);
    l.up = false;
    if (!l.connected) {
      // Failed before a connection was accepted: Start reports it.
      if (!l.connect_answered) {
        l.connect_answered = true;
        l.connect_failure = rc != MOSQ_ERR_SUCCESS ? rc : MOSQ_ERR_CONN_LOST;
      }
      return;
    }
    if (c->closing_.load()) {
      l.disconnected = true;
      c->state_cv_.notify_all();
      return;
    }
  }
  c->OnLost(rc);
}

void MqttClient::OnMessageCb(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* c = static_cast<MqttClient*>(self);
  if (msg == nullptr || msg->topic == nullptr) return;
  const std::string_view topic(msg->topic);
  const std::string_view payload(static_cast<const char*>(msg->payload),
                                 msg->payloadlen > 0 ? static_cast<std::size_t>(msg->payloadlen) : 0);
  if (payload.size() > c->max_payload_) {
    // Dropped before it is copied for a handler: a payload this large is no reading of ours.
    if (std::uint64_t n = c->too_large_.Count()) {
      logger::Errorf("MQTT消息超过大小上限{}字节，已丢弃：{}，{}字节（自上次记录共丢弃{}条）", c->max_payload_,
                     logtext::Clip(topic), payload.size(), n);
    }
    return;
  }
  if (c->delivery_ == Delivery::kAtLeastOnce) {
    // Waits for room; stopped means Close is draining: hold this message unacknowledged.
    if (c->pool_.SubmitWaiting(topic, payload) == HandlerPool::Result::kStopped) c->HoldUntilCut();
    return;
  }
  if (c->pool_.Submit(topic, payload) == HandlerPool::Result::kDropped) c->ReportDrop(topic);
}

void MqttClient::OnPublishCb(mosquitto*, void* self, int) {
  auto* c = static_cast<MqttClient*>(self);
  if (c->unsent_.fetch_sub(1) == 1 && c->closing_.load()) {
    std::lock_guard lk(c->state_mu_);
    c->acked_cv_.notify_all();
  }
}

void MqttClient::OnSubscribeCb(mosquitto*, void* self, int mid, int qos_count, const int* granted_qos) {
  bool refused = false;
  for (int i = 0; i < qos_count; ++i) refused = refused || granted_qos[i] == 0x80;  // SUBACK failure code
  static_cast<MqttClient*>(self)->OnAck(mid, refused);
}

void MqttClient::OnUnsubscribeCb(mosquitto*, void* self, int mid) {
  static_cast<MqttClient*>(self)->OnAck(mid, false);
}

void MqttClient::OnAck(int mid, bool refused) {
  std::lock_guard lk(ack_mu_);
  auto it = acks_.find(mid);
  if (it == acks_.end()) return;  // the caller stopped waiting
  it->second.done = true;
  it->second.refused = refused;
  ack_cv_.notify_all();
}

// At most one record per second, so an overload does not also flood the log.
void MqttClient::ReportDrop(std::string_view topic) {
  const auto now = std::chrono::steady_clock::now();
  ++dropped_reported_;
  if (now - last_drop_report_ < std::chrono::seconds(1)) return;
  last_drop_report_ = now;
  logger::Errorf("MQTT消息处理队列已满，丢弃消息：{}（累计丢弃{}条）", logtext::Clip(topic), dropped_reported_);
}

void MqttClient::OnConnected() {
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (Error err = cb->Connect(*this)) logger::Fatalf("connect callback err, {}", err.message());
  }
}

void MqttClient::OnReconnected() {
  // The broker may have lost the session (a restart without persistence): subscribe again.
  // Not awaited: this is the network thread, which reads the answer.
  std::vector<std::string> sent;
  for (const auto& sub : *CurrentSubscriptions()) sent.push_back(SubscriptionFilter(share_group_, sub.filter));
  std::vector<char*> list;
  for (const auto& f : sent) list.push_back(const_cast<char*>(f.c_str()));
  if (!list.empty()) {
    mosquitto_subscribe_multiple(mosq_.get(), nullptr, static_cast<int>(list.size()), list.data(), qos_,
                                 /*options=*/0, /*properties=*/nullptr);
  }
  logger::Infof("MQTT已重新连接，会话{}", client_id_);
  OnConnected();
}

void MqttClient::OnLost(int rc) {
  std::unique_lock lk(lock_);
  for (const auto& cb : callbacks_) {
    if (Error err = cb->Lost(*this)) logger::Fatalf("lost callback err, {}", err.message());
  }
  if (delivery_ == Delivery::kAtLeastOnce) {
    // The broker keeps the session; the network thread dials again.
    logger::Errorf("MQTT连接断开，正在重新连接: {}",
                   rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    return;
  }
  logger::Fatalf("MQTT Lost错误: {}", rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
}

// ---------------------------------------------------------------------------------------------

Error NewMQTTClient(const config::MQTT& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  return NewMQTTClient(cfg, PoolOptionsOf(cfg), out, cleanup);
}

Error NewMQTTClient(const config::MQTT& cfg, const HandlerPoolOptions& pool, std::shared_ptr<MQ>* out,
                    Cleanup* cleanup) {
  return NewMQTTClient(cfg, pool, Delivery::kAtMostOnce, out, cleanup);
}

Error NewMQTTClient(const config::MQTT& cfg, Delivery delivery, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  return NewMQTTClient(cfg, PoolOptionsOf(cfg), delivery, out, cleanup);
}

Error NewMQTTClient(const config::MQTT& cfg, const HandlerPoolOptions& pool, Delivery delivery,
                    std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  std::shared_ptr<MqttClient> client;
  if (Error err = MqttClient::Connect(cfg, pool, delivery, &client)) return err;
  *out = client;
  *cleanup = [client] { client->Close(); };
  return {};
}

}  // namespace kesto::mq
