/*
 * Keeps an error as a chain of shared, immutable nodes: wrapping puts a new node in front, and a
 * search walks from there to the root cause.
 */
#include "base/error.h"

namespace brenvo {

struct Error::Node {
  std::string message;
  Error cause;
};

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), Error{}})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause)})) {}

const std::string& Error::message() const {
  // message() returns a reference, so "no error" needs a string that outlives the call.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::cause() const { return node_ ? node_->cause : Error{}; }

Error Wrap(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Error(std::move(message), cause);
}

bool Is(const Error& err, const Error& target) {
  // The walk stops at "no error" before comparing it, so Is(Error{}, Error{}) is false.
  for (Error e = err; e; e = e.cause()) {
    if (e.Same(target)) return true;
  }
  return false;
}

}  // namespace brenvo
