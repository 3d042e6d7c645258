/*
 * Contexts are chains of heap nodes, newest first, each sharing ownership of its parent. Lookups
 * walk from the newest node to the root, so a later entry hides an earlier one of the same key or
 * name. The deadline is not searched for: every new node carries the effective one, so reading it
 * takes one step.
 */
#include "service/context/context.h"

namespace kesto {

struct Context::Node {
  std::shared_ptr<const Node> parent;
  const ContextKey* key = nullptr;  // null for deadline and text nodes
  std::any value;
  std::string text_name;  // non-empty for text nodes
  std::optional<Clock::time_point> deadline;  // the effective deadline at this node
};

Context Context::WithValue(const ContextKey* key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = key;
  n->value = std::move(value);
  n->deadline = Deadline();
  return Context(std::move(n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  auto current = Deadline();
  // The earlier deadline wins: with 5 s left in the parent, asking for 10 s keeps 5 s and asking
  // for 2 s gives 2 s.
  n->deadline = (current && *current < deadline) ? *current : deadline;
  return Context(std::move(n));
}

Context Context::WithText(const std::string& name, std::string value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->text_name = name;
  n->value = std::move(value);
  n->deadline = Deadline();
  return Context(std::move(n));
}

const std::any* Context::Value(const ContextKey* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    // Deadline and text nodes have a null key, so without the second test a null argument would
    // match them.
    if (n->key == key && key != nullptr) return &n->value;
  }
  return nullptr;
}

std::string Context::Text(const std::string& name) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->text_name.empty() && n->text_name == name) {
      const auto* s = std::any_cast<std::string>(&n->value);
      return s ? *s : std::string();
    }
  }
  return std::string();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto now = Clock::now();
  return *d > now ? *d - now : Clock::duration::zero();
}

bool Context::Expired() const {
  auto d = Deadline();
  // The deadline instant itself counts as expired, in step with Remaining, which is zero there.
  return d && Clock::now() >= *d;
}

}  // namespace kesto
