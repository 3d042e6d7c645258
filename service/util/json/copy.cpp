#include "service/util/json/copy.h"

#include <vector>

namespace kesto::json {

namespace {

// Walks with an explicit stack: a parsed text may nest deeper than the call stack allows.
template <class J>
void NumbersToFloatImpl(J& root) {
  std::vector<J*> todo{&root};
  while (!todo.empty()) {
    J* v = todo.back();
    todo.pop_back();
    if (v->is_number_unsigned()) {
      *v = static_cast<double>(v->template get<std::uint64_t>());
    } else if (v->is_number_integer()) {
      *v = static_cast<double>(v->template get<std::int64_t>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

void NumbersToFloat(Value& v) { NumbersToFloatImpl(v); }
void NumbersToFloat(Ordered& v) { NumbersToFloatImpl(v); }

}  // namespace kesto::json
