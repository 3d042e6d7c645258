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

#include "service/init/mq/confirm_window.h"
#include "service/logger/logger.h"
#include "service/util/logtext/logtext.h"

namespace kesto::mq {

namespace {

constexpr amqp_channel_t kChannel = 1;  // every connection here has one channel at a time
constexpr auto kDialTimeout = std::chrono::seconds(30);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Longest wait for the answer of any other RPC (declarations, channel open, consume…), and for
// the rest of a delivery once its method frame has arrived.
constexpr auto kRpcTimeout = std::chrono::seconds(30);
// Longest wait of Close for a publication in progress to release the connection before the
// socket is shut down under it.
constexpr auto kCloseLockWait = std::chrono::seconds(1);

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
// `timeout`, or until `cancel_fd` (if not -1) becomes readable. Done here rather than by
// rabbitmq-c so that the error says what went wrong ("connection refused", a failed lookup)
// instead of only "a socket error occurred".
Error DialTcp(const std::string& host, int port, std::chrono::milliseconds timeout, int cancel_fd,
              int* out_fd) {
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
        pollfd p[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
        int ready = left.count() > 0 ? ::poll(p, 2, static_cast<int>(left.count())) : 0;
        if (ready > 0 && (p[1].revents & POLLIN)) {
          ::close(fd);
          ::freeaddrinfo(found);
          return Error::New(fmt::format("dial tcp {}: dial cancelled", address));
        }
        if (ready > 0) {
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

Error AmqpConnection::Dial(const AmqpSettings& settings, std::unique_ptr<AmqpConnection>* out, int cancel_fd) {
  std::unique_ptr<AmqpConnection> c(new AmqpConnection());
  c->settings_ = settings;
  c->state_ = amqp_new_connection();
  if (c->state_ == nullptr) return Error::New("out of memory creating an AMQP connection");
  amqp_socket_t* socket = amqp_tcp_socket_new(c->state_);
  if (socket == nullptr) return Error::New("could not create an AMQP socket");
  int fd = -1;
  if (Error err = DialTcp(settings.host, settings.port, kDialTimeout, cancel_fd, &fd)) return err;
  amqp_tcp_socket_set_sockfd(socket, fd);  // the connection owns it from here
  const std::string address = fmt::format("{}:{}", settings.host, settings.port);
  const std::string vhost = settings.vhost.empty() ? "/" : settings.vhost;
  // Channel limit 0 takes the broker's; the frame size is the broker's usual proposal. The
  // capability "connection.blocked" asks the broker to say when it blocks the connection (a
  // resource alarm), so that publications fail at once instead of waiting on it.
  amqp_table_entry_t capability;
  capability.key = amqp_cstring_bytes("connection.blocked");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property;
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table = amqp_table_t{1, &capability};
  const amqp_table_t properties{1, &property};
  amqp_rpc_reply_t reply = amqp_login_with_properties(
      c->state_, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, settings.heartbeat_seconds, &properties,
      AMQP_SASL_METHOD_PLAIN, settings.user.c_str(), settings.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err = c->ReplyError(reply, 0);
    return Error::New(fmt::format("login to {} (vhost \"{}\", user \"{}\"): {}", address, vhost,
                                  settings.user, err.message()));
  }
  c->fd_ = amqp_get_sockfd(c->state_);
  c->heartbeat_seconds_ = amqp_get_heartbeat(c->state_);
  c->SetRpcTimeout(kRpcTimeout);
  *out = std::move(c);
  return {};
}

AmqpConnection::~AmqpConnection() {
  if (state_ != nullptr) amqp_destroy_connection(state_);
}

Error AmqpConnection::Dead() const { return Error::New(dead_reason_.empty() ? kNotOpen : dead_reason_); }

void AmqpConnection::SetRpcTimeout(std::chrono::milliseconds limit) {
  const auto ms = std::max<std::int64_t>(limit.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  amqp_set_rpc_timeout(state_, &tv);
}

void AmqpConnection::Abort() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::string AmqpConnection::BlockedReason() const { return blocked_reason_; }

Error AmqpConnection::StatusError(int status) {
  std::string text = amqp_error_string2(status);
  // rabbitmq-c leaves a connection unusable after a failed read or write (or an RPC that timed
  // out, whose answer may still come).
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
  SetRpcTimeout(kCloseTimeout);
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
    if (frame.frame_type == AMQP_FRAME_METHOD) OnMethod(frame.channel, frame.payload.method);
  }
  if (!dead_) amqp_maybe_release_buffers(state_);
}

void AmqpConnection::OnMethod(amqp_channel_t channel, const amqp_method_t& method) {
  // Confirmations of publications that stopped waiting earlier are of no interest.
  auto settle = [&](std::uint64_t tag, bool multiple, bool refused) {
    {
      std::lock_guard lk(confirm_mu_);
      Confirms& c = confirms_;
      auto mark = [&](std::map<Confirms::Key, bool>::iterator it) {
        it->second = true;
        if (refused) c.refused[it->first] = true;
      };
      // Confirmations arrive before the channel's closing, and a reopening follows the closing:
      // they belong to the current opening.
      if (multiple) {
        for (auto it = c.waiting.lower_bound({c.epoch, 0});
             it != c.waiting.end() && it->first.first == c.epoch && it->first.second <= tag; ++it) {
          mark(it);
        }
      } else if (auto it = c.waiting.find({c.epoch, tag}); it != c.waiting.end()) {
        mark(it);
      }
    }
    confirm_cv_.notify_all();
  };
  switch (method.id) {
    case AMQP_CONNECTION_CLOSE_METHOD:
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_rpc_reply_t reply{};
      reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      reply.reply = method;
      Error err = ReplyError(reply, channel);  // answers with close-ok
      if (method.id == AMQP_CHANNEL_CLOSE_METHOD && channel == kChannel) {
        {
          std::lock_guard lk(confirm_mu_);
          confirms_.channel_open = false;
          confirms_.closed[confirms_.epoch] = err.message();
          if (confirms_.closed.size() > Confirms::kClosedKept) confirms_.closed.erase(confirms_.closed.begin());
        }
        confirm_cv_.notify_all();
      }
      break;
    }
    case AMQP_CONNECTION_BLOCKED_METHOD:
    case AMQP_CONNECTION_UNBLOCKED_METHOD:
      OnBlocking(method);
      break;
    case AMQP_BASIC_ACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_ack_t*>(method.decoded);
      settle(m->delivery_tag, m->multiple != 0, false);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* m = static_cast<const amqp_basic_nack_t*>(method.decoded);
      settle(m->delivery_tag, m->multiple != 0, true);
      break;
    }
    default:
      break;
  }
}

bool AmqpConnection::OnBlocking(const amqp_method_t& method) {
  if (method.id == AMQP_CONNECTION_BLOCKED_METHOD) {
    const auto* m = static_cast<const amqp_connection_blocked_t*>(method.decoded);
    blocked_reason_ = logtext::ClipString(Text(m->reason), 256);
    blocked_.store(true);
    logger::Errorf("rabbitmq connection blocked by the broker: {}", blocked_reason_);
    return true;
  }
  if (method.id == AMQP_CONNECTION_UNBLOCKED_METHOD) {
    blocked_.store(false);
    logger::Infof("rabbitmq connection unblocked by the broker");
    return true;
  }
  return false;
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
// Settings and small helpers

void BoundedMutex::lock() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return !held_; });
  held_ = true;
}

bool BoundedMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool BoundedMutex::try_lock_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void BoundedMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

Error PercentDecode(std::string_view text, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    const int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error::New(fmt::format("invalid percent-escape at byte {}", i));
    decoded.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  *out = std::move(decoded);
  return {};
}

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
    : first_(first), cap_(cap), next_(first) {}

std::chrono::milliseconds Backoff::Next() {
  const auto wait = std::min(next_, cap_);
  next_ = wait >= cap_ / 2 ? cap_ : wait * 2;
  return wait;
}

void Backoff::Reset() { next_ = first_; }

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Raise() {
  raised_.store(true);
  std::uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

bool StopSignal::WaitFor(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!raised()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Rabbit

struct Rabbit::Subscription {
  // Fixed at Consume: what reconnections need.
  AmqpSettings settings;
  RabbitOptions options;
  std::string queue_name;  // as the context gave it
  std::string exchange;
  std::string key;  // routing key = consumer tag
  int split_count = 0;
  AckHandler handler;
  bool acked = false;  // at-least-once: acknowledge after the handler
  std::size_t window = kDefaultPrefetch;  // deliveries held or handled at once
  int poll_ms = 1000;  // the longest wait between two looks at the connection
  std::size_t max_payload = kDefaultMaxPayload;  // larger bodies are dropped unhandled
  std::size_t max_bytes = kDefaultSubscriptionBytes;  // held or handled before reading stops
  std::shared_ptr<DropReporter> too_large;       // shared by the client's subscriptions
  std::shared_ptr<DropReporter> handed_back;     // shared by the client's subscriptions
  std::shared_ptr<std::atomic<std::uint64_t>> redelivered;
  std::shared_ptr<std::atomic<std::uint64_t>> held_bytes;       // the client's, over all subscriptions
  std::shared_ptr<std::atomic<std::uint64_t>> held_high_water;  // the client's

  StopSignal stop;  // raised by UnSubscription and Close
  // Until when (steady ms) a stopping subscription hands over deliveries; set before `stop`
  // is raised, read by the task.
  std::atomic<std::int64_t> drain_until_ms{0};

  std::mutex mu;
  // The current connection; null while reconnecting. Guarded by mu: the task swaps it, the
  // keeper borrows it for heartbeats.
  std::shared_ptr<AmqpConnection> conn;

  // Atomics: written by the task, read by Consume and the keeper without a lock.
  std::atomic<bool> done{false};
  // Set while the task waits for room in its window (steady ms), so the keeper can send
  // heartbeats meanwhile.
  std::atomic<std::int64_t> busy_since_ms{0};
  std::atomic<std::int64_t> last_beat_ms{0};
  // Consecutive kRetry outcomes, for the back-off before a hand-back. Atomic: every handler
  // thread of the subscription updates it.
  std::atomic<int> retry_streak{0};
  std::thread thread;

  // One delivery on its way to the handler.
  struct Work {
    std::shared_ptr<AmqpConnection> conn;  // where it must be acknowledged
    std::uint64_t tag = 0;
    std::string topic;
    std::string body;
    std::size_t bytes = 0;  // counted in `bytes` below until the handler is done with it
  };
  // The handler threads, each with its lane of deliveries (chosen by the routing key).
  std::mutex work_mu;
  std::condition_variable room_cv;  // the task waits here for room in the window or for idleness
  std::vector<std::unique_ptr<std::condition_variable>> lane_cv;  // fixed at Consume
  std::vector<std::deque<Work>> lanes;                             // guarded by work_mu
  std::size_t in_flight = 0;  // guarded by work_mu: queued plus being handled
  std::size_t bytes = 0;      // guarded by work_mu: their routing keys and bodies
  bool lanes_closed = false;  // guarded by work_mu: the handler threads end
  std::vector<std::thread> workers;
  std::vector<std::thread::id> worker_ids;  // fixed once the threads are started

  // Converting subscriptions (ConsumeConverting) only: the handler's first half, the time
  // limit of each publication, and the connection the loop publishes on (guarded by mu: the
  // loop swaps it; the keeper and IsConnected look at it; only the loop uses it).
  ConvertHandler convert;
  std::chrono::milliseconds publish_timeout{5000};
  std::shared_ptr<AmqpConnection> pub;

  // With work_mu held. The bytes are checked before a delivery is read, so one always fits a
  // subscription that holds nothing.
  bool Full() const { return in_flight >= window || bytes >= max_bytes; }
  void Hold(std::size_t n) {
    bytes += n;
    held_bytes->fetch_add(n);
    std::uint64_t high = held_high_water->load();
    while (bytes > high && !held_high_water->compare_exchange_weak(high, bytes)) {
    }
  }
  void Release(std::size_t n) {
    bytes -= n;
    held_bytes->fetch_sub(n);
  }

  std::string Describe() const { return fmt::format("subscription \"{}\" (queue \"{}\")", key, queue_name); }
  bool IsWorker(std::thread::id id) const {
    return std::find(worker_ids.begin(), worker_ids.end(), id) != worker_ids.end();
  }
};

namespace {

std::string Seconds(std::chrono::milliseconds d) { return fmt::format("{:g}s", d.count() / 1000.0); }

// Takes a connection's lock, waiting at most until `deadline`.
bool LockUntil(std::unique_lock<BoundedMutex>& lk, std::chrono::steady_clock::time_point deadline) {
  return lk.try_lock_until(deadline);
}

// Sets up a subscription on a fresh connection: channel, queue, exchange, binding, prefetch,
// consumer. With conn.mu() held. On failure the connection is closed (which closes the channel
// too, also one the broker has closed already after refusing a step): it serves nothing else.
Error Subscribe(AmqpConnection& conn, const std::string& queue_name, const std::string& exchange,
                const std::string& key, bool acked, std::size_t window) {
  if (Error err = conn.OpenChannel(kChannel)) {
    conn.Close();
    return err;
  }
  auto steps = [&]() -> Error {
    if (queue_name.empty()) return Error::New("context queue not found");
    if (exchange.empty()) return Error::New("context exchange not found");
    std::string queue;
    if (Error err = Rabbit::NewQueue(conn, kChannel, queue_name, &queue,
                                     acked ? Delivery::kAtLeastOnce : Delivery::kAtMostOnce)) {
      return err;
    }
    if (Error err = Rabbit::NewExchange(conn, kChannel, exchange)) return err;
    amqp_queue_bind(conn.state(), kChannel, Bytes(queue), Bytes(exchange), Bytes(key), amqp_empty_table);
    if (Error err = conn.ReplyError(amqp_get_rpc_reply(conn.state()), kChannel)) return err;
    // Without acknowledgements the broker ignores the prefetch (the window is kept by reading
    // no further); with them it sends at most the window unacknowledged.
    const auto prefetch = static_cast<std::uint16_t>(acked ? std::min<std::size_t>(window, 65535) : 1);
    amqp_basic_qos(conn.state(), kChannel, /*prefetch_size=*/0, prefetch, /*global=*/0);
    if (Error err = conn.ReplyError(amqp_get_rpc_reply(conn.state()), kChannel)) return err;
    amqp_basic_consume(conn.state(), kChannel, Bytes(queue), Bytes(key), /*no_local=*/0, /*no_ack=*/acked ? 0 : 1,
                       /*exclusive=*/0, amqp_empty_table);
    return conn.ReplyError(amqp_get_rpc_reply(conn.state()), kChannel);
  };
  Error err = steps();
  if (err) conn.Close();
  return err;
}

// Reads the content of a delivery whose method frame has arrived: the header, then the body
// frames, within kRpcTimeout. A body larger than `max` is read off the connection but not kept
// (`*size` tells its length; `body` stays empty). With c.mu() held.
Error ReadContent(AmqpConnection& c, amqp_channel_t channel, std::size_t max, std::string* body,
                  std::uint64_t* size) {
  const auto deadline = std::chrono::steady_clock::now() + kRpcTimeout;
  auto next = [&](amqp_frame_t* frame) -> Error {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                             std::chrono::steady_clock::now());
      if (left.count() <= 0) return c.StatusError(AMQP_STATUS_TIMEOUT);
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      int res = amqp_simple_wait_frame_noblock(c.state(), frame, &tv);
      if (res == AMQP_STATUS_TIMEOUT) continue;
      if (res != AMQP_STATUS_OK) return c.StatusError(res);
      if (frame->frame_type == AMQP_FRAME_HEARTBEAT) continue;
      if (frame->frame_type == AMQP_FRAME_METHOD && (frame->payload.method.id == AMQP_CONNECTION_BLOCKED_METHOD ||
                                                     frame->payload.method.id == AMQP_CONNECTION_UNBLOCKED_METHOD)) {
        continue;  // notices for publishers; this connection only consumes
      }
      if (frame->channel != channel || frame->frame_type == AMQP_FRAME_METHOD) {
        if (frame->frame_type == AMQP_FRAME_METHOD && (frame->payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                       frame->payload.method.id == AMQP_CONNECTION_CLOSE_METHOD)) {
          amqp_rpc_reply_t reply{};
          reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
          reply.reply = frame->payload.method;
          return c.ReplyError(reply, frame->channel);
        }
        return c.StatusError(AMQP_STATUS_UNEXPECTED_STATE);
      }
      return {};
    }
  };
  amqp_frame_t frame;
  if (Error err = next(&frame)) return err;
  if (frame.frame_type != AMQP_FRAME_HEADER) return c.StatusError(AMQP_STATUS_BAD_AMQP_DATA);
  *size = frame.payload.properties.body_size;
  const bool keep = *size <= max;
  body->clear();
  if (keep) body->reserve(static_cast<std::size_t>(*size));
  std::uint64_t read = 0;
  while (read < *size) {
    if (Error err = next(&frame)) return err;
    if (frame.frame_type != AMQP_FRAME_BODY) return c.StatusError(AMQP_STATUS_BAD_AMQP_DATA);
    const amqp_bytes_t& part = frame.payload.body_fragment;
    read += part.len;
    if (read > *size) return c.StatusError(AMQP_STATUS_BAD_AMQP_DATA);
    if (keep) body->append(static_cast<const char*>(part.bytes), part.len);
    // A dropped body is never held whole: each fragment's memory goes back at once.
    amqp_maybe_release_buffers_on_channel(c.state(), channel);
  }
  return {};
}


// A consumer's frame other than a delivery: the broker closing the channel or the connection,
// or cancelling the consumer, ends the loop (true, with the cause); the cancel-ok that a
// stopping loop waits for marks `*cancelled`; anything else (connection.blocked / unblocked,
// notices for publishers) is passed over. With c.mu() held where the connection is shared.
bool OnConsumerMethod(AmqpConnection& c, const amqp_frame_t& frame, bool cancelling, bool* cancelled, Error* cause) {
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD:
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_rpc_reply_t reply{};
      reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
      reply.reply = frame.payload.method;
      *cause = c.ReplyError(reply, frame.channel);  // answers with close-ok
      return true;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      *cause = Error::New("the broker cancelled the consumer (queue deleted)");
      return true;
    case AMQP_BASIC_CANCEL_OK_METHOD:
      *cancelled = cancelling;  // everything sent before it has arrived
      return false;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<Rabbit> Rabbit::NewRabbit(std::unique_ptr<AmqpConnection> conn, RabbitOptions options) {
  return std::shared_ptr<Rabbit>(new Rabbit(std::move(conn), options));
}

Rabbit::Rabbit(std::unique_ptr<AmqpConnection> conn, RabbitOptions options)
    : settings_(conn->settings()),
      options_(options),
      conn_(std::move(conn)),
      too_large_(std::make_shared<DropReporter>()),
      handed_back_(std::make_shared<DropReporter>()),
      redelivered_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      held_bytes_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      held_high_water_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // The broker drops a connection it heard nothing from for two heartbeat periods, and
  // rabbitmq-c sends a due heartbeat only when the connection is looked at. Looking four times
  // per period (at most once a second), and beating every half period for a task busy in its
  // handler, keeps every gap well below two periods even with a one-second heartbeat.
  if (const int hb = conn_->heartbeat_seconds(); hb > 0) {
    tick_ = std::chrono::milliseconds(std::clamp(hb * 1000 / 4, 100, 1000));
    busy_beat_ms_ = hb * 1000 / 2;
  }
  keeper_ = std::thread([this] { Keeper(); });
  redialer_ = std::thread([this] { Redialer(); });
}

Rabbit::~Rabbit() { Close(); }

void Rabbit::AddCallback(std::shared_ptr<Callback>) {}

std::shared_ptr<AmqpConnection> Rabbit::PublicationConnection() {
  std::lock_guard lk(pub_mu_);
  return conn_;
}

Error Rabbit::NewQueue(AmqpConnection& conn, amqp_channel_t channel, const std::string& name,
                       std::string* queue, Delivery delivery) {
  if (conn.dead()) return conn.Dead();
  const int auto_delete = delivery == Delivery::kAtLeastOnce ? 0 : 1;
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn.state(), channel, Bytes(name), /*passive=*/0, /*durable=*/1,
                         /*exclusive=*/0, auto_delete, amqp_empty_table);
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
  return ConsumeAcked(ctx, parts, split_count,
                      [h = std::move(handler)](const std::string& topic, const std::vector<std::string>& p,
                                               std::string_view payload) {
                        h(topic, p, payload);
                        return Disposition::kDone;
                      });
}

std::shared_ptr<Rabbit::Subscription> Rabbit::NewSubscription(const Context& ctx, const std::vector<std::string>& parts,
                                                              int split_count) {
  auto sub = std::make_shared<Subscription>();
  sub->settings = settings_;
  sub->options = options_;
  sub->queue_name = ctx.Text("queue");
  sub->exchange = ctx.Text("exchange");
  sub->key = JoinTopic(parts, '.');
  sub->split_count = split_count;
  sub->acked = options_.delivery == Delivery::kAtLeastOnce;
  sub->window = static_cast<std::size_t>(options_.prefetch > 0 ? options_.prefetch : kDefaultPrefetch);
  sub->poll_ms = static_cast<int>(tick_.count());
  sub->max_payload = MaxPayloadOf(static_cast<std::int64_t>(options_.max_payload));
  sub->too_large = too_large_;
  sub->handed_back = handed_back_;
  sub->redelivered = redelivered_;
  sub->max_bytes = options_.queue_bytes > 0 ? options_.queue_bytes : kDefaultSubscriptionBytes;
  sub->held_bytes = held_bytes_;
  sub->held_high_water = held_high_water_;
  return sub;
}

namespace {

// Closes what a subscription that is not going to run has dialled.
void CloseUnused(const std::shared_ptr<AmqpConnection>& conn) {
  if (!conn) return;
  std::lock_guard lk(conn->mu());
  if (!conn->dead()) conn->Close();
}

// Opens the confirm-mode channel of a publishing connection within `limit`.
Error OpenConfirmChannel(AmqpConnection& conn, std::chrono::milliseconds limit) {
  conn.SetRpcTimeout(limit);
  Error err = conn.OpenChannel(kChannel);
  if (!err) {
    amqp_confirm_select(conn.state(), kChannel);
    err = conn.ReplyError(amqp_get_rpc_reply(conn.state()), kChannel);
  }
  if (!conn.dead()) conn.SetRpcTimeout(kRpcTimeout);
  return err;
}

}  // namespace

Error Rabbit::ConsumeAcked(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                           AckHandler handler) {
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return Error::New(kNotOpen);
  }
  std::shared_ptr<Subscription> sub = NewSubscription(ctx, parts, split_count);
  sub->handler = std::move(handler);

