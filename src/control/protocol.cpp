/*
 * Turns the control records into JSON text and back. Each Encode overload drives a fresh
 * json::Writer key by key, and the ones that carry targets share writeTarget so that a target
 * looks the same alone, nested or in a list. Decode parses the body once, then picks the readInto
 * overload for the record type, which hands json::ReadObject a list of key names and a callback
 * that stores the matched value. The first error travels back up unchanged, and the half-filled
 * record is dropped with it.
 */
#include "control/protocol.h"

#include <fmt/format.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brenvo::control {

namespace {

using json::Value;

// Writes into the caller's writer instead of returning text, so a target can stand as a whole
// document, as the value of a key or as an array element.
void writeTarget(json::Writer& w, const Target& v) {
  w.BeginObject();
  w.Key("hostname");
  w.String(v.Hostname);
  w.Key("name");
  w.String(v.Name);
  w.Key("localPort");
  w.Int(v.LocalPort);
  w.Key("localAddr");
  w.String(v.LocalAddr);
  w.EndObject();
}

brenvo::Error readInto(const Value& value, Status& out) {
  // The callback gets the position of the matched name in the list, so the list and the switch
  // must stay in step: "version" is at 1 and lands in case 1. The last name falls to default, so a
  // key appended to the list needs its own case before that.
  return json::ReadObject(value, {"service", "version", "pid"}, [&](std::size_t field, const Value& v) {
    switch (field) {
      case 0: return json::ReadString(v, "service", out.Service);
      case 1: return json::ReadString(v, "version", out.Version);
      default: return json::ReadInt(v, "pid", out.PID);
    }
  });
}

brenvo::Error readInto(const Value& value, Target& out) {
  return json::ReadObject(value, {"hostname", "name", "localPort", "localAddr"},
                          [&](std::size_t field, const Value& v) {
                            switch (field) {
                              case 0: return json::ReadString(v, "hostname", out.Hostname);
                              case 1: return json::ReadString(v, "name", out.Name);
                              case 2: return json::ReadInt(v, "localPort", out.LocalPort);
                              default: return json::ReadString(v, "localAddr", out.LocalAddr);
                            }
                          });
}

// A nested record given twice is replaced by the later one as a whole.
brenvo::Error readTargetField(const Value& v, Target& out) {
  // A null does not fail here, because ReadObject passes over null fields without calling the
  // callback; {"targets":null} reads as an empty list for the same reason.
  if (v.kind != json::Kind::kObject) return json::WrongType("target", "an object", v);
  // Reading into a fresh record rather than into out keeps fields of an earlier duplicate from
  // showing through, and leaves out untouched when the read fails.
  Target fresh;
  if (brenvo::Error err = readInto(v, fresh)) return err;
  out = std::move(fresh);
  return {};
}

brenvo::Error readInto(const Value& value, AddRequest& out) {
  return json::ReadObject(value, {"hostname", "name", "port"}, [&](std::size_t field, const Value& v) {
    switch (field) {
      case 0: return json::ReadString(v, "hostname", out.Hostname);
      case 1: return json::ReadString(v, "name", out.Name);
      default: return json::ReadInt(v, "port", out.Port);
    }
  });
}

brenvo::Error readInto(const Value& value, AddResponse& out) {
  return json::ReadObject(value, {"target", "existing", "reassigned", "requestedPort"},
                          [&](std::size_t field, const Value& v) {
                            switch (field) {
                              case 0: return readTargetField(v, out.Target);
                              case 1: return json::ReadBool(v, "existing", out.Existing);
                              case 2: return json::ReadBool(v, "reassigned", out.Reassigned);
                              default: return json::ReadInt(v, "requestedPort", out.Requested);
                            }
                          });
}

brenvo::Error readInto(const Value& value, ListResponse& out) {
  return json::ReadObject(value, {"targets"}, [&](std::size_t, const Value& v) -> brenvo::Error {
    if (v.kind != json::Kind::kArray) return json::WrongType("targets", "an array", v);
    // One default Target per element is made up front, so a null element, which sets no field,
    // still counts as an empty target. The list is built aside and moved in at the end, so a later
    // duplicate key replaces the earlier list instead of adding to it.
    std::vector<Target> targets(v.elements.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (brenvo::Error err = readInto(v.elements[i], targets[i])) return err;
    }
    out.Targets = std::move(targets);
    return {};
  });
}

brenvo::Error readInto(const Value& value, RemoveResponse& out) {
  return json::ReadObject(value, {"target"}, [&](std::size_t, const Value& v) { return readTargetField(v, out.Target); });
}

brenvo::Error readInto(const Value& value, control::Error& out) {
  return json::ReadObject(value, {"error"},
                          [&](std::size_t, const Value& v) { return json::ReadString(v, "error", out.Message); });
}

}  // namespace

