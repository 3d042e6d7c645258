#include "service/init/mq/rabbit.h"

#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include "service/logger/logger.h"

namespace kesto::mq {

namespace {

constexpr amqp_channel_t kChannel = 1;  // every connection here has one channel at a time
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(5);

std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }
amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The form AMQP errors are usually shown in: Exception (404) Reason: "NOT_FOUND - …".
std::string ExceptionText(int code, const std::string& reason) {
  std::string quoted;
  for (char c : reason) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return fmt::format("Exception ({}) Reason: \"{}\"", code, quoted);
}

const std::string kNotOpen = ExceptionText(504, "channel/connection is not open");

}  // namespace

// ---------------------------------------------------------------------------------------------
// AmqpConnection

namespace {

// Opens a non-blocking TCP connection (what rabbitmq-c expects of its sockets) within
// `timeout`. Done here rather than by rabbitmq-c so that the error says what went wrong
// ("connection refused", a failed lookup) instead of only "a socket error occurred".
Error DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int* out_fd) {
  const std::string address = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::New(fmt::format("dial tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc)));
  }
  std::string last = "no address";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready == 1) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
          err = ETIMEDOUT;
        }
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::freeaddrinfo(found);
      *out_fd = fd;
      return {};
    }
    ::close(fd);
    last = err == ETIMEDOUT ? "i/o timeout" : std::string("connect: ") + std::strerror(err);
  }
  ::freeaddrinfo(found);
  return Error::New(fmt::format("dial tcp {}: {}", address, last));
}

}  // namespace

Error AmqpConnection::Dial(const AmqpSettings& settings, std::unique_ptr<AmqpConnection>* out) {
  std::unique_ptr<AmqpConnection> c(new AmqpConnection());
  c->settings_ = settings;
  c->state_ = amqp_new_connection();
  if (c->state_ == nullptr) return Error::New("out of memory creating an AMQP connection");
  amqp_socket_t* socket = amqp_tcp_socket_new(c->state_);
  if (socket == nullptr) return Error::New("could not create an AMQP socket");
  int fd = -1;
  if (Error err = DialTcp(settings.host, settings.port, kDialTimeout, &fd)) return err;
  amqp_tcp_socket_set_sockfd(socket, fd);  // the connection owns it from here
  const std::string address = fmt::format("{}:{}", settings.host, settings.port);
  const std::string vhost = settings.vhost.empty() ? "/" : settings.vhost;
  // Channel limit 0 takes the broker's; the frame size is the broker's usual proposal.
  amqp_rpc_reply_t reply =
      amqp_login(c->state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, settings.heartbeat_seconds,
                 AMQP_SASL_METHOD_PLAIN, settings.user.c_str(), settings.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err = c->ReplyError(reply, 0);
    return Error::New(fmt::format("login to {} (vhost \"{}\", user \"{}\"): {}", address, vhost,
                                  settings.user, err.message()));
  }
  c->fd_ = amqp_get_sockfd(c->state_);
  c->heartbeat_seconds_ = amqp_get_heartbeat(c->state_);
  *out = std::move(c);
  return {};
}

AmqpConnection::~AmqpConnection() {
  if (state_ != nullptr) amqp_destroy_connection(state_);
}

Error AmqpConnection::Dead() const { return Error::New(dead_reason_.empty() ? kNotOpen : dead_reason_); }

Error AmqpConnection::StatusError(int status) {
  std::string text = amqp_error_string2(status);
  // rabbitmq-c leaves a connection unusable after a failed read or write.
  dead_ = true;
  if (dead_reason_.empty()) dead_reason_ = kNotOpen + " (" + text + ")";
  return Error::New(text);
}