  // A connection of the subscription's own (see the header), with one channel.
  std::unique_ptr<AmqpConnection> conn;
  if (Error err = AmqpConnection::Dial(settings_, &conn)) return err;
  {
    std::lock_guard lk(conn->mu());
    if (Error err = Subscribe(*conn, sub->queue_name, sub->exchange, sub->key, sub->acked, sub->window)) return err;
  }
  sub->conn = std::move(conn);

  std::lock_guard lk(subs_mu_);
  if (closed_) {
    CloseUnused(sub->conn);
    return Error::New(kNotOpen);
  }
  ForgetEnded();
  const auto handlers = static_cast<std::size_t>(options_.handlers > 0 ? options_.handlers : kDefaultHandlers);
  sub->lanes.resize(handlers);
  for (std::size_t i = 0; i < handlers; ++i) sub->lane_cv.push_back(std::make_unique<std::condition_variable>());
  for (std::size_t i = 0; i < handlers; ++i) sub->workers.emplace_back([sub, i] { HandleLane(sub, i); });
  for (const auto& w : sub->workers) sub->worker_ids.push_back(w.get_id());
  sub->thread = std::thread([sub] { Serve(sub); });
  subs_.push_back(sub);
  return {};
}

Error Rabbit::ConsumeConverting(const Context& ctx, const std::vector<std::string>& parts, int split_count,
                                ConvertHandler handler, std::chrono::milliseconds publish_timeout) {
  {
    std::lock_guard lk(subs_mu_);
    if (closed_) return Error::New(kNotOpen);
  }
  std::shared_ptr<Subscription> sub = NewSubscription(ctx, parts, split_count);
  sub->convert = std::move(handler);
  sub->publish_timeout = publish_timeout.count() > 0 ? publish_timeout : options_.publish_timeout;

  std::unique_ptr<AmqpConnection> conn;
  if (Error err = AmqpConnection::Dial(settings_, &conn)) return err;
  {
    std::lock_guard lk(conn->mu());
    if (Error err = Subscribe(*conn, sub->queue_name, sub->exchange, sub->key, sub->acked, sub->window)) return err;
  }
  sub->conn = std::move(conn);
  // The loop's own publication connection, ready before the first delivery arrives.
  std::unique_ptr<AmqpConnection> pub;
  Error err = AmqpConnection::Dial(settings_, &pub);
  if (!err) {
    std::lock_guard lk(pub->mu());
    err = OpenConfirmChannel(*pub, kRpcTimeout);
    if (err) pub->Close();
  }
  if (err) {
    CloseUnused(sub->conn);
    return err;
  }
  sub->pub = std::move(pub);

  std::lock_guard lk(subs_mu_);
  if (closed_) {
    CloseUnused(sub->conn);
    CloseUnused(sub->pub);
    return Error::New(kNotOpen);
  }
  ForgetEnded();
  sub->thread = std::thread([sub] { ServePipeline(sub); });
  subs_.push_back(sub);
  return {};
}

