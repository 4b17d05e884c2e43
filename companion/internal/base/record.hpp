// Records declared once. A JSON record lists its fields a single time, next
// to the struct, and the generic writer and reader below work from that list:
//
//   struct Window {
//     std::string id;
//     int64_t usedPercent = 0;
//     Time resetAt;
//     static constexpr auto JsonFields() {
//       using namespace record;
//       return std::tuple{F("id", &Window::id), F("usedPercent", &Window::usedPercent, kOmitEmpty),
//                         F("resetAt", &Window::resetAt)};
//     }
//   };
//
// Writing follows the declared order over JsonWriter (Go's encoding). Reading
// merges into an existing value: each field is looked up by its exact name,
// else the first member equal to it without regard to case; a missing or null
// member leaves the field alone; a value of the wrong type fails with
// "json: cannot unmarshal <kind> into field <name> of type <type>".
//
// Member kinds: std::string, bool, every integer type (range-checked), double
// and float, Time (RFC 3339, the zero time as "0001-01-01T00:00:00Z"),
// RawJson (kept byte for byte), Json (any value), nested records, and
// std::vector, std::optional, std::shared_ptr and std::map<std::string, E> of
// any of these. A type with a format of its own plugs in through a
// specialisation of record::Codec<M> (see below).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "clock.hpp"
#include "error.hpp"
#include "json.hpp"

namespace glowdeck {

// JSON text held as it is: written compacted with its key order kept (empty
// is written as null), read as the exact bytes of the member when the source
// text is known, else as the parsed value's compact dump.
struct RawJson {
  std::string text;

  bool empty() const { return text.empty(); }
  bool operator==(const RawJson&) const = default;
};

}  // namespace glowdeck

namespace glowdeck::record {

enum Flags : unsigned {
  kNone = 0,
  // Left out when empty by Go's rule: "", 0, false, an empty list or map,
  // nullopt, a null pointer, an empty RawJson, a null Json.
  kOmitEmpty = 1u << 0,
  // An empty list or map is written as null (a list that was never set).
  kNullIfEmpty = 1u << 1,
  // A std::string member that holds JSON text, treated as a RawJson.
  kRaw = 1u << 2,
};

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member, unsigned flags = kNone) {
  return Field<T, M>{name, member, flags};
}

template <class L>
struct IsFieldList : std::false_type {};
template <class... Fs>
struct IsFieldList<std::tuple<Fs...>> : std::true_type {};
// A tuple of Field values, as JsonFields() returns.
template <class L>
concept FieldList = IsFieldList<std::remove_cvref_t<L>>::value;

// A type with a field list of its own.
template <class T>
concept Record = requires { T::JsonFields(); };

// A format of its own for M: specialise with
//   static void Write(JsonWriter& w, const M& v);
//   static Status Read(const Json& v, std::string_view name, M& out, std::optional<std::string_view> text);
//   static bool IsEmpty(const M& v);  // for kOmitEmpty (optional)
//   static constexpr bool kNeedsText = ...;  // wants the member's source text
// Read is called for present, non-null members only.
template <class M>
struct Codec;

template <class M>
concept HasCodec = requires { sizeof(Codec<M>); };

namespace detail {

// ---- Text slices of members (for raw members) --------------------------------

// The text of the last top-level member spelled exactly key in an object
// document (valid JSON assumed).
std::optional<std::string_view> MemberSlice(std::string_view objectText, std::string_view key);
// The text of each element of an array document (valid JSON assumed).
std::vector<std::string_view> ElementSlices(std::string_view arrayText);

// The member named name (exact, else without regard to case), null included;
// key receives the name as spelled in the document.
const Json* Lookup(const Json& object, std::string_view name, std::string_view* key);

Error TypeError(const Json& v, std::string_view name, std::string_view type);
Error TimeError(std::string_view text);

// ---- Type names for errors ---------------------------------------------------

template <class M>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <class M>
struct IsOptional : std::false_type {};
template <class E>
struct IsOptional<std::optional<E>> : std::true_type {};
template <class M>
struct IsShared : std::false_type {};
template <class E>
struct IsShared<std::shared_ptr<E>> : std::true_type {};
template <class M>
struct IsMap : std::false_type {};
template <class E, class C, class A>
struct IsMap<std::map<std::string, E, C, A>> : std::true_type {};

template <class M>
std::string TypeName() {
  if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<M>) {
    std::string bits = sizeof(M) == 4 ? "" : std::to_string(sizeof(M) * 8);
    if (std::is_signed_v<M>) return "int" + bits;
    return "uint" + (bits.empty() ? std::string("32") : bits);
  } else if constexpr (std::is_floating_point_v<M>) {
    return sizeof(M) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<M, Time>) {
    return "time.Time";
  } else if constexpr (IsVector<M>::value) {
    return "[]" + TypeName<typename M::value_type>();
  } else if constexpr (IsMap<M>::value) {
    return "map[string]" + TypeName<typename M::mapped_type>();
  } else if constexpr (IsOptional<M>::value) {
    return TypeName<typename M::value_type>();
  } else if constexpr (IsShared<M>::value) {
    return TypeName<std::remove_const_t<typename M::element_type>>();
  } else if constexpr (requires { M::kJsonTypeName; }) {
    return std::string(M::kJsonTypeName);
  } else {
    return "object";
  }
}

