#include "service/config/tree.h"

#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace kesto::config {

namespace {

// Thrown inside the parsers' callbacks and conversions; caught in ParseConfigText.
struct LimitExceeded {
  std::string what;
};

LimitExceeded TooDeep() { return {"nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"}; }
LimitExceeded TooMany() { return {"more than " + std::to_string(kMaxTreeValues) + " values"}; }

// Offset of the first byte that is not part of valid UTF-8, or npos.
size_t InvalidUtf8Offset(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto cont = [&](size_t k) { return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (cont(1) && cont(2)) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        len = (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) ? 0 : 3;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (cont(1) && cont(2) && cont(3)) {
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        len = (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F) ? 0 : 4;
      }
    }
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

// ---- JSON

Error ParseJSON(std::string_view text, Tree& out) {
  size_t values = 0;
  Tree::parser_callback_t limit = [&values](int depth, Tree::parse_event_t event, Tree&) {
    if (event == Tree::parse_event_t::object_start || event == Tree::parse_event_t::array_start) {
      if (depth >= kMaxNestingDepth) throw TooDeep();
    }
    if (event == Tree::parse_event_t::value || event == Tree::parse_event_t::object_start ||
        event == Tree::parse_event_t::array_start) {
      if (++values > kMaxTreeValues) throw TooMany();
    }
    return true;
  };
  try {
    out = Tree::parse(text.begin(), text.end(), limit, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Tree::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at …": the bracketed id helps nobody.
    if (!what.empty() && what[0] == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Error::New(what);
  }
  return {};
}

// ---- YAML

class YamlConverter {
 public:
  Tree Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxNestingDepth) throw TooDeep();
    if (++values_ > kMaxTreeValues) throw TooMany();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return node.Scalar();
      case YAML::NodeType::Sequence: {
        Tree arr = Tree::array();
        for (const auto& el : node) arr.push_back(Convert(el, depth + 1));
        return arr;
      }
      case YAML::NodeType::Map: {
        Tree obj = Tree::object();
        std::vector<YAML::Node> merges;
        for (const auto& kv : node) {
          std::string key;
          if (kv.first.IsScalar()) {
            key = kv.first.Scalar();
          } else if (!kv.first.IsNull()) {
            throw LimitExceeded{"a map key must be a scalar (line " +
                                std::to_string(kv.first.Mark().line + 1) + ")"};
          }
          if (IsMergeKey(kv.first)) {
            merges.push_back(kv.second);
            continue;
          }
          obj[key] = Convert(kv.second, depth + 1);
        }
        if (!merges.empty()) obj = Merged(std::move(obj), merges, depth);
        return obj;
      }
    }
    return nullptr;
  }

 private:
  // yaml-cpp 0.7 resolves no merge keys: "<<" stays an ordinary key. A plain "<<" (or one
  // tagged !!merge) is one; a quoted "<<" is an ordinary key, as in YAML 1.1 loaders.
  static bool IsMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && (key.Tag() == "?" || key.Tag() == "tag:yaml.org,2002:merge");
  }

  // The mapping with the keys of its merge sources added: a key written in the mapping
  // itself wins over a merged one, and within a list of sources an earlier one wins over a
  // later one. Merged keys come first, so that the mapping's own keys also win where the
  // decoder matches keys without regard to case (the last match wins there).
  Tree Merged(Tree own, const std::vector<YAML::Node>& merges, int depth) {
    Tree merged = Tree::object();
    auto add = [&](const YAML::Node& source) {
      if (!source.IsMap()) {
        throw LimitExceeded{"a merge key (<<) needs a map or a list of maps (line " +
                            std::to_string(source.Mark().line + 1) + ")"};
      }
      Tree m = Convert(source, depth + 1);
      for (auto it = m.begin(); it != m.end(); ++it) {
        if (!own.contains(it.key()) && !merged.contains(it.key())) merged[it.key()] = std::move(it.value());
      }
    };
    for (const auto& source : merges) {
      if (source.IsSequence()) {
        for (const auto& el : source) add(el);
      } else {
        add(source);
      }
    }
    for (auto it = own.begin(); it != own.end(); ++it) merged[it.key()] = std::move(it.value());
    return merged;
  }

  size_t values_ = 0;
};

Error ParseYAML(std::string_view text, Tree& out) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    YamlConverter conv;
    out = conv.Convert(root, 0);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp refuses deep nesting itself, with a text that names no cause.
    return Error::New("yaml: line " + std::to_string(e.mark.line + 1) + ": nesting too deep");
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  return {};
}

// ---- TOML

