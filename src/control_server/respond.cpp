/*
 * Builds answers as values and sends nothing. Each builder ends in one helper that sets status,
 * content type and body; the 301, 404 and 405 answers go through the plain-text builder to share
 * its headers.
 */
#include "control_server/respond.h"

namespace brenvo::control_server {
namespace {

Response answer(int status, std::string_view content_type, std::string body) {
  Response response;
  response.result(static_cast<unsigned>(status));
  response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  return response;
}

}  // namespace

// The text is not checked or escaped, so the caller must pass finished JSON without a closing line
// feed.
Response writeJSON(int status, std::string_view compact_json) {
  std::string body;
  body.reserve(compact_json.size() + 1);
  body.append(compact_json);
  body.push_back('\n');
  return answer(status, "application/json", std::move(body));
}

Response writeError(int status, std::string_view message) {
  // Picks the record overload, whose encoding escapes quotes in the message.
  return writeJSON(status, control::Error{std::string(message)});
}

Response WriteText(int status, std::string_view text) {
  Response response = answer(status, "text/plain; charset=utf-8", std::string(text));
  // Browsers must not guess a type for text the router echoes.
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

Response NotFound() { return WriteText(404, "404 page not found\n"); }

Response MethodNotAllowed(std::string_view allow) {
  Response response = WriteText(405, "Method Not Allowed\n");
  response.set(http::field::allow, allow);
  return response;
}

Response MovedPermanently(std::string_view location) {
  Response response = WriteText(301, "Moved Permanently\n");
  response.set(http::field::location, location);
  return response;
}

}  // namespace brenvo::control_server