// ---- Which members need the source text -----------------------------------------

template <class M>
constexpr bool NeedsText();

template <class T>
constexpr bool RecordNeedsText() {
  return std::apply(
      [](auto... f) { return ((NeedsText<typename decltype(f)::Member>() || (f.flags & kRaw)) || ... || false); },
      T::JsonFields());
}

template <class M>
constexpr bool NeedsText() {
  if constexpr (HasCodec<M>) {
    if constexpr (requires { Codec<M>::kNeedsText; }) return Codec<M>::kNeedsText;
    return false;
  } else if constexpr (std::is_same_v<M, RawJson>) {
    return true;
  } else if constexpr (IsVector<M>::value || IsOptional<M>::value) {
    return NeedsText<typename M::value_type>();
  } else if constexpr (IsShared<M>::value) {
    return NeedsText<std::remove_const_t<typename M::element_type>>();
  } else if constexpr (IsMap<M>::value) {
    return NeedsText<typename M::mapped_type>();
  } else if constexpr (Record<M>) {
    return RecordNeedsText<M>();
  } else {
    return false;
  }
}

// ---- Emptiness ---------------------------------------------------------------------

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (HasCodec<M>) {
    if constexpr (requires { Codec<M>::IsEmpty(v); }) return Codec<M>::IsEmpty(v);
    return false;  // without IsEmpty: ruled out by OmitEmptyFits
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, RawJson> || IsVector<M>::value ||
                       IsMap<M>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return v == M{};
  } else if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (IsShared<M>::value) {
    return v == nullptr;
  } else if constexpr (std::is_same_v<M, Json>) {
    return v.is_null();
  } else {
    return false;  // times and nested records: ruled out by OmitEmptyFits
  }
}

// kOmitEmpty does not apply to times and nested records (Go never omits a
// struct), nor to a Codec type without IsEmpty; checked at compile time over
// a record's field list.
template <class Fields>
constexpr bool OmitEmptyFits(const Fields& fields) {
  return std::apply(
      [](const auto&... f) {
        auto fits = [](const auto& field) {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          if constexpr (HasCodec<M>) {
            if constexpr (!requires(const M& v) { Codec<M>::IsEmpty(v); }) return !(field.flags & kOmitEmpty);
          } else if constexpr (std::is_same_v<M, Time> || Record<M>) {
            return !(field.flags & kOmitEmpty);
          }
          return true;
        };
        return (fits(f) && ... && true);
      },
      fields);
}

// ---- Writing -----------------------------------------------------------------------

template <class T, class Fields>
void WriteObject(JsonWriter& w, const T& value, const Fields& fields);

template <class M>
void WriteValue(JsonWriter& w, const M& v, unsigned flags) {
  if constexpr (HasCodec<M>) {
    Codec<M>::Write(w, v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (!(flags & kRaw)) {
      w.String(v);
    } else if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v);
    }
  } else if constexpr (std::is_same_v<M, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<M>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<M, Time>) {
    w.String(FormatRFC3339Nano(v));
  } else if constexpr (std::is_same_v<M, RawJson>) {
    if (v.empty()) {
      w.Null();
    } else {
      w.Raw(v.text);
    }
  } else if constexpr (std::is_same_v<M, Json>) {
    w.Value(v);
  } else if constexpr (IsOptional<M>::value || IsShared<M>::value) {
    if (v) {
      WriteValue(w, *v, kNone);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<M>::value) {
    if (v.empty() && (flags & kNullIfEmpty)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item, kNone);
    w.EndArray();
  } else if constexpr (IsMap<M>::value) {
    if (v.empty() && (flags & kNullIfEmpty)) {
      w.Null();
      return;
    }
    w.BeginObject();  // std::map iterates in byte order: keys come out sorted
    for (const auto& [key, item] : v) {
      w.Key(key);
      WriteValue(w, item, kNone);
    }
    w.EndObject();
  } else {
    static_assert(Record<M>, "unsupported member type");
    static_assert(OmitEmptyFits(M::JsonFields()), "kOmitEmpty on a time or a nested record");
    WriteObject(w, v, M::JsonFields());
  }
}

