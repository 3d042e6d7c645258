#include "service/util/trace/trace.h"

#include "service/logger/logger.h"
#include "service/web/middleware/middleware.h"

namespace kesto::web::middleware {

HandlerFunc TraceMiddleware(std::vector<SkipperFunc> skippers) {
  return [skippers = std::move(skippers)](Context& c) {
    if (SkipHandler(c, skippers)) {
      c.Next();
      return;
    }
    std::string id = c.GetHeader("X-Request-Id");
    if (id.empty()) id = trace::NewTraceID();
    c.SetCtx(logger::NewTraceIDContext(c.Ctx(), id));
    c.Header("X-Trace-Id", id);
    c.Next();
  };
}

}  // namespace kesto::web::middleware