void Rabbit::ForgetEnded() {
  // Subscriptions that have ended (unsubscribed). With subs_mu_ held.
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->done.load() && (*it)->thread.joinable() &&
        (*it)->thread.get_id() != std::this_thread::get_id() && !(*it)->IsWorker(std::this_thread::get_id())) {
      (*it)->thread.join();
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

void Rabbit::Serve(std::shared_ptr<Subscription> sub) {
  Backoff backoff(sub->options.reconnect_first, sub->options.reconnect_cap);
  for (;;) {
    std::shared_ptr<AmqpConnection> conn;
    {
      std::lock_guard lk(sub->mu);
      conn = sub->conn;
    }
    Error lost = ServeConnection(*sub, conn);
    {
      // Closed by now, or dead: either way of no further use.
      std::lock_guard lk(sub->mu);
      sub->conn.reset();
    }
    if (!lost) break;                                 // stopped (and drained)
    if (!Reconnect(*sub, backoff, lost)) break;       // stopped while reconnecting
  }
  // The handler threads end; a handler in progress finishes, deliveries not yet handed over
  // are dropped (with acknowledgements they come back to the next consumer).
  std::size_t dropped = 0;
  {
    std::lock_guard lk(sub->work_mu);
    sub->lanes_closed = true;
    for (auto& lane : sub->lanes) {
      dropped += lane.size();
      for (const auto& work : lane) sub->Release(work.bytes);
      lane.clear();
    }
  }
  for (auto& cv : sub->lane_cv) cv->notify_all();
  if (dropped > 0) {
    logger::Errorf("rabbitmq {}: {} deliveries not handed over before the subscription ended{}", sub->Describe(),
                   dropped, sub->acked ? " (not acknowledged: the broker delivers them again)" : "");
  }
  for (auto& w : sub->workers) w.join();
  sub->done.store(true);
}

// A handler thread: hands the deliveries of its lane to the handler, one at a time, and
// acknowledges each (at-least-once) once the handler has said how it ended.
void Rabbit::HandleLane(std::shared_ptr<Subscription> sub, std::size_t lane) {
  std::condition_variable& cv = *sub->lane_cv[lane];
  for (;;) {
    Subscription::Work work;
    {
      std::unique_lock lk(sub->work_mu);
      cv.wait(lk, [&] { return sub->lanes_closed || !sub->lanes[lane].empty(); });
      if (sub->lanes_closed) return;
      work = std::move(sub->lanes[lane].front());
      sub->lanes[lane].pop_front();
    }
    Disposition outcome = Disposition::kDone;
    if (sub->acked && work.conn->dead()) {
      // Its connection is gone, and with it the delivery: the broker delivers it again.
      {
        std::lock_guard lk(sub->work_mu);
        --sub->in_flight;
        sub->Release(work.bytes);
      }
      sub->room_cv.notify_all();
      continue;
    }
    try {
      outcome = sub->handler(work.topic, SplitTopic(work.topic, '.', sub->split_count), work.body);
    } catch (const std::exception& e) {
      // An escaping exception must not end the subscription; the same delivery would throw
      // again, so it counts as handled.
      logger::Errorf("MQ handler exception: {}", logtext::Clip(e.what()));
    } catch (...) {
      logger::Errorf("MQ handler exception: {}", "unknown");
    }
    if (sub->acked) {
      if (outcome == Disposition::kRetry) {
        // Handed back after a back-off, so that a publication failing for good (a missing
        // exchange) does not turn into a loop of deliveries as fast as the broker can send.
        const int streak = std::min(sub->retry_streak.fetch_add(1) + 1, 20);
        auto wait = sub->options.retry_first * (std::int64_t{1} << std::min(streak - 1, 16));
        wait = std::min(wait, sub->options.retry_cap);
        if (!sub->stop.raised()) sub->stop.WaitFor(wait);
        if (std::uint64_t n = sub->handed_back->Count()) {
          logger::Errorf("rabbitmq {}: reading not handled, handed back to the broker for a new delivery ({} since "
                         "the last record)",
                         sub->Describe(), n);
        }
      } else {
        sub->retry_streak.store(0);
      }
      std::lock_guard clk(work.conn->mu());
      // A connection lost meanwhile has handed the delivery back already.
      if (!work.conn->dead()) {
        const int status = outcome == Disposition::kDone
                               ? amqp_basic_ack(work.conn->state(), kChannel, work.tag, /*multiple=*/0)
                               : amqp_basic_nack(work.conn->state(), kChannel, work.tag, /*multiple=*/0,
                                                 /*requeue=*/1);
        if (status != AMQP_STATUS_OK) work.conn->StatusError(status);
      }
    }
    {
      std::lock_guard lk(sub->work_mu);
      --sub->in_flight;
      sub->Release(work.bytes);
    }
    sub->room_cv.notify_all();
  }
}

// Reads deliveries and hands them to the handler threads until the connection is lost (the
// cause is returned) or the subscription is stopped (no error: the consumer was cancelled,
// what the broker had sent before confirming it was handled, and the connection closed).
Error Rabbit::ServeConnection(Subscription& sub, const std::shared_ptr<AmqpConnection>& conn) {
  AmqpConnection& c = *conn;
  std::string topic;
  std::string body;
  bool cancelling = false;  // the cancel went out; waiting for the broker's cancel-ok
  bool cancelled = false;   // the broker confirmed the cancel
  Error cause;
  // Waits (at most `limit`) until the window and the bytes have room, or, with `idle`, until
  // every delivery handed over has been handled. False when the wait ended first.
  auto wait_room = [&](std::chrono::milliseconds limit, bool idle) {
    std::unique_lock lk(sub.work_mu);
    return sub.room_cv.wait_for(lk, limit, [&] { return idle ? sub.in_flight == 0 : !sub.Full(); });
  };
  for (;;) {
    if (!cancelling && sub.stop.raised()) {
      // Stop consuming: after the cancel-ok nothing more arrives for this consumer, and every
      // delivery sent before it comes first.
      std::lock_guard lk(c.mu());
      if (c.dead()) break;
      amqp_basic_cancel_t cancel{};
      cancel.consumer_tag = Bytes(sub.key);
      cancel.nowait = 0;
      if (int status = amqp_send_method(c.state(), kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
          status != AMQP_STATUS_OK) {
        c.StatusError(status);
        break;
      }
      cancelling = true;
    }
    std::int64_t drain_left_ms = 0;
    if (cancelling) {
      drain_left_ms = sub.drain_until_ms.load() - NowMs();
      if (drain_left_ms <= 0) {
        logger::Errorf("rabbitmq {}: drain limit reached; deliveries not yet handed over are dropped",
                       sub.Describe());
        break;
      }
      if (cancelled) {
        // Everything the broker sent is handed over: wait for the handlers (their
        // acknowledgements go out on this connection).
        if (wait_room(std::chrono::milliseconds(std::min<std::int64_t>(sub.poll_ms, drain_left_ms)), true)) break;
        std::unique_lock lk(c.mu());
        if (c.dead()) break;
        c.ServiceHeartbeats();
        continue;
      }
    }
    {
      // A full window, or the bytes at their bound: read nothing more until a handler is done
      // (the broker keeps the rest; the keeper sends the heartbeats meanwhile, and the wait is
      // short enough that a drain's limit is still checked).
      std::unique_lock lk(sub.work_mu);
      if (sub.Full()) {
        lk.unlock();
        sub.busy_since_ms.store(NowMs());
        const bool room = wait_room(std::chrono::milliseconds(sub.poll_ms), false);
        sub.busy_since_ms.store(0);
        if (!room) continue;
      }
    }
    bool delivered = false;
    bool ending = false;
    std::uint64_t tag = 0;
    {
      std::unique_lock lk(c.mu());
      if (c.dead()) {
        cause = c.Dead();
        break;
      }
      if (!amqp_frames_enqueued(c.state()) && !amqp_data_in_buffer(c.state())) {
        // Wait without the lock, so the keeper and the handler threads (acknowledging) can use
        // the connection. Once cancelling, the (still raised) stop signal is no longer watched.
        lk.unlock();
        const int wait_ms =
            cancelling ? static_cast<int>(std::min<std::int64_t>(sub.poll_ms, drain_left_ms)) : sub.poll_ms;
        pollfd fds[2] = {{c.fd(), POLLIN, 0}, {cancelling ? -1 : sub.stop.fd(), POLLIN, 0}};
        ::poll(fds, 2, wait_ms);
        lk.lock();
        if (c.dead()) {
          cause = c.Dead();
          break;
        }
        if (!cancelling && sub.stop.raised()) continue;
      }
      amqp_frame_t frame;
      timeval zero{0, 0};
      int res = amqp_simple_wait_frame_noblock(c.state(), &frame, &zero);
      if (res == AMQP_STATUS_TIMEOUT) continue;  // a heartbeat went out if one was due
      if (res != AMQP_STATUS_OK) {
        cause = c.StatusError(res);
        break;
      }
      if (frame.frame_type == AMQP_FRAME_METHOD) {
        switch (frame.payload.method.id) {
          case AMQP_BASIC_DELIVER_METHOD: {
            const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
            topic = Text(d->routing_key);
            tag = d->delivery_tag;
            if (d->redelivered) sub.redelivered->fetch_add(1);
            std::uint64_t size = 0;
            if (Error err = ReadContent(c, frame.channel, sub.max_payload, &body, &size)) {
              cause = err;
              ending = true;
              break;
            }
            if (size > sub.max_payload) {
              // Dropped before handling: a body this large is no reading of ours (and would be
              // just as large when delivered again, so it is acknowledged).
              if (sub.acked) {
                if (int status = amqp_basic_ack(c.state(), kChannel, tag, 0); status != AMQP_STATUS_OK) {
                  cause = c.StatusError(status);
                  ending = true;
                }
              }
              if (std::uint64_t n = sub.too_large->Count()) {
                logger::Errorf("RabbitMQ消息超过大小上限{}字节，已丢弃：{}，{}字节（自上次记录共丢弃{}条）",
                               sub.max_payload, logtext::Clip(topic), size, n);
              }
              break;
            }
            delivered = true;
            break;
          }
          default:
            ending = OnConsumerMethod(c, frame, cancelling, &cancelled, &cause);
            break;
        }
      }
      if (!c.dead()) amqp_maybe_release_buffers(c.state());
    }
    if (ending) break;
    if (delivered && !(cancelling && NowMs() >= sub.drain_until_ms.load())) {
      // Deliveries of one routing key (one asset) keep their order: always the same lane.
      const std::size_t lane = std::hash<std::string>{}(topic) % sub.lanes.size();
      const std::size_t bytes = topic.size() + body.size();
      {
        std::lock_guard lk(sub.work_mu);
        sub.lanes[lane].push_back(Subscription::Work{conn, tag, std::move(topic), std::move(body), bytes});
        ++sub.in_flight;
        sub.Hold(bytes);
      }
      sub.lane_cv[lane]->notify_one();
      topic.clear();
      body.clear();
    }
  }
  const bool stopped = sub.stop.raised();
  {
    // Closing the connection closes its channel too (and hands unacknowledged deliveries back).
    std::lock_guard lk(c.mu());
    if (!c.dead()) {
      Error err = c.Close();
      if (err && stopped) logger::Errorf("rabbitmq close error: {}", err.message());
    }
  }
  if (stopped) return {};
  return cause ? cause : Error::New(kNotOpen);
}

// Dials again after a lost connection, with back-off, until the subscription consumes again
// (true) or is stopped (false).
bool Rabbit::Reconnect(Subscription& sub, Backoff& backoff, Error cause) {
  auto wait = backoff.Next();
  logger::Errorf("rabbitmq {} lost its connection: {}; reconnecting in {}", sub.Describe(), cause.message(),
                 Seconds(wait));
  for (;;) {
    if (sub.stop.WaitFor(wait)) return false;
    std::unique_ptr<AmqpConnection> conn;
    Error err = AmqpConnection::Dial(sub.settings, &conn, sub.stop.fd());
    if (!err) {
      std::lock_guard lk(conn->mu());
      err = Subscribe(*conn, sub.queue_name, sub.exchange, sub.key, sub.acked, sub.window);
    }
    if (!err) {
      {
        std::lock_guard lk(sub.mu);
        sub.conn = std::move(conn);
      }
      backoff.Reset();
      logger::Infof("rabbitmq {} reconnected; consuming again", sub.Describe());
      return true;  // a stop raised meanwhile is seen at once and drains the new connection
    }
    if (sub.stop.raised()) return false;
    wait = backoff.Next();
    logger::Errorf("rabbitmq {} reconnection failed: {}; next attempt in {}", sub.Describe(), err.message(),
                   Seconds(wait));
  }
}

// ---------------------------------------------------------------------------------------------
// Converting subscriptions: one event loop per subscription (see the header)

namespace {

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void PutU16(std::string& out, std::uint16_t v) {
  PutU8(out, static_cast<std::uint8_t>(v >> 8));
  PutU8(out, static_cast<std::uint8_t>(v));
}
void PutU32(std::string& out, std::uint32_t v) {
  PutU16(out, static_cast<std::uint16_t>(v >> 16));
  PutU16(out, static_cast<std::uint16_t>(v));
}
void PutU64(std::string& out, std::uint64_t v) {
  PutU32(out, static_cast<std::uint32_t>(v >> 32));
  PutU32(out, static_cast<std::uint32_t>(v));
}
void PutShortString(std::string& out, std::string_view v) {
  PutU8(out, static_cast<std::uint8_t>(v.size()));
  out.append(v);
}

// Appends one frame: type, channel, size, the payload written by `fill`, frame end.
template <typename Fill>
void PutFrame(std::string& out, std::uint8_t type, amqp_channel_t channel, Fill fill) {
  PutU8(out, type);
  PutU16(out, channel);
  const std::size_t size_at = out.size();
  PutU32(out, 0);
  const std::size_t start = out.size();
  fill(out);
  const auto size = static_cast<std::uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[size_at + i] = static_cast<char>(size >> (8 * (3 - i)));
  PutU8(out, AMQP_FRAME_END);
}

// Appends the frames of one basic.publish (mandatory and immediate off) with the properties
// content type and delivery mode — what amqp_basic_publish sends, so that a burst of
// publications goes out in one write instead of three per publication. False (nothing
// appended) when a name does not fit a short string or the body needs more than one frame:
// the caller publishes that one through the library.
bool EncodePublish(std::string& out, amqp_channel_t channel, std::string_view exchange, std::string_view key,
                   std::string_view content_type, std::uint8_t delivery_mode, std::string_view body,
                   std::size_t frame_max) {
  if (exchange.size() > 255 || key.size() > 255 || content_type.size() > 255) return false;
  if (body.size() + 8 > frame_max) return false;
  PutFrame(out, AMQP_FRAME_METHOD, channel, [&](std::string& o) {
    PutU32(o, AMQP_BASIC_PUBLISH_METHOD);
    PutU16(o, 0);  // reserved (ticket)
    PutShortString(o, exchange);
    PutShortString(o, key);
    PutU8(o, 0);  // mandatory, immediate
  });
  PutFrame(out, AMQP_FRAME_HEADER, channel, [&](std::string& o) {
    PutU16(o, AMQP_BASIC_CLASS);
    PutU16(o, 0);  // weight
    PutU64(o, body.size());
    PutU16(o, AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG);
    PutShortString(o, content_type);
    PutU8(o, delivery_mode);
  });
  if (!body.empty()) PutFrame(out, AMQP_FRAME_BODY, channel, [&](std::string& o) { o.append(body); });
  return true;
}

}  // namespace

class Rabbit::Pipeline {
 public:
  explicit Pipeline(Subscription& sub)
      : sub_(sub), redial_(sub.options.reconnect_first, sub.options.reconnect_cap) {
    std::lock_guard lk(sub_.mu);
    pub_ = sub_.pub;
    if (const int hb = pub_ ? pub_->heartbeat_seconds() : 0; hb > 0) beat_ms_ = hb * 1000 / 2;
  }

  // Serves the consuming connection `c` until it is lost (the cause is returned) or the
  // subscription is stopped and drained (no error).
  Error Run(const std::shared_ptr<AmqpConnection>& c);
  // The consuming connection is gone: what the window holds is the broker's again.
  void ConnectionLost() {
    window_.ForgetDeliveries();
    Account();
  }
  // The subscription ends: publications still outstanding fail, the publication connection
  // closes, and the bytes held are given back.
  void Finish();

 private:
  void Handle(std::string& topic, std::string& body, std::uint64_t tag);
  Error PublishOne(const std::vector<std::string>& parts, const std::string& payload, std::int64_t deadline_ms,
                   std::uint64_t* tag);
  void ReadConfirms();
  // Writes the encoded publications, within the first one's deadline.
  void Flush();
  void PublisherLost(const Error& err);
  // Dials the publication connection again (the RPCs bounded by `deadline_ms`).
  Error Redial(std::int64_t deadline_ms);
  // Sends what the window says (hand-backs, then one acknowledgement), pauses after hand-backs.
  void Acknowledge(std::int64_t now);
  // Keeps the subscription's share of the client's held bytes in step with the window.
  void Account();
  std::string ExpiredText() const {
    std::string text = fmt::format("rabbitmq publication not confirmed by the broker within {}",
                                   Seconds(sub_.publish_timeout));
    if (pub_ && pub_->blocked()) text += ": connection blocked by the broker: " + pub_->BlockedReason();
    return text;
  }
  static Disposition Complete(ConfirmWindow::Completion& complete, const Error& outcome) {
    if (!complete) return Disposition::kDone;
    try {
      return complete(outcome);
    } catch (const std::exception& e) {
      logger::Errorf("MQ handler exception: {}", logtext::Clip(e.what()));
    } catch (...) {
      logger::Errorf("MQ handler exception: {}", "unknown");
    }
    return Disposition::kDone;
  }

  Subscription& sub_;
  ConfirmWindow window_;
  std::shared_ptr<AmqpConnection> c_;    // the consuming connection being served
  std::shared_ptr<AmqpConnection> pub_;  // the publishing one (also in sub_.pub)
  bool channel_open_ = true;             // opened by ConsumeConverting
  std::uint64_t next_tag_ = 1;
  Backoff redial_;
  std::int64_t redial_at_ms_ = 0;
  std::int64_t pause_until_ms_ = 0;
  int retry_streak_ = 0;
  std::size_t accounted_ = 0;  // bytes of the window counted in the client's gauge
  std::int64_t beat_ms_ = 0;   // heartbeat every this much on a connection not read; 0: off
  std::int64_t last_beat_ms_ = 0;
  std::string key_scratch_;
  // Publications encoded and not yet written, and the deadline of the first of them. Written
  // whole (Flush) before anything else uses the publication connection, so the library's own
  // frames (heartbeats, channel opening) never land inside them.
  std::string out_;
  std::int64_t out_deadline_ms_ = 0;
};

Error Rabbit::Pipeline::Redial(std::int64_t deadline_ms) {
  out_.clear();  // written for the lost connection: their entries failed with it
  const std::int64_t now = NowMs();
  std::unique_ptr<AmqpConnection> fresh;
  Error err = AmqpConnection::Dial(sub_.settings, &fresh, sub_.stop.fd());
  if (!err) {
    std::lock_guard lk(fresh->mu());
    err = OpenConfirmChannel(*fresh, std::chrono::milliseconds(std::max<std::int64_t>(deadline_ms - now, 1)));
    if (err) fresh->Close();
  }
  if (err) {
    const auto wait = redial_.Next();
    redial_at_ms_ = NowMs() + wait.count();
    logger::Errorf("rabbitmq {}: publication connection: reconnection failed: {}; next attempt in {}",
                   sub_.Describe(), err.message(), Seconds(wait));
    return err;
  }
  std::shared_ptr<AmqpConnection> old;
  {
    std::lock_guard lk(sub_.mu);
    old = std::move(sub_.pub);
    sub_.pub = std::move(fresh);
    pub_ = sub_.pub;
  }
  channel_open_ = true;
  next_tag_ = 1;
  redial_.Reset();
  redial_at_ms_ = 0;
  logger::Infof("rabbitmq {}: publication connection reconnected", sub_.Describe());
  return {};
}

Error Rabbit::Pipeline::PublishOne(const std::vector<std::string>& parts, const std::string& payload,
                                   std::int64_t deadline_ms, std::uint64_t* tag) {
  const std::int64_t now = NowMs();
  if (!pub_ || pub_->dead()) {
    if (now < redial_at_ms_) {
      return Error::New("rabbitmq publication connection down: " + (pub_ ? pub_->Dead().message() : kNotOpen));
    }
    if (Error err = Redial(deadline_ms)) return err;
  }
  AmqpConnection& p = *pub_;

  // The broker would not read the publication: fail now rather than at the deadline.
  if (p.blocked()) return Error::New("rabbitmq connection blocked by the broker: " + p.BlockedReason());
  if (!channel_open_) {
    // The broker closed the channel over an earlier publication (close-ok answered): reopen.
    Flush();
    if (p.dead()) return p.Dead();
    std::lock_guard lk(p.mu());
    if (Error err = OpenConfirmChannel(p, std::chrono::milliseconds(std::max<std::int64_t>(deadline_ms - now, 1)))) {
      if (p.dead()) PublisherLost(err);
      return err;
    }
    channel_open_ = true;
    next_tag_ = 1;  // confirm mode numbers the channel's publications from 1
  }
  // At-least-once: a conversion confirmed by the broker survives the broker's restart too.
  const std::uint8_t delivery_mode = sub_.acked ? 2 : 1;
  key_scratch_.clear();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) key_scratch_.push_back('.');
    key_scratch_ += parts[i];
  }
  const bool first = out_.empty();
  if (EncodePublish(out_, kChannel, sub_.exchange, key_scratch_, "text/plain", delivery_mode, payload,
                    static_cast<std::size_t>(amqp_get_frame_max(p.state())))) {
    if (first) out_deadline_ms_ = deadline_ms;
  } else {
    // Through the library, after what is encoded already (publication order is tag order).
    Flush();
    if (p.dead()) return p.Dead();
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = delivery_mode;
    // rabbitmq-c writes without a time limit; the keeper shuts the socket down past this.
    p.ArmWriteDeadline(deadline_ms);
    const int status = amqp_basic_publish(p.state(), kChannel, Bytes(sub_.exchange), Bytes(key_scratch_),
                                          /*mandatory=*/0, /*immediate=*/0, &props, Bytes(payload));
    p.ArmWriteDeadline(0);
    if (status != AMQP_STATUS_OK) {
      Error err = p.StatusError(status);
      PublisherLost(err);
      if (NowMs() >= deadline_ms) {
        return Error::New(fmt::format("rabbitmq publication not written within {}: {}", Seconds(sub_.publish_timeout),
                                      err.message()));
      }
      return err;
    }
  }
  *tag = next_tag_++;
  return {};
}