template <class T, class Fields>
void WriteObject(JsonWriter& w, const T& value, const Fields& fields) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = value.*(field.member);
          if ((field.flags & kOmitEmpty) && IsEmpty(member)) return;
          w.Key(field.name);
          WriteValue(w, member, field.flags);
        };
        (one(f), ...);
      },
      fields);
  w.EndObject();
}

// ---- Reading -----------------------------------------------------------------------

template <class T, class Fields>
Status ReadObject(const Json& object, T& out, const Fields& fields, std::optional<std::string_view> text);

template <class M>
Status ReadInteger(const Json& v, std::string_view name, M& out) {
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<M>::max())) {
      out = static_cast<M>(n);
      return Ok();
    }
  } else if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    bool fits = std::is_signed_v<M> ? n >= static_cast<int64_t>(std::numeric_limits<M>::min()) &&
                                          n <= static_cast<int64_t>(std::numeric_limits<M>::max())
                                    : n >= 0 && static_cast<uint64_t>(n) <= std::numeric_limits<M>::max();
    if (fits) {
      out = static_cast<M>(n);
      return Ok();
    }
  }
  return Fail(TypeError(v, name, TypeName<M>()));
}

// v is present and not null; text is its source text when known.
template <class M>
Status ReadValue(const Json& v, std::string_view name, M& out, std::optional<std::string_view> text,
                 unsigned flags = kNone) {
  if constexpr (HasCodec<M>) {
    return Codec<M>::Read(v, name, out, text);
  } else if constexpr (std::is_same_v<M, std::string>) {
    if (flags & kRaw) {
      out = text ? std::string(*text) : v.dump();
      return Ok();
    }
    if (!v.is_string()) return Fail(TypeError(v, name, "string"));
    out = v.get_ref<const std::string&>();
    return Ok();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!v.is_boolean()) return Fail(TypeError(v, name, "bool"));
    out = v.get<bool>();
    return Ok();
  } else if constexpr (std::is_integral_v<M>) {
    return ReadInteger(v, name, out);
  } else if constexpr (std::is_floating_point_v<M>) {
    if (!v.is_number()) return Fail(TypeError(v, name, TypeName<M>()));
    out = v.get<M>();
    return Ok();
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!v.is_string()) return Fail(TypeError(v, name, "time.Time"));
    auto t = ParseRFC3339(v.get_ref<const std::string&>());
    if (!t) return Fail(TimeError(v.get_ref<const std::string&>()));
    out = *t;
    return Ok();
  } else if constexpr (std::is_same_v<M, RawJson>) {
    out.text = text ? std::string(*text) : v.dump();
    return Ok();
  } else if constexpr (std::is_same_v<M, Json>) {
    out = v;
    return Ok();
  } else if constexpr (IsOptional<M>::value) {
    if (!out) out.emplace();
    return ReadValue(v, name, *out, text);
  } else if constexpr (IsShared<M>::value) {
    using E = std::remove_const_t<typename M::element_type>;
    auto fresh = out ? std::make_shared<E>(*out) : std::make_shared<E>();
    if (auto st = ReadValue(v, name, *fresh, text); !st) return st;
    out = std::move(fresh);
    return Ok();
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    if (!v.is_array()) return Fail(TypeError(v, name, TypeName<M>()));
    std::vector<std::string_view> slices;
    if constexpr (NeedsText<E>()) {
      if (text) slices = ElementSlices(*text);
    }
    M items;
    items.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      const Json& item = v[i];
      E& value = items.emplace_back();
      if (item.is_null()) continue;  // a null element reads as the zero value
      std::optional<std::string_view> slice;
      if (i < slices.size()) slice = slices[i];
      if (auto st = ReadValue(item, name, value, slice); !st) return st;
    }
    out = std::move(items);
    return Ok();
  } else if constexpr (IsMap<M>::value) {
    using E = typename M::mapped_type;
    if (!v.is_object()) return Fail(TypeError(v, name, TypeName<M>()));
    M items;
    for (auto it = v.begin(); it != v.end(); ++it) {
      E& value = items[it.key()];
      if (it->is_null()) continue;
      std::optional<std::string_view> slice;
      if constexpr (NeedsText<E>()) {
        if (text) slice = MemberSlice(*text, it.key());
      }
      if (auto st = ReadValue(*it, name, value, slice); !st) return st;
    }
    out = std::move(items);
    return Ok();
  } else {
    static_assert(Record<M>, "unsupported member type");
    if (!v.is_object()) return Fail(TypeError(v, name, TypeName<M>()));
    return ReadObject(v, out, M::JsonFields(), text);
  }
}

