#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/logger/logger.h"
#include "service/web/middleware/middleware.h"
#include "service/web/web.h"

namespace kesto::web::middleware {

namespace {

// The demangled type of the exception being handled ("std::runtime_error").
std::string CurrentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// The failure's plain text: what() of a std::exception, a thrown string as it is.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

HandlerFunc RecoveryMiddleware() {
  return [](Context& c) {
    std::string type;
    std::string text;
    try {
      c.Next();
      return;
    } catch (...) {
      // The frames that threw are unwound by now; only the exception itself is left to tell.
      type = CurrentExceptionType();
      text = CurrentExceptionText();
    }
    logger::WithContext(c.Ctx()).WithField("stack", type + ": " + text).Errorf("[panic]: {}", text);
    // Whatever the failing handler wrote is discarded; the answer is the error alone.
    c.ReplaceBody(std::string());
    ResError(c, errors::ErrInternalServer);
    c.Abort();
  };
}

}  // namespace kesto::web::middleware
