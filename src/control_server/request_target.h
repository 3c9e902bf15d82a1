#pragma once
// The parts of an HTTP request target that the control server looks at.
#include <optional>
#include <string>
#include <string_view>

namespace brenvo::control_server {

/// A request target split into its parts; the texts stay percent-encoded.
struct RequestTarget {
  /// The authority's host and port ("127.0.0.1:5000") of an absolute target
  /// ("http://127.0.0.1:5000/v1/status"), without user information; nullopt
  /// for the origin form ("/v1/status") and "*".
  std::optional<std::string> host;
  /// "/..." ("/" for an absolute target without a path), or "*".
  std::string path;
  /// The text after the first "?", without it; empty when there is none.
  std::string query;
};

/// Splits a request target in origin form, absolute form or "*". Returns
/// nullopt for anything else, and for a path with a "%" that is not followed
/// by two hexadecimal digits.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace brenvo::control_server
