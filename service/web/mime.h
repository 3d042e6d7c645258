#pragma once
// Media type values as in Content-Type and Content-Disposition headers (RFC 2045, 2183, 2231):
// a lower-cased type and lower-cased parameter names with their (unquoted) values.

#include <map>
#include <string>
#include <string_view>

#include "service/util/errors/error.h"

namespace kesto::web {

// Parses "type/subtype; name=value; name=\"quoted\"" (and the disposition form "form-data;
// name=...", which has no slash). Parameters written as name*=charset'lang'percent-encoded
// (RFC 2231, utf-8 or us-ascii) are decoded. Errors: "mime: no media type",
// "mime: expected slash after first token", "mime: invalid media parameter",
// "mime: duplicate parameter name".
Error ParseMediaType(std::string_view value, std::string& media_type,
                     std::map<std::string, std::string>& params);

// A header name in canonical form: the first letter and every letter after "-" upper case,
// the rest lower case ("content-type" → "Content-Type"). Names holding a space or other
// characters not allowed in a header name are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace kesto::web