class TomlConverter {
 public:
  Tree Convert(const toml::node& node, int depth) {
    if (depth > kMaxNestingDepth) throw TooDeep();
    if (++values_ > kMaxTreeValues) throw TooMany();
    if (const auto* t = node.as_table()) {
      // toml++ keeps keys sorted; the tree keeps them in the order of the file.
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      entries.reserve(t->size());
      for (const auto& [k, v] : *t) entries.emplace_back(&k, &v);
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
      });
      Tree obj = Tree::object();
      for (const auto& [k, v] : entries) obj[std::string(k->str())] = Convert(*v, depth + 1);
      return obj;
    }
    if (const auto* a = node.as_array()) {
      Tree arr = Tree::array();
      for (const auto& v : *a) arr.push_back(Convert(v, depth + 1));
      return arr;
    }
    if (const auto* s = node.as_string()) return s->get();
    if (const auto* i = node.as_integer()) return i->get();
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* b = node.as_boolean()) return b->get();
    // Dates and times: their TOML text.
    std::ostringstream os;
    if (const auto* d = node.as_date()) os << *d;
    if (const auto* t = node.as_time()) os << *t;
    if (const auto* dt = node.as_date_time()) os << *dt;
    return os.str();
  }

 private:
  size_t values_ = 0;
};

// toml++ builds nested tables for dotted keys and table headers without a depth limit of its
// own (it limits only nested arrays and inline tables), cannot be stopped while it builds
// them, and frees them recursively: a few megabytes of "a.a.a…" exhaust the stack. So before
// toml++ sees a text, TomlNesting reads it the way TOML nests — key segments of headers and
// keys, arrays and inline tables — and gives the depth of its deepest value (the root table
// is 0, as in TomlConverter); strings, comments and plain values (numbers, dates) add
// nothing. It stops early once `limit` is passed. Text it cannot read ends the reading: toml++
// refuses the file at that point too, so nothing after it is ever built.
class TomlNesting {
 public:
  TomlNesting(std::string_view text, int limit) : s_(text), limit_(limit) {}