Error AmqpConnection::ReplyError(const amqp_rpc_reply_t& reply, amqp_channel_t channel) {
  switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return Error::New("missing RPC reply type");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return StatusError(reply.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, Text(m->reply_text));
    amqp_connection_close_ok_t ok{};
    amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    dead_ = true;
    dead_reason_ = text;
    return Error::New(text);
  }
  if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
    std::string text = ExceptionText(m->reply_code, Text(m->reply_text));
    amqp_channel_close_ok_t ok{};
    amqp_send_method(state_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return Error::New(text);
  }
  return Error::New(fmt::format("unexpected AMQP method 0x{:08X}", reply.reply.id));
}

Error AmqpConnection::OpenChannel(amqp_channel_t channel) {
  if (dead_) return Dead();
  amqp_channel_open(state_, channel);
  return ReplyError(amqp_get_rpc_reply(state_), channel);
}

Error AmqpConnection::CloseChannel(amqp_channel_t channel) {
  if (dead_) return Dead();
  amqp_rpc_reply_t reply = amqp_channel_close(state_, channel, AMQP_REPLY_SUCCESS);
  return ReplyError(reply, channel);
}

Error AmqpConnection::Close() {
  if (dead_) return Dead();
  // Shutdown must not hang on a broker that stopped answering.
  timeval limit{static_cast<time_t>(kCloseTimeout.count()), 0};
  amqp_set_rpc_timeout(state_, &limit);
  amqp_rpc_reply_t reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  Error err = ReplyError(reply, 0);
  dead_ = true;
  if (dead_reason_.empty()) dead_reason_ = kNotOpen;
  return err;
}

void AmqpConnection::ServiceHeartbeats() {
  while (!dead_) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    // Sends a heartbeat when one is due and swallows the broker's.
    int res = amqp_simple_wait_frame_noblock(state_, &frame, &zero);
    if (res == AMQP_STATUS_TIMEOUT) break;
    if (res != AMQP_STATUS_OK) {
      StatusError(res);
      break;
    }
    if (frame.frame_type == AMQP_FRAME_METHOD && frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_rpc_reply_t reply{};
      reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      reply.reply = frame.payload.method;
      ReplyError(reply, 0);
    }
  }
  if (!dead_) amqp_maybe_release_buffers(state_);
}

void AmqpConnection::SendHeartbeat() {
  if (dead_) return;
  amqp_frame_t beat{};
  beat.frame_type = AMQP_FRAME_HEARTBEAT;
  beat.channel = 0;
  int res = amqp_send_frame(state_, &beat);
  if (res != AMQP_STATUS_OK) StatusError(res);
}

// ---------------------------------------------------------------------------------------------
// Rabbit

struct Rabbit::Subscription {
  std::unique_ptr<AmqpConnection> conn;
  std::string tag;  // consumer tag = routing key
  int split_count = 0;
  Handler handler;
  int wake_fd = -1;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  // Set while the handler runs (steady ms), so the keeper can send heartbeats meanwhile.
  std::atomic<std::int64_t> busy_since_ms{0};
  std::atomic<std::int64_t> last_beat_ms{0};
  int poll_ms = 1000;  // the longest wait between two looks at the connection
  std::thread thread;

  ~Subscription() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  void Wake() const {
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }
};

std::shared_ptr<Rabbit> Rabbit::NewRabbit(std::unique_ptr<AmqpConnection> conn) {
  return std::shared_ptr<Rabbit>(new Rabbit(std::move(conn)));
}

Rabbit::Rabbit(std::unique_ptr<AmqpConnection> conn) : conn_(std::move(conn)) {
  // The broker drops a connection it heard nothing from for two heartbeat periods, and
  // rabbitmq-c sends a due heartbeat only when the connection is looked at. Looking four times
  // per period (at most once a second), and beating every half period for a task busy in its
  // handler, keeps every gap well below two periods even with a one-second heartbeat.
  if (const int hb = conn_->heartbeat_seconds(); hb > 0) {
    tick_ = std::chrono::milliseconds(std::clamp(hb * 1000 / 4, 100, 1000));
    busy_beat_ms_ = hb * 1000 / 2;
  }
  keeper_ = std::thread([this] { Keeper(); });
}

Rabbit::~Rabbit() { Close(); }

