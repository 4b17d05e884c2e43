#include "json.hpp"

#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json_depth.hpp"
#include "text.hpp"

namespace glowdeck {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

// Escapes one ASCII byte inside a string; returns false when it goes as is.
bool AppendEscapedASCII(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\b': out += "\\b"; return true;
    case '\f': out += "\\f"; return true;
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    case '\t': out += "\\t"; return true;
    case '<': case '>': case '&': AppendUnicodeEscape(out, c); return true;
    default:
      if (c < 0x20) {
        AppendUnicodeEscape(out, c);
        return true;
      }
      return false;
  }
}

// ---- Syntax errors in Go's words --------------------------------------------
// nlohmann only says that a text is not JSON; users need to tell an empty
// file from a cut or a corrupt one, so a failed parse is scanned again here
// for the first fault, named as Go's encoding/json names it.

// Go's quoteChar: the byte as a quoted character.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    case '\\': body = "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        body = fmt::format("\\x{:02x}", c);
      } else if (c < 0x80) {
        body = std::string(1, static_cast<char>(c));
      } else if (c < 0xa1 || c == 0xad) {  // not printable as a rune
        body = fmt::format("\\u{:04x}", c);
      } else {  // the byte read as a rune, as Go's string(byte) does
        body += static_cast<char>(0xC0 | (c >> 6));
        body += static_cast<char>(0x80 | (c & 0x3F));
      }
  }
  return "'" + body + "'";
}