void Rabbit::Pipeline::PublisherLost(const Error& err) {
  channel_open_ = false;
  // What was written on it is settled by nobody now.
  window_.FailAll(err.message());
  if (redial_at_ms_ <= NowMs()) {
    const auto wait = redial_.Next();
    redial_at_ms_ = NowMs() + wait.count();
    logger::Errorf("rabbitmq {}: publication connection lost: {}; reconnecting in {}", sub_.Describe(), err.message(),
                   Seconds(wait));
  }
}

void Rabbit::Pipeline::Flush() {
  if (out_.empty()) return;
  if (!pub_ || pub_->dead()) {
    out_.clear();  // their entries fail with the connection (PublisherLost)
    return;
  }
  AmqpConnection& p = *pub_;
  std::size_t done = 0;
  Error err;
  while (done < out_.size()) {
    const ssize_t n = ::send(p.fd(), out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The broker is not reading (a resource alarm, a full network): wait, up to the deadline.
      const std::int64_t left = out_deadline_ms_ - NowMs();
      pollfd w{p.fd(), POLLOUT, 0};
      if (left > 0 && ::poll(&w, 1, static_cast<int>(left)) >= 0 && (w.revents & (POLLOUT | POLLERR | POLLHUP))) {
        continue;
      }
      if (left > 0) continue;  // woken without room: look again
      err = p.StatusError(AMQP_STATUS_TIMEOUT);
      err = Error::New(fmt::format("rabbitmq publication not written within {}: {}", Seconds(sub_.publish_timeout),
                                   err.message()));
      break;
    }
    err = p.StatusError(AMQP_STATUS_SOCKET_ERROR);
    break;
  }
  out_.clear();
  if (err) {
    // A frame cut in the middle leaves the connection unusable: it is dialled again.
    p.Abort();
    PublisherLost(err);
  }
}