void Rabbit::AddCallback(std::shared_ptr<Callback>) {}

Error Rabbit::NewQueue(AmqpConnection& conn, amqp_channel_t channel, const std::string& name,
                       std::string* queue) {
  if (conn.dead()) return conn.Dead();
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn.state(), channel, Bytes(name), /*passive=*/0, /*durable=*/1,
                         /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (ok == nullptr) return conn.ReplyError(amqp_get_rpc_reply(conn.state()), channel);
  *queue = Text(ok->queue);
  return {};
}

Error Rabbit::NewExchange(AmqpConnection& conn, amqp_channel_t channel, const std::string& name) {
  if (conn.dead()) return conn.Dead();
  // Names beginning with "amq." are the broker's own: it refuses to create new ones
  // (ACCESS_REFUSED) and to redeclare its own with other properties (PRECONDITION_FAILED), and
  // either refusal closes the channel. Its own exchanges always exist, so they are only
  // checked (passive declare), which works whatever their kind and durability.
  const bool reserved = name.rfind("amq.", 0) == 0;
  amqp_exchange_declare(conn.state(), channel, Bytes(name), amqp_cstring_bytes("topic"),
                        /*passive=*/reserved ? 1 : 0,
                        /*durable=*/1, /*auto_delete=*/0, /*internal=*/0, amqp_empty_table);
  return conn.ReplyError(amqp_get_rpc_reply(conn.state()), channel);
}

Error Rabbit::Consume(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                      Handler handler) {
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return Error::New(kNotOpen);
  }
  // A connection of the subscription's own (see the header), with one channel.
  std::unique_ptr<AmqpConnection> conn;
  if (Error err = AmqpConnection::Dial(conn_->settings(), &conn)) return err;
  const std::string key = JoinTopic(parts, '.');
  Error failure;
  {
    std::lock_guard lk(conn->mu());
    failure = conn->OpenChannel(kChannel);
    if (failure) {
      conn->Close();
    } else {
      auto step = [&]() -> Error {
        std::string queue_name = ctx.Text("queue");
        if (queue_name.empty()) return Error::New("context queue not found");
        std::string exchange = ctx.Text("exchange");
        if (exchange.empty()) return Error::New("context exchange not found");
        std::string queue;
        if (Error err = NewQueue(*conn, kChannel, queue_name, &queue)) return err;
        if (Error err = NewExchange(*conn, kChannel, exchange)) return err;
        amqp_queue_bind(conn->state(), kChannel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
        if (Error err = conn->ReplyError(amqp_get_rpc_reply(conn->state()), kChannel)) return err;
        amqp_basic_qos(conn->state(), kChannel, /*prefetch_size=*/0, /*prefetch_count=*/1, /*global=*/0);
        if (Error err = conn->ReplyError(amqp_get_rpc_reply(conn->state()), kChannel)) return err;
        amqp_basic_consume(conn->state(), kChannel, Bytes(queue), Bytes(key), /*no_local=*/0, /*no_ack=*/1,
                           /*exclusive=*/0, amqp_empty_table);
        return conn->ReplyError(amqp_get_rpc_reply(conn->state()), kChannel);
      };
      failure = step();
      // The subscription's connection serves nothing else: closing it closes the channel too
      // (also one the broker has closed already after refusing a step).
      if (failure) conn->Close();
    }
  }
  if (failure) return failure;

  auto sub = std::make_shared<Subscription>();
  sub->conn = std::move(conn);
  sub->tag = key;
  sub->split_count = split_count;
  sub->handler = std::move(handler);
  sub->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  sub->poll_ms = static_cast<int>(tick_.count());
  std::lock_guard lk(subs_mu_);
  if (closed_) {
    std::lock_guard clk(sub->conn->mu());
    sub->conn->Close();
    return Error::New(kNotOpen);
  }
  // Forget subscriptions that have ended (cancelled, or their connection dropped).
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->done.load() && (*it)->thread.joinable() &&
        (*it)->thread.get_id() != std::this_thread::get_id()) {
      (*it)->thread.join();
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
  sub->thread = std::thread([sub] { Serve(sub); });
  subs_.push_back(sub);
  return {};
}