std::string Encode(const Status& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("service");
  w.String(v.Service);
  w.Key("version");
  w.String(v.Version);
  w.Key("pid");
  w.Int(v.PID);
  w.EndObject();
  return w.text();
}

std::string Encode(const Target& v) {
  json::Writer w;
  writeTarget(w, v);
  return w.text();
}

std::string Encode(const AddRequest& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("hostname");
  w.String(v.Hostname);
  // Leaving the key out loses nothing, since a missing key reads back as the empty default. The
  // port below works alike, but tests for 0 alone: -1 is still written.
  if (!v.Name.empty()) {
    w.Key("name");
    w.String(v.Name);
  }
  if (v.Port != 0) {
    w.Key("port");
    w.Int(v.Port);
  }
  w.EndObject();
  return w.text();
}

std::string Encode(const AddResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("target");
  writeTarget(w, v.Target);
  w.Key("existing");
  w.Bool(v.Existing);
  w.Key("reassigned");
  w.Bool(v.Reassigned);
  // 0 means there is no requested port to report, and a reader that finds no key ends up with the
  // same 0.
  if (v.Requested != 0) {
    w.Key("requestedPort");
    w.Int(v.Requested);
  }
  w.EndObject();
  return w.text();
}

std::string Encode(const ListResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("targets");
  w.BeginArray();
  // With no targets the loop writes nothing between the brackets, which gives {"targets":[]}.
  for (const Target& t : v.Targets) writeTarget(w, t);
  w.EndArray();
  w.EndObject();
  return w.text();
}

std::string Encode(const RemoveResponse& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("target");
  writeTarget(w, v.Target);
  w.EndObject();
  return w.text();
}

std::string Encode(const control::Error& v) {
  json::Writer w;
  w.BeginObject();
  w.Key("error");
  w.String(v.Message);
  w.EndObject();
  return w.text();
}

template <class T>
brenvo::Result<T> Decode(std::string_view body) {
  auto doc = json::Read(body);
  if (!doc.ok()) return doc.error();
  // Starts from the record's defaults, so keys that are absent or null keep them.
  T out;
  if (brenvo::Error err = readInto(doc->value, out)) return err;
  return out;
}

// The body of Decode is visible in this source file alone, so other files can link against just
// the record types instantiated here. A new record needs a line here as well as a readInto
// overload.
template brenvo::Result<Status> Decode<Status>(std::string_view);
template brenvo::Result<Target> Decode<Target>(std::string_view);
template brenvo::Result<AddRequest> Decode<AddRequest>(std::string_view);
template brenvo::Result<AddResponse> Decode<AddResponse>(std::string_view);
template brenvo::Result<ListResponse> Decode<ListResponse>(std::string_view);
template brenvo::Result<RemoveResponse> Decode<RemoveResponse>(std::string_view);
template brenvo::Result<control::Error> Decode<control::Error>(std::string_view);

std::string LocalAddr(std::int64_t port) { return fmt::format("127.0.0.1:{}", port); }

}  // namespace brenvo::control