void Rabbit::Pipeline::ReadConfirms() {
  Flush();
  if (!pub_) return;
  AmqpConnection& p = *pub_;
  while (!p.dead()) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    // Sends a heartbeat when one is due and swallows the broker's.
    const int res = amqp_simple_wait_frame_noblock(p.state(), &frame, &zero);
    if (res == AMQP_STATUS_TIMEOUT) break;
    if (res != AMQP_STATUS_OK) {
      PublisherLost(p.StatusError(res));
      return;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    const amqp_method_t& method = frame.payload.method;
    switch (method.id) {
      case AMQP_BASIC_ACK_METHOD: {
        const auto* m = static_cast<const amqp_basic_ack_t*>(method.decoded);
        window_.Confirm(m->delivery_tag, m->multiple != 0, false);
        break;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* m = static_cast<const amqp_basic_nack_t*>(method.decoded);
        window_.Confirm(m->delivery_tag, m->multiple != 0, true);
        break;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_rpc_reply_t reply{};
        reply.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        reply.reply = method;
        Error err = p.ReplyError(reply, frame.channel);  // answers with close-ok
        if (method.id == AMQP_CONNECTION_CLOSE_METHOD) {
          PublisherLost(err);
          return;
        }
        // Every publication outstanding on the channel fails with the broker's reason (a
        // missing exchange, for instance); the next one opens the channel again.
        channel_open_ = false;
        window_.FailAll(err.message());
        break;
      }
      default:
        p.OnBlocking(method);
        break;
    }
  }
  if (!p.dead()) amqp_maybe_release_buffers(p.state());
}