void Rabbit::Serve(std::shared_ptr<Subscription> sub) {
  AmqpConnection& c = *sub->conn;
  std::string topic;
  std::string body;
  while (!sub->stop.load()) {
    bool delivered = false;
    bool ending = false;
    {
      std::unique_lock lk(c.mu());
      if (c.dead()) break;
      if (!amqp_frames_enqueued(c.state()) && !amqp_data_in_buffer(c.state())) {
        // Wait without the lock, so the keeper and UnSubscription can use the connection.
        lk.unlock();
        pollfd fds[2] = {{c.fd(), POLLIN, 0}, {sub->wake_fd, POLLIN, 0}};
        ::poll(fds, 2, sub->poll_ms);
        if (fds[1].revents & POLLIN) {
          std::uint64_t v;
          ssize_t n = ::read(sub->wake_fd, &v, sizeof v);
          (void)n;
        }
        lk.lock();
        if (sub->stop.load() || c.dead()) break;
      }
      amqp_frame_t frame;
      timeval zero{0, 0};
      int res = amqp_simple_wait_frame_noblock(c.state(), &frame, &zero);
      if (res == AMQP_STATUS_TIMEOUT) continue;  // a heartbeat went out if one was due
      if (res != AMQP_STATUS_OK) {
        c.StatusError(res);
        break;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD) {
        switch (frame.payload.method.id) {
          case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
            topic = Text(d->routing_key);
            amqp_message_t message;
            amqp_rpc_reply_t reply = amqp_read_message(c.state(), frame.channel, &message, 0);
            if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
              c.ReplyError(reply, frame.channel);
              ending = true;
              break;
            }
            body = Text(message.body);
            amqp_destroy_message(&message);
            delivered = true;
            break;
          }
          case AMQP_CHANNEL_CLOSE_METHOD:
          case AMQP_CONNECTION_CLOSE_METHOD: {
            amqp_rpc_reply_t reply{};
            reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
            reply.reply = frame.payload.method;
            c.ReplyError(reply, frame.channel);
            ending = true;
            break;
          }
          case AMQP_BASIC_CANCEL_METHOD:  // the broker ended the consumer (queue deleted)
          case AMQP_BASIC_CANCEL_OK_METHOD:
            ending = true;
            break;
          default:
            break;
        }
      }
      if (!c.dead()) amqp_maybe_release_buffers(c.state());
    }
    if (ending) break;
    if (delivered && !sub->stop.load()) {
      sub->busy_since_ms.store(NowMs());
      try {
        sub->handler(topic, SplitTopic(topic, '.', sub->split_count), body);
      } catch (const std::exception& e) {
        // A handler cannot report failures; an escaping exception must not end the subscription.
        logger::Errorf("MQ handler exception: {}", e.what());
      } catch (...) {
        logger::Errorf("MQ handler exception: {}", "unknown");
      }
      sub->busy_since_ms.store(0);
    }
  }
  // The subscription ends silently when its connection is gone; otherwise close politely
  // (closing the connection closes its channel).
  {
    std::lock_guard lk(c.mu());
    if (!c.dead()) {
      if (Error err = c.Close()) logger::Errorf("rabbitmq close error: {}", err.message());
    }
  }
  sub->done.store(true);
}

