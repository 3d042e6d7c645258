#include "service/errors/errors.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

namespace {

// The request goes on without a body; the engine answers it with `status` after the
// middleware behind this one (request log among them) have run, instead of the route.
void Refuse(Context& c, int status) {
  auto empty = std::make_shared<const std::string>();
  c.SetBody(empty);
  c.Set(kReqBodyKey, std::move(empty));
  c.Set(kRefusalKey, status);
  c.Next();
}

}  // namespace

HandlerFunc CopyBodyMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers) {
  const std::int64_t limit = http.MaxContentLength > 0 ? http.MaxContentLength : kDefaultMaxContentLength;
  return [limit, skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    std::string body = std::move(c.Request().message.body());
    c.Request().message.body().clear();
    // The server refuses longer bodies before they get here; a handler fed by other means
    // is held to the same rule: a cut body must never be parsed as if whole.
    if (static_cast<std::int64_t>(body.size()) > limit) return Refuse(c, 413);

    // Only for a request that a route takes: nobody reads the others' bodies.
    if (c.Routed() && c.GetHeader("Content-Encoding") == "gzip") {
      std::uint64_t size = 0;
      switch (GunzipSize(body, limit, size)) {
        case GunzipResult::kNotGzip:
          break;  // taken whole, as received
        case GunzipResult::kTooLarge:
          // A small stream may expand without bound: refused before anything is held.
          return Refuse(c, 413);
        case GunzipResult::kOK:
        case GunzipResult::kFault: {  // keeps what came before the fault
          auto& reservation = c.Request().reservation;
          if (!reservation.Grow(size, /*wait=*/true)) return Refuse(c, 503);
          std::string plain;
          Gunzip(body, limit, plain);
          const std::uint64_t received = body.capacity();
          body = std::move(plain);  // the received bytes are freed here
          reservation.Shrink(received);
          break;
        }
      }
    }
    auto copy = std::make_shared<const std::string>(std::move(body));
    c.SetBody(copy);
    c.Set(kReqBodyKey, std::move(copy));
    c.Next();
  };
}

}  // namespace kesto::web::middleware
