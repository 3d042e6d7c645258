#include "service/errors/errors.h"
#include "service/web/middleware/gzip.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

HandlerFunc CopyBodyMiddleware(const config::HTTP& http, std::vector<SkipperFunc> skippers) {
  const std::int64_t limit = http.MaxContentLength > 0 ? http.MaxContentLength : kDefaultMaxContentLength;
  return [limit, skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    // The server hands over the whole body; bytes past the limit are dropped.
    std::string body = std::move(c.Request().message.body());
    c.Request().message.body().clear();
    if (static_cast<std::int64_t>(body.size()) > limit) body.resize(static_cast<std::size_t>(limit));

    if (c.GetHeader("Content-Encoding") == "gzip") {
      std::string plain;
      switch (Gunzip(body, limit, plain)) {
        case GunzipResult::kNotGzip:
          break;  // taken whole, as received
        case GunzipResult::kOK:
        case GunzipResult::kFault:  // keeps what came before the fault
          body = std::move(plain);
          break;
        case GunzipResult::kTooLarge:
          // A small stream may expand without bound: refuse rather than hold it.
          ResError(c, errors::NewResponse(413, 413, "请求体超过长度限制"));
          c.Abort();
          return;
      }
    }
    auto copy = std::make_shared<const std::string>(std::move(body));
    c.SetBody(copy);
    c.Set(kReqBodyKey, std::move(copy));
    c.Next();
  };
}

}  // namespace kesto::web::middleware