class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view s) : s_(s) {}

  // The first fault's text, or nullopt when the scan finds none.
  std::optional<std::string> FirstFault() {
    SkipWS();
    if (!Value()) return fault_;
    SkipWS();
    if (i_ < s_.size()) {
      Invalid("after top-level value");
      return fault_;
    }
    return std::nullopt;
  }

 private:
  bool AtEnd() {
    if (i_ < s_.size()) return false;
    fault_ = "unexpected end of JSON input";
    return true;
  }
  bool Invalid(std::string_view context) {
    fault_ = fmt::format("invalid character {} {}", QuoteChar(static_cast<unsigned char>(s_[i_])), context);
    return false;
  }
  void SkipWS() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool Digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  // One value. Containers are tracked on a stack of their own, not the call
  // stack, so any nesting a byte limit lets through scans in constant stack.
  bool Value() {
    std::vector<char> open;  // '{' or '[' per container not yet closed
    while (true) {
      if (AtEnd()) return false;
      const char c = s_[i_];
      bool closed_one = false;
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxJSONDepth) return Invalid("exceeded max depth");
        open.push_back(c);
        ++i_;
        SkipWS();
        if (AtEnd()) return false;
        if (s_[i_] == (c == '{' ? '}' : ']')) {
          ++i_;
          open.pop_back();
          closed_one = true;
        } else if (c == '{') {
          if (!Key()) return false;
          continue;
        } else {
          continue;
        }
      }
      if (!closed_one && !Scalar(c)) return false;
      // After a complete value: close containers or move to the next
      // element.
      while (true) {
        if (open.empty()) return true;
        SkipWS();
        if (AtEnd()) return false;
        const bool object = open.back() == '{';
        if (s_[i_] == (object ? '}' : ']')) {
          ++i_;
          open.pop_back();
          continue;
        }
        if (s_[i_] != ',') return Invalid(object ? "after object key:value pair" : "after array element");
        ++i_;
        SkipWS();
        if (object && !Key()) return false;
        break;
      }
    }
  }

  bool Scalar(char c) {
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return Invalid("looking for beginning of value");
  }

  // A member's key and colon, leaving i_ at its value.
  bool Key() {
    if (AtEnd()) return false;
    if (s_[i_] != '"') return Invalid("looking for beginning of object key string");
    if (!String()) return false;
    SkipWS();
    if (AtEnd()) return false;
    if (s_[i_] != ':') return Invalid("after object key");
    ++i_;
    SkipWS();
    return true;
  }

  bool String() {
    for (++i_;; ++i_) {
      if (AtEnd()) return false;
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return Invalid("in string literal");
      if (c != '\\') continue;
      ++i_;
      if (AtEnd()) return false;
      if (std::string_view("\"\\/bfnrt").find(s_[i_]) != std::string_view::npos) continue;
      if (s_[i_] != 'u') return Invalid("in string escape code");
      for (int k = 0; k < 4; ++k) {
        ++i_;
        if (AtEnd()) return false;
        if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) return Invalid("in \\u hexadecimal character escape");
      }
    }
  }

  bool Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return false;
      if (!Digit()) return Invalid("in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return false;
      if (!Digit()) return Invalid("after decimal point in numeric literal");
      while (Digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (AtEnd()) return false;
      if (!Digit()) return Invalid("in exponent of numeric literal");
      while (Digit()) ++i_;
    }
    return true;
  }

  bool Literal(std::string_view word) {
    for (size_t k = 1; k < word.size(); ++k) {
      ++i_;
      if (AtEnd()) return false;
      if (s_[i_] != word[k]) {
        return Invalid(fmt::format("in literal {} (expecting {})", word, QuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string fault_;
};

Error DecodeError(const Json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JSONTypeName(v), name, want);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!AppendEscapedASCII(out, c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

Result<std::string> FormatJSONNumber(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Fail(Errorf("json: unsupported value: {}", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  double abs = std::fabs(v);
  bool sci = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (sci) {
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

bool IsValidJSON(std::string_view raw) { return Json::accept(raw.begin(), raw.end()); }

namespace {

// The compaction itself; raw is known to be JSON apart from its bytes.
std::string CompactBytes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '"') in_string = true;
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += '"';
      ++i;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      AppendUnicodeEscape(out, c);
      ++i;
      continue;
    }
    if (c == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
      AppendUnicodeEscape(out, static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
      continue;
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

}  // namespace

Result<std::string> CompactJSON(std::string_view raw) {
  if (!IsValidJSON(raw)) return Fail(NewError("json: invalid raw JSON value"));
  return CompactBytes(raw);
}

Result<std::string> CompactJSONKeepingBytes(std::string_view raw) {
  if (!IsValidJSON(ValidUTF8(raw) ? raw : std::string_view(ToValidUTF8(raw)))) {
    return Fail(NewError("json: invalid raw JSON value"));
  }
  return CompactBytes(raw);
}

// ---- JsonWriter ------------------------------------------------------------

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJSONString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJSONString(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  BeforeValue();
  auto text = FormatJSONNumber(v);
  if (text) {
    out_ += *text;
  } else {
    out_ += "null";
    if (!err_) err_ = text.error();
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  auto compact = CompactJSON(json);
  if (compact) {
    out_ += *compact;
  } else {
    out_ += "null";
    if (!err_) err_ = compact.error();
  }
  return *this;
}

JsonWriter& JsonWriter::Value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      BeginObject();
      for (const auto& [k, item] : v.items()) {
        Key(k);
        Value(item);
      }
      return EndObject();
    case Json::value_t::array:
      BeginArray();
      for (const auto& item : v) Value(item);
      return EndArray();
    case Json::value_t::string:
      return String(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return Bool(v.get<bool>());
    case Json::value_t::number_integer:
      return Int(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Uint(v.get<uint64_t>());
    case Json::value_t::number_float:
      return Double(v.get<double>());
    default:
      return Null();
  }
}

Result<std::string> JsonWriter::Finish() {
  if (err_) return Fail(*err_);
  return std::move(out_);
}

// ---- Reading ---------------------------------------------------------------

bool JSONNestsDeeperThan(std::string_view text, size_t limit) {
  return JSONExceeds(text, limit, std::numeric_limits<size_t>::max());
}

bool JSONExceeds(std::string_view text, size_t depth_limit, size_t value_limit) {
  // A document is one value; a container holds one more for its first
  // element or member and one for each comma after it.
  size_t values = 1;
  size_t depth = 0;
  bool in_string = false;
  bool opened = false;  // after "{" or "[", before the next non-space byte
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (opened && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      opened = false;
      if (c != '}' && c != ']' && ++values > value_limit) return true;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > depth_limit) return true;
      opened = true;
    } else if (c == ',') {
      if (++values > value_limit) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return values > value_limit;
}

Result<Json> ParseJSON(std::string_view text, size_t max_values) {
  // Value trees are walked recursively (copies, writing, comparing); a tree
  // deeper than the limit, or wider than the caller takes, is never built.
  if (JSONExceeds(text, kMaxJSONDepth, max_values)) return Fail(JSONSyntaxError(text));
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(JSONSyntaxError(text));
  return j;
}

Error JSONSyntaxError(std::string_view text) {
  auto fault = SyntaxScanner(text).FirstFault();
  // Well formed to Go's eyes but refused by the parser (invalid UTF-8).
  return NewError(fault ? *fault : "invalid JSON");
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

size_t SkipJSONSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsJSONSpace(s[pos])) ++pos;
  return pos;
}

size_t JSONValueEnd(std::string_view s, size_t pos) {
  pos = SkipJSONSpace(s, pos);
  if (pos >= s.size()) return std::string_view::npos;
  char c = s[pos];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '{' && s[i] != '[' &&
         s[i] != '"') {
    ++i;
  }
  return i;
}

Result<std::pair<Json, size_t>> ParseFirstJSON(std::string_view text, size_t max_values) {
  size_t end = JSONValueEnd(text, 0);
  if (end == std::string_view::npos) return Fail(NewError("unexpected end of JSON input"));
  auto j = ParseJSON(text.substr(0, end), max_values);
  if (!j) return Fail(j.error());
  return std::make_pair(std::move(*j), end);
}

const Json* FindMember(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  if (it != object.end()) return it->is_null() ? nullptr : &*it;
  for (auto i = object.begin(); i != object.end(); ++i) {
    if (EqualFold(i.key(), name)) return i->is_null() ? nullptr : &*i;
  }
  return nullptr;
}

std::string JSONTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Status ReadField(const Json& object, std::string_view name, std::string& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(DecodeError(*v, name, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadField(const Json& object, std::string_view name, int64_t& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Ok();
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  return Fail(DecodeError(*v, name, "int64"));
}

Status ReadField(const Json& object, std::string_view name, int& out) {
  int64_t wide = out;
  if (auto st = ReadField(object, name, wide); !st) return st;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Fail(DecodeError(*FindMember(object, name), name, "int"));
  }
  out = static_cast<int>(wide);
  return Ok();
}

Status ReadField(const Json& object, std::string_view name, bool& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(DecodeError(*v, name, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadField(const Json& object, std::string_view name, double& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_number()) return Fail(DecodeError(*v, name, "float64"));
  out = v->get<double>();
  return Ok();
}

Status ReadField(const Json& object, std::string_view name, std::vector<std::string>& out) {
  const Json* v = FindMember(object, name);
  if (!v) return Ok();
  if (!v->is_array()) return Fail(DecodeError(*v, name, "[]string"));
  std::vector<std::string> items;
  for (const auto& item : *v) {
    if (!item.is_string()) return Fail(DecodeError(item, name, "string"));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return Ok();
}

Result<std::string> IndentJSON(std::string_view json, std::string_view prefix, std::string_view indent) {
  if (!IsValidJSON(json)) return Fail(NewError("json: invalid JSON value"));
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  bool need_indent = false;  // just opened a container
  bool in_string = false;
  bool escaped = false;
  auto newline = [&](int level) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  for (char c : json) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      newline(++depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;
        } else {
          newline(--depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace glowdeck

#if defined(__clang__)
// clang 16 over libstdc++ 12 (the fuzz build) emits the vtables of these
// implicit instantiations, made by nlohmann's dump, without their virtual
// functions, so programs fail to link; one explicit instantiation supplies
// them.
template class nlohmann::detail::output_string_adapter<char, std::string>;
template class std::_Sp_counted_ptr_inplace<nlohmann::detail::output_string_adapter<char, std::string>,
                                            std::allocator<void>, __gnu_cxx::_S_atomic>;
#endif
