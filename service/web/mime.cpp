#include "service/web/mime.h"

#include <cctype>

namespace kesto::web {

namespace {

// RFC 2045 token characters: printable ASCII except space and tspecials.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
      return false;
    default:
      return true;
  }
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Consumes a token at the start of `s`.
std::string_view ConsumeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// Consumes a token or a quoted string as a parameter value; false when there is none.
bool ConsumeValue(std::string_view& s, std::string& out) {
  out.clear();
  if (s.empty()) return false;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return false;
    out.assign(tok);
    return true;
  }
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return false;
    out.push_back(c);
  }
  return false;  // no closing quote
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 2231 extended value: charset'language'percent-encoded. Only UTF-8 and US-ASCII.
bool DecodeExtended(std::string_view v, std::string& out) {
  auto q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  auto q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = Lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  std::string_view enc = v.substr(q2 + 1);
  out.clear();
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      if (i + 2 >= enc.size()) return false;
      int hi = HexValue(enc[i + 1]);
      int lo = HexValue(enc[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(enc[i]);
    }
  }
  return true;
}

}  // namespace

Error ParseMediaType(std::string_view value, std::string& media_type,
                     std::map<std::string, std::string>& params) {
  media_type.clear();
  params.clear();
  std::string_view s = value;
  auto semi = s.find(';');
  std::string_view base = Trim(s.substr(0, semi));
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi);

  // type["/" subtype]
  std::string_view rest = base;
  std::string_view type = ConsumeToken(rest);
  if (type.empty()) return Error::New("mime: no media type");
  if (!rest.empty()) {
    if (rest.front() != '/') return Error::New("mime: expected slash after first token");
    rest.remove_prefix(1);
    std::string_view sub = ConsumeToken(rest);
    if (sub.empty() || !rest.empty()) return Error::New("mime: expected token after slash");
  }
  media_type = Lower(base);

  std::map<std::string, std::string> extended;
  while (true) {
    s = TrimLeft(s);
    if (s.empty()) break;
    if (s.front() != ';') return Error::New("mime: invalid media parameter");
    s.remove_prefix(1);
    s = TrimLeft(s);
    if (s.empty()) break;  // a trailing ";" is tolerated
    std::string name = Lower(ConsumeToken(s));
    if (name.empty()) return Error::New("mime: invalid media parameter");
    s = TrimLeft(s);
    if (s.empty() || s.front() != '=') return Error::New("mime: invalid media parameter");
    s.remove_prefix(1);
    s = TrimLeft(s);
    std::string v;
    if (!ConsumeValue(s, v)) return Error::New("mime: invalid media parameter");
    bool is_ext = !name.empty() && name.back() == '*';
    std::map<std::string, std::string>& dest = is_ext ? extended : params;
    if (is_ext) name.pop_back();
    if (dest.count(name) != 0) return Error::New("mime: duplicate parameter name");
    dest.emplace(std::move(name), std::move(v));
  }
  // An extended value replaces the plain one of the same name when it decodes.
  for (auto& [name, raw] : extended) {
    std::string decoded;
    if (DecodeExtended(raw, decoded)) params[name] = std::move(decoded);
  }
  return Error();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace kesto::web