void Rabbit::Pipeline::Handle(std::string& topic, std::string& body, std::uint64_t tag) {
  const std::size_t bytes = topic.size() + body.size();
  Conversion conv;
  try {
    conv = sub_.convert(topic, SplitTopic(topic, '.', sub_.split_count), body);
  } catch (const std::exception& e) {
    // The same delivery would throw again: it counts as handled.
    logger::Errorf("MQ handler exception: {}", logtext::Clip(e.what()));
    conv = Conversion{};
  } catch (...) {
    logger::Errorf("MQ handler exception: {}", "unknown");
    conv = Conversion{};
  }
  if (conv.parts.empty()) {
    window_.AddEnded(tag, conv.disposition, bytes);
    return;
  }
  const std::int64_t deadline = NowMs() + sub_.publish_timeout.count();
  std::uint64_t pub_tag = 0;
  if (Error err = PublishOne(conv.parts, conv.payload, deadline, &pub_tag)) {
    window_.AddEnded(tag, Complete(conv.complete, err), bytes);
    return;
  }
  window_.AddPublished(tag, pub_tag, deadline, bytes, std::move(conv.complete));
}

void Rabbit::Pipeline::Acknowledge(std::int64_t now) {
  ConfirmWindow::Acknowledgements acks = window_.Take();
  Account();
  if (!sub_.acked) return;
  if (c_ && !c_->dead() && (!acks.hand_back.empty() || acks.ack_upto != 0)) {
    AmqpConnection& c = *c_;
    c.ArmWriteDeadline(now + sub_.publish_timeout.count());
    int status = AMQP_STATUS_OK;
    // The hand-backs first: the acknowledgement with "multiple" would cover them too.
    for (std::uint64_t t : acks.hand_back) {
      status = amqp_basic_nack(c.state(), kChannel, t, /*multiple=*/0, /*requeue=*/1);
      if (status != AMQP_STATUS_OK) break;
    }
    if (status == AMQP_STATUS_OK && acks.ack_upto != 0) {
      status = amqp_basic_ack(c.state(), kChannel, acks.ack_upto, /*multiple=*/1);
    }
    c.ArmWriteDeadline(0);
    if (status != AMQP_STATUS_OK) c.StatusError(status);
  }
  if (!acks.hand_back.empty()) {
    // Taking nothing for a while, so that a publication failing for good (a missing exchange)
    // does not turn into a loop of deliveries as fast as the broker can send.
    retry_streak_ = std::min(retry_streak_ + 1, 20);
    auto wait = sub_.options.retry_first * (std::int64_t{1} << std::min(retry_streak_ - 1, 16));
    wait = std::min(wait, sub_.options.retry_cap);
    pause_until_ms_ = now + wait.count();
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < acks.hand_back.size(); ++i) n += sub_.handed_back->Count();
    if (n > 0) {
      logger::Errorf("rabbitmq {}: reading not handled, handed back to the broker for a new delivery ({} since "
                     "the last record)",
                     sub_.Describe(), n);
    }
  } else if (acks.ack_upto != 0) {
    retry_streak_ = 0;
  }
}

void Rabbit::Pipeline::Account() {
  const std::size_t now = window_.bytes();
  if (now > accounted_) {
    const std::uint64_t total = sub_.held_bytes->fetch_add(now - accounted_) + (now - accounted_);
    (void)total;
    std::uint64_t high = sub_.held_high_water->load();
    while (now > high && !sub_.held_high_water->compare_exchange_weak(high, now)) {
    }
  } else if (now < accounted_) {
    sub_.held_bytes->fetch_sub(accounted_ - now);
  }
  accounted_ = now;
}