Error Rabbit::Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) {
  std::lock_guard lk(conn_->mu());
  if (Error err = conn_->OpenChannel(kChannel)) return err;
  // The channel is closed again whatever happens below, so channels never pile up.
  const std::string exchange = ctx.Text("exchange");
  if (exchange.empty()) {
    conn_->CloseChannel(kChannel);
    return Error::New("context exchange not found");
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;  // not persistent
  const std::string key = JoinTopic(parts, '.');
  int status = amqp_basic_publish(conn_->state(), kChannel, Bytes(exchange), Bytes(key), /*mandatory=*/0,
                                  /*immediate=*/0, &props, Bytes(payload));
  if (status != AMQP_STATUS_OK) {
    Error err = conn_->StatusError(status);
    return err;
  }
  // The close handshake also reports what the broker thought of the publication (for
  // instance a missing exchange), which would otherwise go unnoticed.
  return conn_->CloseChannel(kChannel);
}

Error Rabbit::UnSubscription(const Context&, const std::vector<std::string>& parts) {
  const std::string tag = JoinTopic(parts, '.');
  std::vector<std::shared_ptr<Subscription>> matches;
  {
    std::lock_guard lk(subs_mu_);
    for (const auto& sub : subs_) {
      if (sub->tag == tag && !sub->stop.load()) matches.push_back(sub);
    }
  }
  Error result;
  for (const auto& sub : matches) {
    {
      // Consumer tags are valid only on their own channel: the cancel goes to the
      // subscription's channel, without waiting for the broker's answer.
      std::lock_guard lk(sub->conn->mu());
      if (!sub->conn->dead()) {
        amqp_basic_cancel_t cancel{};
        cancel.consumer_tag = Bytes(sub->tag);
        cancel.nowait = 1;
        int status = amqp_send_method(sub->conn->state(), kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
        if (status != AMQP_STATUS_OK && !result) result = sub->conn->StatusError(status);
      }
    }
    // The task closes the channel and the connection and ends.
    sub->stop.store(true);
    sub->Wake();
  }
  return result;
}

void Rabbit::Keeper() {
  std::unique_lock lk(keeper_mu_);
  while (!keeper_cv_.wait_for(lk, tick_, [this] { return keeper_stop_; })) {
    lk.unlock();
    {
      std::lock_guard clk(conn_->mu());
      conn_->ServiceHeartbeats();
    }
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard slk(subs_mu_);
      subs = subs_;
    }
    const std::int64_t now = NowMs();
    for (const auto& sub : subs) {
      if (busy_beat_ms_ == 0 || sub->busy_since_ms.load() == 0 ||
          now - sub->last_beat_ms.load() < busy_beat_ms_) {
        continue;
      }
      // The task reads nothing while its handler runs; keep the broker from declaring the
      // connection dead meanwhile.
      std::lock_guard clk(sub->conn->mu());
      sub->conn->SendHeartbeat();
      sub->last_beat_ms.store(now);
    }
    lk.lock();
  }
}

void Rabbit::Close() {
  std::vector<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return;
    closed_ = true;
    subs = subs_;
  }
  for (const auto& sub : subs) {
    sub->stop.store(true);
    sub->Wake();
  }
  for (const auto& sub : subs) {
    if (!sub->thread.joinable()) continue;
    if (sub->thread.get_id() == std::this_thread::get_id()) {
      sub->thread.detach();  // a handler that shuts the client down ends by itself
    } else {
      sub->thread.join();
    }
  }
  {
    std::lock_guard lk(keeper_mu_);
    keeper_stop_ = true;
  }
  keeper_cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
  std::lock_guard lk(conn_->mu());
  if (Error err = conn_->Close()) logger::Errorf("rabbitmq close error: {}", err.message());
}

// ---------------------------------------------------------------------------------------------

Error NewRabbitClient(const config::RabbitMQ& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  AmqpSettings settings;
  settings.host = cfg.Host.empty() ? std::string("localhost") : cfg.Host;
  settings.port = static_cast<int>(cfg.Port);
  settings.vhost = cfg.VHost;
  settings.user = cfg.Username;
  settings.password = cfg.Password;
  std::unique_ptr<AmqpConnection> conn;
  if (Error err = AmqpConnection::Dial(settings, &conn)) {
    return Error::New("创建AMQP客户端错误: " + err.Detailed());
  }
  std::shared_ptr<Rabbit> rabbit = Rabbit::NewRabbit(std::move(conn));
  *out = rabbit;
  *cleanup = [rabbit] { rabbit->Close(); };
  return {};
}

}  // namespace kesto::mq
