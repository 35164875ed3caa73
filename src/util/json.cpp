/*
 * Turns JSON values into compact text and reads text back into values or plain C++ variables.
 * Encoding appends to a single output string, and the append functions offer the same string,
 * float and integer writers to code that assembles JSON by hand. Parsing first scans the raw text
 * for excessive nesting, then runs the nlohmann parser and converts its exceptions into failed
 * results. Parsed values can be unpacked by ObjectDecoder, which stops at the first mismatch, or
 * by Reader, which notes the first mismatch and carries on.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "util/text.h"

namespace util::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool plainASCII(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Alternates between two steps until the input ends: append the longest run that may stand as it
// is, then escape the one character that stopped the run. Malformed UTF-8 doesn't fail; it is
// replaced, so the output is valid UTF-8 for any input.
void encodeString(std::string &out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (plainASCII(c)) {
        ++run;
        continue;
      }
      if (c < 0x80) {
        break;
      }
      // Well-formed two- and three-byte sequences (most CJK text) pass without a full
      // decode; three-byte ones only outside the surrogates and U+2028/U+2029.
      if (c >= 0xC2 && c <= 0xDF && run + 1 < s.size() &&
          (static_cast<unsigned char>(s[run + 1]) & 0xC0) == 0x80) {
        run += 2;
        continue;
      }
      if (c >= 0xE0 && c <= 0xEF && run + 2 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[run + 1]);
        const auto c2 = static_cast<unsigned char>(s[run + 2]);
        // Bytes E4 B8 AD give 0x4000 | 0xE00 | 0x2D = 0x4E2D. The value means something only once
        // the next condition has confirmed both continuation bytes; its lower bound of 0x800
        // rejects overlong forms.
        const unsigned cp = (c & 0x0Fu) << 12 | (c1 & 0x3Fu) << 6 | (c2 & 0x3Fu);
        if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80 && cp >= 0x800 &&
            (cp < 0xD800 || cp > 0xDFFF) && cp != 0x2028 && cp != 0x2029) {
          run += 3;
          continue;
        }
      }
      // Four-byte sequences and everything the shortcuts turned down end up here. A replacement
      // rune of length 1 marks a malformed byte, whereas a real U+FFFD in the input is three bytes
      // long and has already passed as ordinary text.
      auto d = decodeRune(s, run);
      if ((d.rune == 0xFFFD && d.length == 1) || d.rune == 0x2028 || d.rune == 0x2029) {
        break;
      }
      run += d.length;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) {
      break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto d = decodeRune(s, i);
      out += d.rune == 0x2028 ? "\\u2028" : d.rune == 0x2029 ? "\\u2029" : "\\ufffd";
      i += d.length;
      continue;
    }
    ++i;
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: // <, >, & and the other control characters
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// JSON has no notation for infinities and NaN, so they become null. Without a precision argument,
// to_chars writes the shortest digits that read back as the same double. An integral value gets no
// decimal point: 1.0 is written as 1 and parses back as an integer.
void encodeFloat(std::string &out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  const double a = std::fabs(f);
  std::to_chars_result r{};
  // Very small and very large magnitudes use an exponent: 1e21 gives 1e+21, while 1e20 is written
  // out as 21 digits. Zero is excluded so that it takes the fixed form. Both forms fit easily in
  // the 64 bytes.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

// Recurses once per nesting level and writes no whitespace. Kinds without a JSON form, binary and
// discarded, become null so that the surrounding array or object stays well formed.
void encodeValue(std::string &out, const Value &v) {
  switch (v.type()) {
  case Value::value_t::null:
  case Value::value_t::discarded:
    out += "null";
    break;
  case Value::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    break;
  case Value::value_t::number_integer:
    out += std::to_string(v.get<std::int64_t>());
    break;
  case Value::value_t::number_unsigned:
    out += std::to_string(v.get<std::uint64_t>());
    break;
  case Value::value_t::number_float:
    encodeFloat(out, v.get<double>());
    break;
  case Value::value_t::string:
    encodeString(out, v.get_ref<const std::string &>());
    break;
  case Value::value_t::array: {
    out.push_back('[');
    bool first = true;
    for (const auto &item : v) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      encodeValue(out, item);
    }
    out.push_back(']');
    break;
  }
  case Value::value_t::object: {
    out.push_back('{');
    bool first = true;
    for (const auto &[key, item] : v.items()) {
      if (!first) {
        out.push_back(',');
      }
      first = false;
      encodeString(out, key);
      out.push_back(':');
      encodeValue(out, item);
    }
    out.push_back('}');
    break;
  }
  case Value::value_t::binary:
    out += "null";
    break;
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; keep the rest.
std::string plainMessage(const char *what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    auto pos = s.find("] ");
    if (pos != std::string_view::npos) {
      s.remove_prefix(pos + 2);
    }
  }
  return std::string(s);
}

} // namespace

void appendString(std::string &out, std::string_view s) {
  encodeString(out, s);
}
void appendFloat(std::string &out, double f) {
  encodeFloat(out, f);
}
void appendInteger(std::string &out, std::int64_t n) {
  // Straight into the buffer: no temporary text per number.
  char buf[24];
  // The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}
// The key is appended verbatim and only the value is escaped. The caller must therefore pass the
// quotes, the colon and any leading comma as part of the key, as in ,"name": for a later member.
void appendMember(std::string &out, std::string_view key, std::string_view value) {
  out += key;
  encodeString(out, value);
}
void appendMember(std::string &out, std::string_view key, std::int64_t value) {
  out += key;
  appendInteger(out, value);
}

std::string encode(const Value &v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

namespace {

// Whether arrays and objects nest deeper than `maxDepth` anywhere in the text (strings are
// skipped). A first value followed by more text is scanned whole: the bound holds either way.
bool nestsDeeper(std::string_view text, std::size_t maxDepth) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" doesn't end the string and brackets after it
        // aren't counted.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, the text [[[ is refused at its third bracket. Both bracket kinds share
      // one counter; whether they pair up correctly is left to the parser.
      if (++depth > maxDepth) {
        return true;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for depth above zero matters because the counter is unsigned: a stray closing
      // bracket would otherwise wrap it round and make the next opening one misjudged.
      --depth;
    }
  }
  return false;
}

Result<Value> tooDeep() {
  return fail("JSON 解析失败: 嵌套过深");
}

} // namespace

Result<Value> parseLimited(std::string_view text, std::size_t maxDepth) {
  // A caller can tighten the limit but not raise it above kMaxDepth. This also bounds
  // encodeValue's recursion for values parsed here.
  if (nestsDeeper(text, std::min(maxDepth, kMaxDepth))) {
    return tooDeep();
  }
  try {
    // The arguments mean no callback, exceptions on, and comments treated as errors. Text left
    // over after the value is an error too, unlike in parseFirst.
    return Value::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception &e) {
    return fail("JSON 解析失败: " + plainMessage(e.what()));
  }
}

Result<Value> parse(std::string_view text) {
  return parseLimited(text, kMaxDepth);
}

Result<Value> parseFirst(std::string_view text) {
  if (nestsDeeper(text, kMaxDepth)) {
    return tooDeep();
  }
  try {
    // Stream extraction stops after the first value.
    std::istringstream in{std::string(text)};
    Value v;
    in >> v;
    return v;
  } catch (const nlohmann::json::exception &e) {
    return fail("JSON 解析失败: " + plainMessage(e.what()));
  }
}

std::string typeName(const Value &v) {
  switch (v.type()) {
  case Value::value_t::null:
    return "null";
  case Value::value_t::boolean:
    return "boolean";
  case Value::value_t::string:
    return "string";
  case Value::value_t::array:
    return "array";
  case Value::value_t::object:
    return "object";
  // Signed, unsigned and floating-point numbers share this name.
  default:
    return "number";
  }
}

// Stores the pointer, not the value, so the variable must outlive every decode call. Which of the
// three pointers is set later tells decode the expected type.
ObjectDecoder &ObjectDecoder::field(std::string_view name, std::string *out) {
  bindings_.push_back({std::string(name), out, nullptr, nullptr});
  return *this;
}
ObjectDecoder &ObjectDecoder::field(std::string_view name, bool *out) {
  bindings_.push_back({std::string(name), nullptr, out, nullptr});
  return *this;
}
ObjectDecoder &ObjectDecoder::field(std::string_view name, std::int64_t *out) {
  bindings_.push_back({std::string(name), nullptr, nullptr, out});
  return *this;
}

// Null input, unknown keys and null members all leave the bound variables untouched, so defaults
// set beforehand survive. Members are stored as they are visited, so after an error some variables
// may already hold new values.
Status ObjectDecoder::decode(const Value &v) const {
  if (v.is_null()) {
    return {};
  }
  if (!v.is_object()) {
    return fail("JSON 解析失败: 需要对象，收到 " + typeName(v));
  }
  for (const auto &[key, item] : v.items()) {
    // An exact name match wins over a case-insensitive one.
    const Binding *match = nullptr;
    for (const auto &b : bindings_) {
      if (b.name == key) {
        match = &b;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto &b : bindings_) {
        // Reached only when no binding matches exactly; the first one registered wins. Keys "Name"
        // and "name" can both reach a binding called "name", and the one visited later then
        // overwrites the other.
        if (equalFoldASCII(b.name, key)) {
          match = &b;
          break;
        }
      }
    }
    if (match == nullptr || item.is_null()) {
      continue;
    }
    auto wrongType = [&](const char *want) {
      return fail("JSON 解析失败: 字段 \"" + match->name + "\" 需要" + want + "，收到 " +
                  typeName(item));
    };
    if (match->str != nullptr) {
      if (!item.is_string()) {
        return wrongType("字符串");
      }
      *match->str = item.get<std::string>();
    } else if (match->boolean != nullptr) {
      if (!item.is_boolean()) {
        return wrongType("布尔值");
      }
      *match->boolean = item.get<bool>();
    } else if (match->integer != nullptr) {
      // A float such as 1.0 is refused even though it is integral. Non-negative integers are
      // parsed as unsigned, so 9223372036854775808 must be caught here or it would turn negative
      // in the conversion.
      if (!item.is_number_integer() ||
          (item.is_number_unsigned() && item.get<std::uint64_t>() > INT64_MAX)) {
        return wrongType("整数");
      }
      *match->integer = item.get<std::int64_t>();
    }
  }
  return {};
}

Status ObjectDecoder::decodeText(std::string_view text) const {
  auto v = parse(text);
  if (!v) {
    return std::unexpected(v.error());
  }
  return decode(*v);
}

} // namespace util::json

namespace util::json {

// Unlike decodeText, accepts further text after the first value.
Status ObjectDecoder::decodeFirst(std::string_view text) const {
  auto v = parseFirst(text);
  if (!v) {
    return std::unexpected(v.error());
  }
  return decode(*v);
}

} // namespace util::json

namespace util::json {

bool Reader::equalFold(std::string_view a, std::string_view b) {
  return equalFoldASCII(a, b);
}

// Keeps only the first mismatch; later ones are dropped so the report names the earliest problem.
void Reader::typeError(std::string_view name, const Value &v, const char *want) {
  if (!error_) {
    error_ = Error("json: cannot unmarshal " + typeName(v) + " into field " + std::string(name) +
                   " of type " + want);
  }
}

// Each match overwrites the previous one, so the last wins, and null means there was none. The
// result points at the value instead of copying it, so the document must outlive it.
const Value *Reader::member(const Value *obj, std::string_view name) {
  const Value *found = nullptr;
  each(obj, name, [&found](const Value &v) { found = &v; });
  return found;
}

// A member of the wrong type records an error but doesn't clear an object found earlier.
const Value *Reader::object(const Value *obj, std::string_view name) {
  const Value *found = nullptr;
  each(obj, name, [&](const Value &v) {
    if (v.is_object()) {
      found = &v;
    } else {
      typeError(name, v, "object");
    }
  });
  return found;
}

const Value *Reader::array(const Value *obj, std::string_view name) {
  const Value *found = nullptr;
  each(obj, name, [&](const Value &v) {
    if (v.is_array()) {
      found = &v;
    } else {
      typeError(name, v, "array");
    }
  });
  return found;
}

// On a mismatch the output keeps its previous value and only the error is recorded.
void Reader::get(const Value *obj, std::string_view name, std::string &out) {
  each(obj, name, [&](const Value &v) {
    if (v.is_string()) {
      out = v.get<std::string>();
    } else {
      typeError(name, v, "string");
    }
  });
}

void Reader::get(const Value *obj, std::string_view name, std::int64_t &out) {
  each(obj, name, [&](const Value &v) {
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      out = v.get<std::int64_t>();
    } else {
      typeError(name, v, "int64");
    }
  });
}

// Copies well-formed sequences unchanged and replaces each malformed byte with the three bytes of
// U+FFFD. The result can outgrow the reserved size: an a, a stray 0xFF and a b go from 3 bytes to
// 5.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = decodeRune(s, i);
    if (d.rune == 0xFFFD && d.length == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

} // namespace util::json
