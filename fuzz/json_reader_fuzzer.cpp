// The JSON reader over arbitrary bytes. Besides the sanitizers' checks, every
// value it reads must survive a trip through the writer's string escaping: a
// text the reader hands on and the writer writes must read back the same, or
// a daemon could store a state file it cannot load again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace {

using brenvo::json::Kind;
using brenvo::json::Value;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "json_reader_fuzzer: %s\ntext (%zu bytes): %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// JSON text for `value`: strings and keys through the writer's escaping, the
// rest as literals. A number that is no 64-bit integer stands as 0.5, which
// reads back as such a number too.
void writeValue(const Value& value, std::string& out) {
  switch (value.kind) {
    case Kind::kNull: out += "null"; return;
    case Kind::kBool: out += value.boolean ? "true" : "false"; return;
    case Kind::kNumber: out += value.integer ? std::to_string(*value.integer) : "0.5"; return;
    case Kind::kString: brenvo::json::AppendString(out, value.string); return;
    case Kind::kArray:
      out += '[';
      for (std::size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) out += ',';
        writeValue(value.elements[i], out);
      }
      out += ']';
      return;
    case Kind::kObject:
      out += '{';
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        if (i > 0) out += ',';
        brenvo::json::AppendString(out, value.members[i].key);
        out += ':';
        writeValue(value.members[i].value, out);
      }
      out += '}';
      return;
  }
}

bool sameValue(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.boolean != b.boolean || a.integer != b.integer || a.string != b.string) return false;
  if (a.elements.size() != b.elements.size() || a.members.size() != b.members.size()) return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i) {
    if (!sameValue(a.elements[i], b.elements[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].key != b.members[i].key || !sameValue(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

// The record decoders' path: fields picked by folded keys, typed readers.
void readAsRecord(const Value& value) {
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
  (void)brenvo::json::ReadObject(value, {"hostname", "HOSTNAME", "port", "existing"},
                                 [&](std::size_t field, const Value& v) {
                                   switch (field) {
                                     case 0:
                                     case 1: return brenvo::json::ReadString(v, "hostname", text);
                                     case 2: return brenvo::json::ReadInt(v, "port", number);
                                     default: return brenvo::json::ReadBool(v, "existing", flag);
                                   }
                                 });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = brenvo::json::Read(text);
  if (!doc.ok()) {
    if (doc.error().message().empty()) fail("a failed read without a message", text);
    return 0;
  }
  if (doc->end > text.size()) fail("the value ends past the text", text);
  (void)brenvo::json::IsSpaceOnly(text.substr(doc->end));
  readAsRecord(doc->value);

  std::string written;
  writeValue(doc->value, written);
  auto again = brenvo::json::Read(written);
  if (!again.ok()) fail(("the written form does not read: " + again.error().message()).c_str(), written);
  if (!brenvo::json::IsSpaceOnly(std::string_view(written).substr(again->end))) {
    fail("the written form reads as a shorter value", written);
  }
  if (!sameValue(doc->value, again->value)) fail("the written form reads back as another value", written);
  return 0;
}
