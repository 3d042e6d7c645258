#pragma once
// The JSON facility: output byte-compatible with the platform's Go services.
//  - object keys in the order the value holds them (sorted for nlohmann::json, insertion
//    order for nlohmann::ordered_json, used for records written in field order);
//  - "<", ">", "&", U+2028 and U+2029 escaped as \u003c \u003e \u0026 \u2028 \u2029, control
//    characters as \n \r \t \b \f or \u00XX, invalid UTF-8 as \ufffd;
//  - doubles in their shortest round-trip form, plain from 1e-6 up to 1e21 (5050, 0.5,
//    4292.5), exponent form outside it (1e-7, 1e+21); NaN and infinities are refused.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "service/util/errors/error.h"

namespace kesto::json {

using Value = nlohmann::json;           // keys sorted
using Ordered = nlohmann::ordered_json;  // keys in insertion order

// Appends a double in the form described above. NaN and infinities append nothing and
// return the error "json: unsupported value: NaN" (or +Inf / -Inf).
Error AppendFloat(std::string& out, double v);
// Appends `v` exactly as AppendFloat does, faster when `v` is a whole number of 10^-decimals
// as std::round(x * 10^decimals) / 10^decimals gives it (a factor published to 4 decimals,
// say): the text is then written from that whole number, skipping the shortest-digits
// search. Any other value, and `decimals` outside 0–6, goes to AppendFloat.
Error AppendRounded(std::string& out, double v, int decimals);
// Appends `sep` (a ',' or '{', say), `name` as a quoted JSON string, ':' and `v` as
// AppendRounded(out, v, decimals) writes it: the same bytes as those four appends, faster for
// a short name with nothing to escape. NaN and infinities append nothing and return
// AppendFloat's error.
Error AppendNumberMember(std::string& out, char sep, std::string_view name, double v, int decimals = -1);
// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
// `s` escaped as the content of a JSON string, without the quotes.
std::string EscapeString(std::string_view s);

// Compact form. On error (NaN or infinity inside) `out` is left empty.
Error Marshal(const Value& v, std::string& out);
Error Marshal(const Ordered& v, std::string& out);
// Indented form: every nested line starts with `prefix` and one `indent` per depth; empty
// objects and arrays stay "{}" and "[]".
Error MarshalIndent(const Value& v, std::string& out, std::string_view prefix, std::string_view indent);
Error MarshalIndent(const Ordered& v, std::string& out, std::string_view prefix, std::string_view indent);

// Convenience forms for values known to hold no NaN or infinity.
std::string Marshal(const Value& v);
std::string Marshal(const Ordered& v);

// Parses `text`; on failure returns the parser's error text and leaves `out` unchanged.
Error Unmarshal(std::string_view text, Value& out);
Error Unmarshal(std::string_view text, Ordered& out);

}  // namespace kesto::json
