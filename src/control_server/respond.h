#pragma once
// The answers the control API writes: JSON records for the handlers, and the
// plain-text answers of the router.
#include <string>
#include <string_view>

#include "control/protocol.h"
#include "control_server/http.h"

namespace brenvo::control_server {

/// A JSON answer: `status`, "Content-Type: application/json" and the body
/// `compact_json` followed by exactly one line feed.
Response writeJSON(int status, std::string_view compact_json);

/// A JSON answer holding one record of the control protocol.
template <class Record>
  requires requires(const Record& record) { control::Encode(record); }
Response writeJSON(int status, const Record& record) {
  return writeJSON(status, std::string_view(control::Encode(record)));
}

/// A refusal: writeJSON with a control::Error holding `message`.
Response writeError(int status, std::string_view message);

/// A plain-text answer of the router or the server itself: `status`,
/// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
/// nosniff" and `text` as the body.
Response WriteText(int status, std::string_view text);

/// 404 "404 page not found\n".
Response NotFound();

/// 405 "Method Not Allowed\n" with "Allow: <allow>".
Response MethodNotAllowed(std::string_view allow);

/// 301 "Moved Permanently\n" with "Location: <location>".
Response MovedPermanently(std::string_view location);

}  // namespace brenvo::control_server
