#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/text.h"

namespace util::json {

// Objects keep their member order, so replies come out in the order the fields are listed.
using Value = nlohmann::ordered_json;

// Compact JSON text. Inside strings <, > and & are written as \u003c, \u003e, \u0026,
// U+2028/U+2029 are escaped and invalid UTF-8 becomes U+FFFD. Floats use the shortest
// text that reads back to the same value ("100", not "100.0").
std::string encode(const Value &v);

// Pieces of the same encoding, for replies written without building a Value.
void appendString(std::string &out, std::string_view s);
void appendFloat(std::string &out, double f);
void appendInteger(std::string &out, std::int64_t n);
// One member of an object: `key` is the text before the value, separator and colon included
// (",\"title\":"), then the value as the encoder writes it.
void appendMember(std::string &out, std::string_view key, std::string_view value);
void appendMember(std::string &out, std::string_view key, std::int64_t value);

// Deeper nesting than any real document has; refused before anything is built, so a body of
// brackets costs neither stack nor memory.
inline constexpr std::size_t kMaxDepth = 64;

// One JSON value; anything but white space after it is an error. Large integers keep
// every digit (unsigned 64-bit) when they fit. Nesting beyond kMaxDepth is an error.
Result<Value> parse(std::string_view text);
// The first JSON value of the text; what follows it is not looked at. Nesting beyond
// kMaxDepth is an error.
Result<Value> parseFirst(std::string_view text);
// As parse, but text whose arrays and objects nest deeper than `maxDepth` is refused before
// any value is built.
Result<Value> parseLimited(std::string_view text, std::size_t maxDepth);

// Decodes a JSON object into fields. Member names match without regard to ASCII letter
// case, unknown members are ignored, a null member leaves its field alone, a top-level
// null leaves every field alone, and a value of the wrong type is an error.
class ObjectDecoder {
public:
  ObjectDecoder &field(std::string_view name, std::string *out);
  ObjectDecoder &field(std::string_view name, bool *out);
  ObjectDecoder &field(std::string_view name, std::int64_t *out);

  [[nodiscard]] Status decode(const Value &v) const;
  // parse + decode in one step.
  [[nodiscard]] Status decodeText(std::string_view text) const;
  // Decodes the first JSON value of the text and ignores what follows it.
  [[nodiscard]] Status decodeFirst(std::string_view text) const;

private:
  struct Binding {
    std::string name;
    std::string *str = nullptr;
    bool *boolean = nullptr;
    std::int64_t *integer = nullptr;
  };
  std::vector<Binding> bindings_;
};

// The JSON type name used in decoding messages ("string", "number", ...).
std::string typeName(const Value &v);

} // namespace util::json

namespace util::json {

// Reads records the way a typed decoder does: member names match without regard to ASCII
// case, when several members match the later ones are applied in turn, null leaves a field
// alone, and a value of the wrong type leaves the field alone and records an error while
// reading goes on. `error()` is the first such error.
class Reader {
public:
  // Calls fn for every member of `obj` whose name matches `name`, in document order.
  template <class Fn> void each(const Value *obj, std::string_view name, Fn fn) {
    if (obj == nullptr || !obj->is_object()) {
      return;
    }
    for (const auto &[key, item] : obj->items()) {
      if (equalFold(key, name) && !item.is_null()) {
        fn(item);
      }
    }
  }
  // The last matching non-null member, or nullptr.
  const Value *member(const Value *obj, std::string_view name);
  // An object member: nullptr when absent, null, or not an object (then an error).
  const Value *object(const Value *obj, std::string_view name);
  // An array member: nullptr when absent or null; not an array is an error.
  const Value *array(const Value *obj, std::string_view name);

  void get(const Value *obj, std::string_view name, std::string &out);
  void get(const Value *obj, std::string_view name, std::int64_t &out);

  [[nodiscard]] const std::optional<Error> &error() const { return error_; }
  void typeError(std::string_view name, const Value &v, const char *want);

private:
  static bool equalFold(std::string_view a, std::string_view b);
  std::optional<Error> error_;
};

// Replaces every invalid UTF-8 sequence by U+FFFD, as lenient JSON decoders do.
std::string validUTF8(std::string_view s);

} // namespace util::json