  int Deepest() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte order mark, which toml++ skips
    Document();
    return deepest_;
  }

 private:
  static bool IsBare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  static bool EndsPlainValue(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ']' || c == '}' ||
           c == '#' || c == '[' || c == '{' || c == '=' || c == '"' || c == '\'';
  }

  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void SkipBlanks() {
    while (Peek() == ' ' || Peek() == '\t') ++i_;
  }
  void SkipComment() {
    if (Peek() == '#') {
      while (!AtEnd() && Peek() != '\n') ++i_;
    }
  }
  // Blanks, comments and line breaks: between lines and between array elements.
  void SkipSpace() {
    for (;;) {
      SkipBlanks();
      if (Peek() == '#') {
        SkipComment();
      } else if (Peek() == '\n' || Peek() == '\r') {
        ++i_;
      } else {
        return;
      }
    }
  }
  // Notes a value or table at `depth`; false once the limit is passed.
  bool Reach(int depth) {
    deepest_ = std::max(deepest_, depth);
    return depth <= limit_;
  }

  // A basic or literal string, on one line or multi-line, starting at its first quote.
  bool String() {
    const char q = Peek();
    if (Peek(1) == q && Peek(2) == q) {
      i_ += 3;
      while (!AtEnd()) {
        if (Peek() == '\\' && q == '"') {
          i_ += 2;
        } else if (Peek() == q && Peek(1) == q && Peek(2) == q) {
          i_ += 3;
          // Up to two quotes of the content may stand right before the closing three.
          for (int extra = 0; extra < 2 && Peek() == q; ++extra) ++i_;
          return true;
        } else {
          ++i_;
        }
      }
      return false;
    }
    ++i_;
    while (!AtEnd() && Peek() != '\n') {
      char c = Peek();
      if (c == '\\' && q == '"') {
        i_ += 2;
        continue;
      }
      ++i_;
      if (c == q) return true;
    }
    return false;
  }

  // A key (segments joined by dots): the number of its segments, 0 when there is none.
  int Key() {
    int segments = 0;
    for (;;) {
      SkipBlanks();
      char c = Peek();
      if (c == '"' || c == '\'') {
        if (Peek(1) == c && Peek(2) == c) return 0;  // a multi-line string is no key
        if (!String()) return 0;
      } else if (IsBare(c)) {
        while (IsBare(Peek())) ++i_;
      } else {
        return 0;
      }
      ++segments;
      SkipBlanks();
      if (Peek() != '.') return segments;
      ++i_;
    }
  }

  // "key = value" in the table at `depth`.
  bool KeyValue(int depth) {
    int segments = Key();
    if (segments == 0) return false;
    SkipBlanks();
    if (Peek() != '=') return false;
    ++i_;
    SkipBlanks();
    return Value(depth + segments);
  }

  // A value at `depth`. Recursion is bounded: it stops once the limit is passed.
  bool Value(int depth) {
    if (!Reach(depth)) return false;
    char c = Peek();
    if (c == '"' || c == '\'') return String();
    if (c == '[') {
      ++i_;
      for (;;) {
        SkipSpace();
        if (Peek() == ']') break;
        if (!Value(depth + 1)) return false;
        SkipSpace();
        if (Peek() != ',') break;
        ++i_;
      }
      if (Peek() != ']') return false;
      ++i_;
      return true;
    }
    if (c == '{') {
      ++i_;
      SkipBlanks();
      while (Peek() != '}') {
        if (!KeyValue(depth)) return false;
        SkipBlanks();
        if (Peek() != ',') break;
        ++i_;
      }
      if (Peek() != '}') return false;
      ++i_;
      return true;
    }
    // A number, boolean, date or time; a date and its time may be separated by a blank.
    size_t start = i_;
    while (!EndsPlainValue(Peek())) ++i_;
    if (i_ == start) return false;
    if (Peek() == ' ' && Peek(1) >= '0' && Peek(1) <= '9' && s_.substr(start, i_ - start).find('-') != std::string_view::npos) {
      ++i_;
      while (!EndsPlainValue(Peek())) ++i_;
    }
    return true;
  }

  void Document() {
    int table = 0;  // depth of the table that keys go to
    for (;;) {
      SkipSpace();
      if (AtEnd()) return;
      if (Peek() == '[') {
        bool array_of_tables = Peek(1) == '[';
        i_ += array_of_tables ? 2 : 1;
        int segments = Key();
        if (segments == 0) return;
        // [[a.b]]: b is an array whose elements are the tables below it.
        table = segments + (array_of_tables ? 1 : 0);
        if (!Reach(table)) return;
        SkipBlanks();
        for (int close = array_of_tables ? 2 : 1; close > 0; --close) {
          if (Peek() != ']') return;
          ++i_;
        }
      } else if (!KeyValue(table)) {
        return;
      }
      SkipBlanks();
      SkipComment();
      if (!AtEnd() && Peek() != '\n' && Peek() != '\r') return;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int limit_;
  int deepest_ = 0;
};

// Far beyond any configuration's nesting, far below what freeing a tree can take: texts
// nested this deep are refused before toml++ builds them. Anything between kMaxNestingDepth
// and this is built and then refused by TomlConverter on the parsed tree.
constexpr int kTomlBuildDepth = 4 * kMaxNestingDepth;

Error ParseTOML(std::string_view text, Tree& out) {
  if (TomlNesting(text, kTomlBuildDepth).Deepest() > kTomlBuildDepth) throw TooDeep();
  try {
    toml::table table = toml::parse(text);
    TomlConverter conv;
    out = conv.Convert(table, 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Error::New("toml: line " + std::to_string(where.line) + ", column " +
                      std::to_string(where.column) + ": " + std::string(e.description()));
  }
  return {};
}

const char* KindName(const Tree& t) {
  if (t.is_array()) return "a list";
  if (t.is_null()) return "nothing";
  return "a single value";
}

void ApplyEnv(Tree& node, const std::string& prefix, const LookupEnv& env) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string path = prefix;
    if (!path.empty()) path += '.';
    for (char c : it.key()) path += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (it.value().is_object()) {
      ApplyEnv(it.value(), path, env);
      continue;
    }
    std::optional<std::string> value = env(path);
    if (value && !value->empty()) it.value() = *value;
  }
}

}  // namespace

bool IsSupportedType(std::string_view type) {
  return type == "json" || type == "yaml" || type == "yml" || type == "toml";
}

Error ParseConfigText(std::string_view text, std::string_view type, Tree& out) {
  if (!IsSupportedType(type)) return Error::New("Unsupported Config Type \"" + std::string(type) + "\"");
  auto fail = [](const std::string& what) { return Error::New("While parsing config: " + what); };
  if (size_t bad = InvalidUtf8Offset(text); bad != std::string_view::npos) {
    return fail("invalid UTF-8 at byte offset " + std::to_string(bad));
  }
  Tree tree;
  Error err;
  try {
    if (type == "json") {
      err = ParseJSON(text, tree);
    } else if (type == "toml") {
      err = ParseTOML(text, tree);
    } else {
      err = ParseYAML(text, tree);
    }
  } catch (const LimitExceeded& e) {
    return fail(e.what);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (err) return fail(err.message());
  if (!tree.is_object()) {
    return fail(std::string("the top level must be a map of keys, not ") + KindName(tree));
  }
  out = std::move(tree);
  return {};
}

LookupEnv ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

void ApplyEnvOverrides(Tree& tree, const LookupEnv& env) {
  if (tree.is_object()) ApplyEnv(tree, "", env);
}

}  // namespace kesto::config