Error Rabbit::Pipeline::Run(const std::shared_ptr<AmqpConnection>& conn) {
  c_ = conn;
  AmqpConnection& c = *conn;
  std::string topic;
  std::string body;
  bool cancelling = false;  // the cancel went out; waiting for the broker's cancel-ok
  bool cancelled = false;   // the broker confirmed the cancel: nothing more comes
  Error cause;
  const std::int64_t tick = sub_.poll_ms;
  std::int64_t next_read_c = 0;  // the idle connections are looked at (heartbeats) every tick
  std::int64_t next_read_p = 0;
  for (;;) {
    std::int64_t now = NowMs();
    if (!cancelling && sub_.stop.raised()) {
      // Stop consuming: after the cancel-ok nothing more arrives for this consumer, and every
      // delivery sent before it comes first.
      if (c.dead()) break;
      amqp_basic_cancel_t cancel{};
      cancel.consumer_tag = Bytes(sub_.key);
      cancel.nowait = 0;
      c.ArmWriteDeadline(now + sub_.publish_timeout.count());
      const int status = amqp_send_method(c.state(), kChannel, AMQP_BASIC_CANCEL_METHOD, &cancel);
      c.ArmWriteDeadline(0);
      if (status != AMQP_STATUS_OK) {
        c.StatusError(status);
        break;
      }
      cancelling = true;
    }
    if (cancelling) {
      if (cancelled && window_.size() == 0) break;  // drained
      if (now >= sub_.drain_until_ms.load()) {
        logger::Errorf("rabbitmq {}: drain limit reached; {} publications not confirmed, deliveries not yet "
                       "taken are dropped",
                       sub_.Describe(), window_.outstanding());
        break;
      }
    }
    if (window_.HeadDeadline() != 0 && window_.HeadDeadline() <= now) window_.Expire(now, ExpiredText());
    Acknowledge(now);
    if (c.dead()) {
      cause = c.Dead();
      break;
    }
    if ((!pub_ || pub_->dead()) && now >= redial_at_ms_ && !cancelling) {
      // Dialled again without waiting for a conversion, so that the client reports itself
      // connected again as soon as it is.
      Redial(now + sub_.publish_timeout.count());
      now = NowMs();
    }

    const bool take = now >= pause_until_ms_ && window_.size() < sub_.window && window_.bytes() < sub_.max_bytes;
    const bool pub_up = pub_ && !pub_->dead();
    const bool c_buffered = take && (amqp_frames_enqueued(c.state()) || amqp_data_in_buffer(c.state()));
    const bool p_buffered = pub_up && (amqp_frames_enqueued(pub_->state()) || amqp_data_in_buffer(pub_->state()));
    pollfd fds[3] = {{take ? c.fd() : -1, POLLIN, 0},
                     {pub_up ? pub_->fd() : -1, POLLIN, 0},
                     {cancelling ? -1 : sub_.stop.fd(), POLLIN, 0}};
    if (!c_buffered && !p_buffered) {
      std::int64_t wait = tick;
      if (const std::int64_t head = window_.HeadDeadline(); head != 0) wait = std::min(wait, head - now);
      if (pause_until_ms_ > now) wait = std::min(wait, pause_until_ms_ - now);
      if (!pub_up && redial_at_ms_ > now) wait = std::min(wait, redial_at_ms_ - now);
      if (cancelling) wait = std::min(wait, sub_.drain_until_ms.load() - now);
      ::poll(fds, 3, static_cast<int>(std::max<std::int64_t>(wait, 1)));
      now = NowMs();
    }
    // Confirmations first: they free room in the window.
    if (pub_up && (p_buffered || fds[1].revents != 0 || now >= next_read_p)) {
      ReadConfirms();
      next_read_p = now + tick;
    }
    if (!take) {
      // Nothing is read from the consuming connection meanwhile: keep the broker from declaring
      // it dead.
      if (beat_ms_ > 0 && now - last_beat_ms_ >= beat_ms_) {
        c.ArmWriteDeadline(now + sub_.publish_timeout.count());
        c.SendHeartbeat();
        c.ArmWriteDeadline(0);
        last_beat_ms_ = now;
      }
      continue;
    }
    if (!c_buffered && fds[0].revents == 0 && now < next_read_c) continue;
    next_read_c = now + tick;
    last_beat_ms_ = now;
    bool ending = false;
    // A bounded batch, so that confirmations and acknowledgements keep pace with a backlog.
    for (int budget = 256; budget > 0 && !ending; --budget) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      const int res = amqp_simple_wait_frame_noblock(c.state(), &frame, &zero);
      if (res == AMQP_STATUS_TIMEOUT) break;  // a heartbeat went out if one was due
      if (res != AMQP_STATUS_OK) {
        cause = c.StatusError(res);
        ending = true;
        break;
      }
      if (frame.frame_type != AMQP_FRAME_METHOD) continue;
      switch (frame.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
          const auto* d = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
          topic = Text(d->routing_key);
          const std::uint64_t tag = d->delivery_tag;
          if (d->redelivered) sub_.redelivered->fetch_add(1);
          std::uint64_t size = 0;
          if (Error err = ReadContent(c, frame.channel, sub_.max_payload, &body, &size)) {
            cause = err;
            ending = true;
            break;
          }
          if (size > sub_.max_payload) {
            // Dropped before handling: a body this large is no reading of ours (and would be
            // just as large when delivered again, so it is acknowledged).
            window_.AddEnded(tag, Disposition::kDone, 0);
            if (std::uint64_t n = sub_.too_large->Count()) {
              logger::Errorf("RabbitMQ消息超过大小上限{}字节，已丢弃：{}，{}字节（自上次记录共丢弃{}条）",
                             sub_.max_payload, logtext::Clip(topic), size, n);
            }
            break;
          }
          Handle(topic, body, tag);
          if (window_.size() >= sub_.window || window_.bytes() >= sub_.max_bytes) budget = 0;
          break;
        }
        default:
          ending = OnConsumerMethod(c, frame, cancelling, &cancelled, &cause);
          break;
      }
      if (!c.dead()) amqp_maybe_release_buffers(c.state());
    }
    // The batch's conversions in one write.
    Flush();
    if (ending) break;
  }
  const bool stopped = sub_.stop.raised();
  if (stopped && !c.dead()) {
    // What is still outstanding at the drain limit is not waited for: at-least-once, it is not
    // acknowledged and the broker delivers it again.
    window_.FailAll("rabbitmq subscription stopped before the broker confirmed the publication");
    Acknowledge(NowMs());
  }
  c_.reset();
  {
    // Closing the connection closes its channel too (and hands unacknowledged deliveries back).
    std::lock_guard lk(c.mu());
    if (!c.dead()) {
      Error err = c.Close();
      if (err && stopped) logger::Errorf("rabbitmq close error: {}", err.message());
    }
  }
  if (stopped) return {};
  return cause ? cause : Error::New(kNotOpen);
}

void Rabbit::Pipeline::Finish() {
  out_.clear();
  window_.FailAll("rabbitmq subscription ended before the broker confirmed the publication");
  window_.ForgetDeliveries();
  window_.Take();
  Account();
  std::shared_ptr<AmqpConnection> pub;
  {
    std::lock_guard lk(sub_.mu);
    pub = std::move(sub_.pub);
  }
  pub_.reset();
  if (!pub) return;
  std::lock_guard lk(pub->mu());
  if (pub->dead()) return;
  if (pub->blocked()) {
    // A blocked broker reads nothing from this connection: a close handshake would only wait.
    pub->Abort();
    return;
  }
  if (Error err = pub->Close()) logger::Errorf("rabbitmq close error: {}", err.message());
}

void Rabbit::ServePipeline(std::shared_ptr<Subscription> sub) {
  Pipeline pipe(*sub);
  Backoff backoff(sub->options.reconnect_first, sub->options.reconnect_cap);
  for (;;) {
    std::shared_ptr<AmqpConnection> conn;
    {
      std::lock_guard lk(sub->mu);
      conn = sub->conn;
    }
    Error lost = pipe.Run(conn);
    {
      std::lock_guard lk(sub->mu);
      sub->conn.reset();
    }
    if (!lost) break;
    pipe.ConnectionLost();
    if (!Reconnect(*sub, backoff, lost)) break;
  }
  pipe.Finish();
  sub->done.store(true);
}

Error Rabbit::Publish(const Context& ctx, const std::vector<std::string>& parts, std::string_view payload) {
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + options_.publish_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto limit_text = [&] {
    return Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started));
  };
  const std::string exchange = ctx.Text("exchange");
  if (exchange.empty()) return Error::New("context exchange not found");

  std::shared_ptr<AmqpConnection> conn = PublicationConnection();
  std::uint64_t tag = 0;
  std::uint64_t epoch = 0;
  // Forgets this publication's tag whatever the outcome.
  struct Forget {
    AmqpConnection* c = nullptr;
    std::uint64_t tag = 0;
    std::uint64_t epoch = 0;
    ~Forget() {
      if (tag == 0) return;
      std::lock_guard lk(c->confirm_mu());
      c->confirms().waiting.erase({epoch, tag});
      c->confirms().refused.erase({epoch, tag});
    }
  } forget{conn.get(), 0, 0};
  {
    std::unique_lock lk(conn->mu(), std::defer_lock);
    if (!LockUntil(lk, deadline)) {
      return Error::New(fmt::format("rabbitmq publication not sent within {}: connection busy", limit_text()));
    }
    // A dead connection fails here at once; the redialer replaces it.
    if (conn->dead()) return conn->Dead();
    // The broker would not read the publication: fail now rather than at the deadline.
    if (conn->blocked()) return Error::New("rabbitmq connection blocked by the broker: " + conn->BlockedReason());
    bool open = false;
    {
      std::lock_guard clk(conn->confirm_mu());
      open = conn->confirms().channel_open;
    }
    if (!open) {
      conn->SetRpcTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now()));
      // A channel the broker closed is closed on our side too (close-ok answered): reopen it.
      Error err = conn->OpenChannel(kChannel);
      if (!err) {
        amqp_confirm_select(conn->state(), kChannel);
        err = conn->ReplyError(amqp_get_rpc_reply(conn->state()), kChannel);
      }
      if (!conn->dead()) conn->SetRpcTimeout(kRpcTimeout);
      if (err) return err;
      std::lock_guard clk(conn->confirm_mu());
      AmqpConnection::Confirms& cf = conn->confirms();
      cf.channel_open = true;
      ++cf.epoch;
      cf.next_tag = 1;  // confirm mode numbers the channel's publications from 1
    }
    {
      std::lock_guard clk(conn->confirm_mu());
      AmqpConnection::Confirms& cf = conn->confirms();
      tag = cf.next_tag++;
      epoch = cf.epoch;
      cf.waiting[{epoch, tag}] = false;
      forget.tag = tag;
      forget.epoch = epoch;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    // At-least-once: a conversion confirmed by the broker survives the broker's restart too.
    props.delivery_mode = options_.delivery == Delivery::kAtLeastOnce ? 2 : 1;
    const std::string key = JoinTopic(parts, '.');
    // rabbitmq-c writes without a time limit; the keeper shuts the socket down past this.
    conn->ArmWriteDeadline(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count());
    int status = amqp_basic_publish(conn->state(), kChannel, Bytes(exchange), Bytes(key), /*mandatory=*/0,
                                    /*immediate=*/0, &props, Bytes(payload));
    conn->ArmWriteDeadline(0);
    if (status != AMQP_STATUS_OK) {
      Error err = conn->StatusError(status);
      if (std::chrono::steady_clock::now() >= deadline) {
        return Error::New(fmt::format("rabbitmq publication not written within {}: {}", limit_text(), err.message()));
      }
      return err;
    }
  }
  // The confirmation, or the broker closing the channel over this publication (a missing
  // exchange, for instance). One waiting publication at a time reads the connection for all of
  // them; the connection is locked only to read what has arrived, so the keeper and other
  // publications go on meanwhile.
  std::unique_lock clk(conn->confirm_mu());
  AmqpConnection::Confirms& cf = conn->confirms();
  for (;;) {
    if (auto it = cf.waiting.find({epoch, tag}); it != cf.waiting.end() && it->second) {
      if (cf.refused.count({epoch, tag}) != 0) {
        return Error::New("rabbitmq publication refused by the broker (basic.nack)");
      }
      return {};
    }
    if (cf.epoch != epoch || !cf.channel_open) {
      if (auto it = cf.closed.find(epoch); it != cf.closed.end()) return Error::New(it->second);
      return Error::New(kNotOpen);
    }
    if (conn->dead()) {
      clk.unlock();
      std::unique_lock lk(conn->mu(), std::defer_lock);
      if (LockUntil(lk, deadline)) return conn->Dead();
      return Error::New(kNotOpen);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto slice = std::min(deadline, now + std::chrono::milliseconds(50));
    if (cf.reading) {
      conn->confirm_cv().wait_until(clk, slice);
      continue;
    }
    cf.reading = true;
    clk.unlock();
    {
      // What another call read into rabbitmq-c's buffers first, then what arrives.
      std::unique_lock lk(conn->mu(), std::defer_lock);
      bool settled = false;
      if (LockUntil(lk, slice)) {
        conn->ServiceHeartbeats();
        lk.unlock();
        std::lock_guard ck(conn->confirm_mu());
        auto it = conn->confirms().waiting.find({epoch, tag});
        settled = it == conn->confirms().waiting.end() || it->second;
      }
      if (!settled) {
        pollfd p{conn->fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(
                          1, std::chrono::duration_cast<std::chrono::milliseconds>(slice - now).count())));
        if (LockUntil(lk, slice)) conn->ServiceHeartbeats();
      }
    }
    clk.lock();
    cf.reading = false;
    conn->confirm_cv().notify_all();
  }
  clk.unlock();
  std::string text = fmt::format("rabbitmq publication not confirmed by the broker within {}", limit_text());
  if (conn->blocked()) {
    std::unique_lock lk(conn->mu(), std::try_to_lock);
    text += lk.owns_lock() ? ": connection blocked by the broker: " + conn->BlockedReason()
                           : ": connection blocked by the broker";
  }
  return Error::New(std::move(text));
}

