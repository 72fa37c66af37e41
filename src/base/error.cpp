/*
 * Builds error chains from immutable shared nodes, so copying an Error shares its node and keeps
 * its identity.
 */
#include "base/error.h"

#include <utility>

namespace base {

struct Error::Node {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), Error()});
  return e;
}

Error Error::Wrap(std::string text, Error cause) {
  Error e;
  e.node_ = std::make_shared<const Node>(Node{std::move(text), std::move(cause)});
  return e;
}

std::string_view Error::Text() const {
  if (code_ != nullptr) return code_->text;
  if (node_) return node_->text;
  return {};
}

Error Error::Cause() const { return node_ ? node_->cause : Error(); }

// An empty target matches only an empty err. Otherwise the walk follows causes by pointer, without
// copying, and stops at an ErrorCode, which has no cause.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const Error* e = &err; *e;) {
    if (e->Same(target)) return true;
    if (!e->node_) return false;
    e = &e->node_->cause;
  }
  return false;
}

}  // namespace base
