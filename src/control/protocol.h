#pragma once
// The records of the loopback control API and their exact JSON form. Both the
// daemon and the client commands use these; they meet only on the wire.
// Naming: unlike other plain structs (snake_case fields), these records'
// fields are PascalCase, each mirroring its JSON key ("localPort" is
// LocalPort) as the design document spells them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvo::control {

/// Answer of GET /v1/status.
struct Status {
  std::string Service;
  std::string Version;
  std::int64_t PID = 0;
  bool operator==(const Status&) const = default;
};

/// The outward view of one registered target.
struct Target {
  std::string Hostname;
  std::string Name;  // never left out on the wire; "" when the target has none
  std::int64_t LocalPort = 0;
  std::string LocalAddr;  // "127.0.0.1:<LocalPort>"
  bool operator==(const Target&) const = default;
};

/// Body of POST /v1/targets.
struct AddRequest {
  std::string Hostname;
  std::string Name;       // left out when empty
  std::int64_t Port = 0;  // left out when 0
  bool operator==(const AddRequest&) const = default;
};

/// Answer of POST /v1/targets.
struct AddResponse {
  control::Target Target;
  bool Existing = false;
  bool Reassigned = false;
  std::int64_t Requested = 0;  // key "requestedPort"; left out when 0
  bool operator==(const AddResponse&) const = default;
};

/// Answer of GET /v1/targets: every target in ascending local-port order.
struct ListResponse {
  std::vector<control::Target> Targets;  // written as [] when empty, never null
  bool operator==(const ListResponse&) const = default;
};

/// Answer of DELETE /v1/targets/{selector}.
struct RemoveResponse {
  control::Target Target;
  bool operator==(const RemoveResponse&) const = default;
};

/// Body of every refusal the API's handlers write (key "error").
struct Error {
  std::string Message;
  bool operator==(const Error&) const = default;
};

/// Compact JSON, keys in field order, without a trailing line feed.
std::string Encode(const Status& v);
std::string Encode(const Target& v);
std::string Encode(const AddRequest& v);
std::string Encode(const AddResponse& v);
std::string Encode(const ListResponse& v);
std::string Encode(const RemoveResponse& v);
std::string Encode(const Error& v);

/// Reads the first JSON value of `body` into a record by the wire's reading
/// rules (trailing bytes ignored, unknown keys ignored, case-insensitive keys,
/// later duplicates win, null keeps zero). Fails on an empty body, invalid
/// JSON or a value of the wrong type.
template <class T>
brenvo::Result<T> Decode(std::string_view body);

/// "127.0.0.1:" followed by the port in decimal.
std::string LocalAddr(std::int64_t port);

}  // namespace brenvo::control