template <class T, class Fields>
Status ReadObject(const Json& object, T& out, const Fields& fields, std::optional<std::string_view> text) {
  Status status = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) -> bool {
          using M = typename std::remove_cvref_t<decltype(field)>::Member;
          std::string_view key;
          const Json* v = Lookup(object, field.name, &key);
          if (!v || v->is_null()) return true;
          std::optional<std::string_view> slice;
          if (text && (NeedsText<M>() || (field.flags & kRaw))) slice = MemberSlice(*text, key);
          status = ReadValue(*v, field.name, out.*(field.member), slice, field.flags);
          return status.has_value();
        };
        (one(f) && ...);
      },
      fields);
  return status;
}

}  // namespace detail

// ---- The interface -------------------------------------------------------------------

// Writes value as one object with the given fields (a record with two JSON
// forms passes the second list here). A failure (raw JSON that does not
// parse, a NaN) sticks in the writer and comes out of its Finish().
template <class T, FieldList Fields>
void Write(JsonWriter& w, const T& value, const Fields& fields) {
  detail::WriteObject(w, value, fields);
}
template <Record T>
void Write(JsonWriter& w, const T& value) {
  static_assert(detail::OmitEmptyFits(T::JsonFields()), "kOmitEmpty on a time or a nested record");
  Write(w, value, T::JsonFields());
}

template <class T, FieldList Fields>
Result<std::string> Marshal(const T& value, const Fields& fields) {
  JsonWriter w;
  detail::WriteObject(w, value, fields);
  return w.Finish();
}
template <Record T>
Result<std::string> Marshal(const T& value) {
  static_assert(detail::OmitEmptyFits(T::JsonFields()), "kOmitEmpty on a time or a nested record");
  return Marshal(value, T::JsonFields());
}

// Merges object into out. text, when given, is the document object was
// parsed from; raw members then keep their exact bytes. A non-object fails
// with "json: cannot unmarshal <kind> into value of type <type>".
template <class T, FieldList Fields>
Status Read(const Json& object, T& out, const Fields& fields, std::optional<std::string_view> text = {}) {
  if (!object.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type {}", JSONTypeName(object),
                       detail::TypeName<T>()));
  }
  return detail::ReadObject(object, out, fields, text);
}
template <Record T>
Status Read(const Json& object, T& out, std::optional<std::string_view> text = {}) {
  return Read(object, out, T::JsonFields(), text);
}

// Reads v into a fresh record; null reads as the zero value, anything else
// must be an object.
template <class T, FieldList Fields>
Result<T> FromJson(const Json& v, const Fields& fields) {
  T out{};
  if (v.is_null()) return out;
  if (auto st = Read(v, out, fields); !st) return Fail(st.error());
  return out;
}
template <Record T>
Result<T> FromJson(const Json& v) {
  return FromJson<T>(v, T::JsonFields());
}

// Reads one value of any member kind (a list of records, say); name goes into
// errors as the field's. Null leaves out alone.
template <class M>
Status ReadValue(const Json& v, std::string_view name, M& out, std::optional<std::string_view> text = {}) {
  if (v.is_null()) return Ok();
  return detail::ReadValue(v, name, out, text);
}

// Parses one document into a fresh value, keeping raw members' bytes.
template <class T, FieldList Fields>
Result<T> Unmarshal(std::string_view text, const Fields& fields) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  T out{};
  if (auto st = Read(*j, out, fields, text); !st) return Fail(st.error());
  return out;
}
template <Record T>
Result<T> Unmarshal(std::string_view text) {
  return Unmarshal<T>(text, T::JsonFields());
}

}  // namespace glowdeck::record