bool Rabbit::IsConnected() {
  std::shared_ptr<AmqpConnection> pub = PublicationConnection();
  if (!pub) return false;
  if (pub->dead()) return false;
  std::lock_guard lk(subs_mu_);
  if (closed_) return false;
  for (const auto& sub : subs_) {
    if (sub->done.load()) continue;
    std::lock_guard sub_lk(sub->mu);
    // Null while the subscription dials again.
    if (!sub->conn) return false;
    // A converting subscription's own publication connection, while it is dialled again.
    if (sub->convert && (!sub->pub || sub->pub->dead())) return false;
  }
  return true;
}

Error Rabbit::UnSubscription(const Context&, const std::vector<std::string>& parts) {
  const std::string tag = JoinTopic(parts, '.');
  std::lock_guard lk(subs_mu_);
  for (const auto& sub : subs_) {
    if (sub->key != tag || sub->stop.raised()) continue;
    // The task cancels the consumer on its own channel (consumer tags are valid only there),
    // drains, and closes its connection.
    sub->drain_until_ms.store(NowMs() + options_.drain_limit.count());
    sub->stop.Raise();
  }
  return {};
}

void Rabbit::Keeper() {
  while (!closing_.WaitFor(tick_)) {
    {
      std::shared_ptr<AmqpConnection> conn = PublicationConnection();
      // A write the broker does not read is cut off at its publication's deadline.
      if (const std::int64_t d = conn->write_deadline_ms(); d != 0 && NowMs() > d) conn->Abort();
      // Publications hold the connection only for calls that end soon; one in progress
      // services the heartbeats itself.
      std::unique_lock lk(conn->mu(), std::try_to_lock);
      if (lk.owns_lock()) conn->ServiceHeartbeats();  // also notices a connection the broker closed or dropped
    }
    std::vector<std::shared_ptr<Subscription>> subs;
    {
      std::lock_guard lk(subs_mu_);
      subs = subs_;
    }
    const std::int64_t now = NowMs();
    for (const auto& sub : subs) {
      {
        // A converting subscription's writes (publications, acknowledgements) are cut off at
        // their deadline like the publications here.
        std::lock_guard lk(sub->mu);
        for (const auto* conn : {&sub->conn, &sub->pub}) {
          if (*conn == nullptr) continue;
          if (const std::int64_t d = (*conn)->write_deadline_ms(); d != 0 && now > d) (*conn)->Abort();
        }
      }
      if (busy_beat_ms_ == 0 || sub->busy_since_ms.load() == 0 ||
          now - sub->last_beat_ms.load() < busy_beat_ms_) {
        continue;
      }
      // The task reads nothing while its handler runs; keep the broker from declaring the
      // connection dead meanwhile.
      std::shared_ptr<AmqpConnection> conn;
      {
        std::lock_guard lk(sub->mu);
        conn = sub->conn;
      }
      if (!conn) continue;
      std::unique_lock lk(conn->mu(), std::try_to_lock);
      if (!lk.owns_lock()) continue;  // the task is reading: it sends what is due itself
      conn->SendHeartbeat();
      sub->last_beat_ms.store(now);
    }
  }
}

// Replaces a lost publication connection, with back-off, until the client closes.
void Rabbit::Redialer() {
  Backoff backoff(options_.reconnect_first, options_.reconnect_cap);
  while (!closing_.WaitFor(tick_)) {
    Error lost;
    {
      std::shared_ptr<AmqpConnection> conn = PublicationConnection();
      if (conn->dead()) {
        std::lock_guard lk(conn->mu());
        lost = conn->Dead();
      }
    }
    if (!lost) continue;
    auto wait = backoff.Next();
    logger::Errorf("rabbitmq publication connection lost: {}; reconnecting in {}", lost.message(), Seconds(wait));
    for (;;) {
      if (closing_.WaitFor(wait)) return;
      std::unique_ptr<AmqpConnection> fresh;
      Error err = AmqpConnection::Dial(settings_, &fresh, closing_.fd());
      if (!err) {
        {
          std::lock_guard lk(pub_mu_);
          conn_ = std::move(fresh);
        }
        backoff.Reset();
        logger::Infof("rabbitmq publication connection reconnected");
        break;
      }
      if (closing_.raised()) return;
      wait = backoff.Next();
      logger::Errorf("rabbitmq publication connection: reconnection failed: {}; next attempt in {}",
                     err.message(), Seconds(wait));
    }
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
  // Drain every subscription first: their handlers still publish.
  const std::int64_t until = NowMs() + options_.drain_limit.count();
  for (const auto& sub : subs) {
    sub->drain_until_ms.store(std::min(until, sub->stop.raised() ? sub->drain_until_ms.load() : until));
    sub->stop.Raise();
  }
  for (const auto& sub : subs) {
    if (!sub->thread.joinable()) continue;
    if (sub->thread.get_id() == std::this_thread::get_id() || sub->IsWorker(std::this_thread::get_id())) {
      sub->thread.detach();  // a handler that shuts the client down ends by itself
    } else {
      sub->thread.join();
    }
  }
  // Then the publication connection, last.
  closing_.Raise();
  if (keeper_.joinable()) keeper_.join();
  if (redialer_.joinable()) redialer_.join();
  std::shared_ptr<AmqpConnection> conn = PublicationConnection();
  std::unique_lock lk(conn->mu(), std::defer_lock);
  if (!LockUntil(lk, std::chrono::steady_clock::now() + kCloseLockWait)) {
    // A publication stuck in a write the broker does not read: cut it off.
    conn->Abort();
    lk.lock();
  }
  if (conn->blocked() && !conn->dead()) {
    // A blocked broker reads nothing from this connection, so a close handshake would only
    // wait for its time limit.
    conn->Abort();
    logger::Infof("rabbitmq publication connection closed without handshake: blocked by the broker ({})",
                  conn->BlockedReason());
    return;
  }
  if (Error err = conn->Close()) logger::Errorf("rabbitmq close error: {}", err.message());
}

std::uint64_t Rabbit::dropped_too_large() const { return too_large_->total(); }
std::uint64_t Rabbit::handed_back() const { return handed_back_->total(); }

std::uint64_t Rabbit::held_byte_capacity() {
  std::lock_guard lk(subs_mu_);
  std::uint64_t total = 0;
  for (const auto& sub : subs_) {
    if (!sub->done.load()) total += sub->max_bytes;
  }
  return total;
}

// ---------------------------------------------------------------------------------------------

Error NewRabbitClient(const config::RabbitMQ& cfg, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  return NewRabbitClient(cfg, Delivery::kAtMostOnce, out, cleanup);
}

Error NewRabbitClient(const config::RabbitMQ& cfg, Delivery delivery, std::shared_ptr<MQ>* out, Cleanup* cleanup) {
  AmqpSettings settings;
  settings.host = cfg.Host.empty() ? std::string("localhost") : cfg.Host;
  settings.port = static_cast<int>(cfg.Port);
  // The earlier service wrote these three into an AMQP URL, where they are percent-decoded;
  // configurations written for it keep working. An invalid escape is refused rather than
  // guessed at (the error names the field, never its text).
  const struct {
    const char* name;
    const std::string& value;
    std::string* decoded;
  } fields[] = {
      {"RabbitMQ.Username", cfg.Username, &settings.user},
      {"RabbitMQ.Password", cfg.Password, &settings.password},
      {"RabbitMQ.VHost", cfg.VHost, &settings.vhost},
  };
  for (const auto& f : fields) {
    if (Error err = PercentDecode(f.value, f.decoded)) {
      return Error::New(fmt::format("创建AMQP客户端错误: {}: {} (write a literal \"%\" as \"%25\")", f.name,
                                    err.message()));
    }
  }
  std::unique_ptr<AmqpConnection> conn;
  if (Error err = AmqpConnection::Dial(settings, &conn)) {
    return Error::New("创建AMQP客户端错误: " + err.Detailed());
  }
  RabbitOptions options;
  options.max_payload = MaxPayloadOf(cfg.MaxPayload);
  options.delivery = delivery;
  options.prefetch = cfg.Prefetch > 0 ? static_cast<int>(std::min<std::int64_t>(cfg.Prefetch, 65535)) : 0;
  options.queue_bytes = cfg.QueueBytes > 0 ? static_cast<std::size_t>(cfg.QueueBytes) : 0;
  std::shared_ptr<Rabbit> rabbit = Rabbit::NewRabbit(std::move(conn), options);
  *out = rabbit;
  *cleanup = [rabbit] { rabbit->Close(); };
  return {};
}

}  // namespace kesto::mq
