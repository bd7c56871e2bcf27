/*
 * Builds errors as linked chains of nodes, where each constructor or wrap makes a new head that
 * points at the cause's existing chain instead of copying it. Message joins the node texts from
 * head to tail, and Is walks the same chain comparing sentinel addresses.
 */
#include "base/error.h"

namespace tarvel::base {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->text = std::move(message);
}

Error::Error(const Sentinel& sentinel) : node_(std::make_shared<Node>()) {
  node_->text = std::string(sentinel.message);
  node_->sentinel = &sentinel;
}

Error Error::Wrap(const Error& cause, std::string prefix) {
  auto node = std::make_shared<Node>();
  node->text = std::move(prefix);
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::WrapAs(const Sentinel& sentinel, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::string(sentinel.message);
  node->sentinel = &sentinel;
  node->cause = cause.node_;
  return Error(std::move(node));
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Empty texts add no separator: a cause "not found" wrapped with "load" gives "load: not
    // found", and with "" gives "not found".
    if (!out.empty() && !n->text.empty()) out += ": ";
    out += n->text;
  }
  return out;
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Identity is by address, so two sentinels with the same message do not match each other.
    if (n->sentinel == &sentinel) return true;
  }
  return false;
}

}  // namespace tarvel::base
