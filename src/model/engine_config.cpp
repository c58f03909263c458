/*
 * Encodes and decodes the engine configuration records through compile-time field tables. Each
 * Record<T> specialisation lists a record's JSON keys and member pointers, and one generic decoder
 * and one generic encoder walk that table. Decoding starts at parseEngineConfig or
 * decodeEngineConfig and runs through decodeRecord, which matches each incoming key to a table key
 * and picks the decodeValue overload by the member's type. It recurses for nested records and for
 * lists of records. Encoding runs through encodeRecord and encodeValue, writing keys in table
 * order and skipping omitEmpty members that are empty; errors carry a dotted key path built by
 * join.
 */
#include "model/engine_config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <span>
#include <tuple>

#include "base/format.h"
#include "base/json_depth.h"
#include "base/log.h"

namespace velmora::model {

namespace {

using OJ = nlohmann::ordered_json;

// ---------------------------------------------------------------- decoding

template <class J>
std::string kindName(const J& v) {
  // Names the JSON kind for error texts; signed, unsigned and floating numbers, along with any
  // kind not listed, fall to the default and read as "number".
  switch (v.type()) {
    case OJ::value_t::null:
      return "null";
    case OJ::value_t::boolean:
      return "bool";
    case OJ::value_t::string:
      return "string";
    case OJ::value_t::array:
      return "array";
    case OJ::value_t::object:
      return "object";
    case OJ::value_t::binary:
      return "binary";
    default:
      return "number";
  }
}

template <class J>
Error typeError(const J& v, const std::string& field, std::string_view want) {
  // Example: the value true read into the string member at "log.loglevel" gives "json: cannot
  // unmarshal bool into field log.loglevel of type string".
  return Error(sformat("json: cannot unmarshal %s into field %s of type %s", kindName(v), field, want));
}

// The top level has an empty path, so "routing" then "rules" gives "routing.rules". List elements
// add no index, so a bad "port" inside any rule is reported as "routing.rules.port".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Folds ASCII letters only. Bytes are cast to unsigned char before tolower, because passing a
// negative char to it is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The record key a member names: an exact match, else a case-insensitive one,
// which is how the engine itself reads its configuration. Empty when none.
std::string_view knownKey(std::string_view key, std::span<const std::string_view> keys) {
  // The exact pass runs before the folding pass, so a key that matches a table key exactly is
  // never taken for another key by folding.
  for (auto k : keys) {
    if (k == key) return k;
  }
  for (auto k : keys) {
    if (equalFold(k, key)) return k;
  }
  return {};
}

// Readers: JSON null leaves a plain value as it is (the zero value of a fresh
// record); any other mismatch is an error.
template <class J>
Result<void> readString(const J& v, std::string& out, const std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(v, field, "string"));
  out = v.template get<std::string>();
  return {};
}

template <class J>
Result<void> readInt(const J& v, std::int64_t& out, const std::string& field) {
  if (v.is_null()) return {};
  // nlohmann's parser stores non-negative integers as unsigned, so most values arrive through the
  // second branch, which accepts them up to INT64_MAX. Negative integers take the first branch.
  // Floats such as 8.0, and unsigned values above INT64_MAX, fall through to the type error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return fail(typeError(v, field, "int"));
}

template <class J>
Result<void> readBool(const J& v, bool& out, const std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(typeError(v, field, "bool"));
  out = v.template get<bool>();
  return {};
}

template <class J>
Result<void> readStrings(const J& v, std::vector<std::string>& out, const std::string& field) {
  // Unlike the scalar readers, null clears the list instead of leaving it as it was.
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, field, "[]string"));
  // Elements are collected in a local list, so out is unchanged when any element fails. An
  // element's error names the list's own field, with no index.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (auto r = readString(e, s, field); !r) return r;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return {};
}

template <class J>
Result<void> readOptStrings(const J& v, std::optional<std::vector<std::string>>& out,
                            const std::string& field) {
  // Null means absent here, so it is handled before readStrings, which would turn it into a
  // present empty list.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::vector<std::string> items;
  if (auto r = readStrings(v, items, field); !r) return r;
  out = std::move(items);
  return {};
}

template <class J, class T, class Decode>
Result<void> readOptList(const J& v, std::optional<std::vector<T>>& out, const std::string& field,
                         std::string_view typeName, Decode decode) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return fail(typeError(v, field, sformat("[]%s", typeName)));
  // Elements are default-constructed and then each is decoded in place. A null element keeps its
  // record at defaults, because decodeRecord returns at once on null. The first failing element
  // aborts, and out keeps its previous value.
  std::vector<T> items(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (auto r = decode(v[i], items[i], field); !r) return r;
  }
  out = std::move(items);
  return {};
}

template <class J>
Result<void> expectObject(const J& v, const std::string& field, std::string_view typeName) {
  // At the top level the path is empty, so the error names the type instead: a top-level array
  // gives "cannot unmarshal array into field EngineConfig of type EngineConfig".
  if (!v.is_object()) return fail(typeError(v, field.empty() ? std::string(typeName) : field, typeName));
  return {};
}

// ---------------------------------------------------------------- field tables

// One member of a record: its JSON key and whether the encoder leaves it out
// when empty (an empty text or list, an absent optional). Without omitEmpty
// an absent optional is written as null.
template <class T, class M>
struct Field {
  std::string_view key;
  // Applied as record.*member in both directions, so the member's type M selects the decodeValue
  // overload and the encodeValue branch.
  M T::*member;
  bool omitEmpty = false;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}
constexpr bool kOmitEmpty = true;

// Each record's table gives its keys in encoding order; decoding reads the
// same keys and nothing else.
template <class T>
struct Record;

template <>
struct Record<EngineLogObject> {
  static constexpr std::string_view name = "EngineLogObject";
  static constexpr auto fields = std::tuple{field("loglevel", &EngineLogObject::Loglevel)};
};

template <>
struct Record<EngineRuleObject> {
  using R = EngineRuleObject;
  static constexpr std::string_view name = "EngineRuleObject";
  // Every member but outboundTag is left out when empty. A rule holding only an outbound tag
  // therefore encodes as {"outboundTag": ...}, while an empty outbound tag is still written as "".
  static constexpr auto fields = std::tuple{
      field("domainMatcher", &R::DomainMatcher, kOmitEmpty), field("domain", &R::Domain, kOmitEmpty),
      field("ip", &R::IP, kOmitEmpty),
      field("port", &R::Port, kOmitEmpty),
      field("sourcePort", &R::SourcePort, kOmitEmpty),
      field("network", &R::Network, kOmitEmpty),
      field("source", &R::Source, kOmitEmpty),
      field("user", &R::User, kOmitEmpty),
      field("inboundTag", &R::InboundTag, kOmitEmpty),
      field("protocol", &R::Protocol, kOmitEmpty),
      field("attrs", &R::Attrs, kOmitEmpty),
      field("outboundTag", &R::OutboundTag),
      field("balancerTag", &R::BalancerTag, kOmitEmpty),
      field("ruleTag", &R::RuleTag, kOmitEmpty)};
};

template <>
struct Record<EngineRoutingObject> {
  using R = EngineRoutingObject;
  static constexpr std::string_view name = "EngineRoutingObject";
  // Rules has no omitEmpty, so absent rules are written as "rules": null, while absent balancers
  // are left out.
  static constexpr auto fields =
      std::tuple{field("domainStrategy", &R::DomainStrategy), field("domainMatcher", &R::DomainMatcher, kOmitEmpty),
                 field("rules", &R::Rules), field("balancers", &R::Balancers, kOmitEmpty)};
};

template <>
struct Record<EngineInbound> {
  using R = EngineInbound;
  static constexpr std::string_view name = "EngineInbound";
  // No member here is omitted when empty, so an absent Settings is written as "settings": null.
  static constexpr auto fields = std::tuple{field("listen", &R::Listen), field("port", &R::Port),
                                            field("protocol", &R::Protocol), field("settings", &R::Settings)};
};

template <>
struct Record<VlessUserObject> {
  using R = VlessUserObject;
  static constexpr std::string_view name = "VlessUserObject";
  static constexpr auto fields = std::tuple{field("id", &R::Id), field("encryption", &R::Encryption),
                                            field("flow", &R::Flow), field("level", &R::Level)};
};

template <>
struct Record<VlessServerObject> {
  using R = VlessServerObject;
  static constexpr std::string_view name = "VlessServerObject";
  static constexpr auto fields =
      std::tuple{field("address", &R::Address), field("port", &R::Port), field("users", &R::Users)};
};

template <>
struct Record<VlessOutboundCinfigurationObject> {
  static constexpr std::string_view name = "VlessOutboundCinfigurationObject";
  static constexpr auto fields = std::tuple{field("vnext", &VlessOutboundCinfigurationObject::Vnext)};
};

// Only the VLESS shape of "settings" is kept: another protocol's settings
// object decodes to one whose "vnext" is null.
template <>
struct Record<EngineOutbound> {
  using R = EngineOutbound;
  static constexpr std::string_view name = "EngineOutbound";
  // Settings and streamSettings are left out when absent and tag when empty, but protocol is
  // always written.
  static constexpr auto fields =
      std::tuple{field("protocol", &R::Protocol), field("settings", &R::Settings, kOmitEmpty),
                 field("streamSettings", &R::StreamSettings, kOmitEmpty), field("tag", &R::Tag, kOmitEmpty)};
};

template <>
struct Record<DnsServerObject> {
  using R = DnsServerObject;
  static constexpr std::string_view name = "DnsServerObject";
  // None of these eleven keys is omitted when empty, so every server entry writes all of them.
  // "SkipFallback" is written with that capital, and decoding accepts any casing of it through
  // knownKey.
  static constexpr auto fields = std::tuple{
      field("address", &R::Address),         field("port", &R::Port),
      field("domains", &R::Domains),         field("expectedIPs", &R::ExpectedIPs),
      field("unexpectedIPs", &R::UnexpectedIPs), field("SkipFallback", &R::SkipFallback),
      field("finalQuery", &R::FinalQuery),   field("tag", &R::Tag),
      field("clientIP", &R::ClientIP),       field("queryStrategy", &R::QueryStrategy),
      field("disableCache", &R::DisableCache)};
};

template <>
struct Record<DNSObject> {
  static constexpr std::string_view name = "DNSObject";
  static constexpr auto fields =
      std::tuple{field("servers", &DNSObject::Servers), field("queryStrategy", &DNSObject::QueryStrategy)};
};

template <>
struct Record<EngineConfig> {
  using R = EngineConfig;
  static constexpr std::string_view name = "EngineConfig";
  // Log, routing and dns are plain records, so they are always written as objects; an empty log,
  // for example, is {"loglevel": ""}. Absent inbounds and outbounds are written as null.
  static constexpr auto fields = std::tuple{field("log", &R::Log), field("routing", &R::Routing),
                                            field("inbounds", &R::Inbounds), field("outbounds", &R::Outbounds),
                                            field("dns", &R::DNS)};
};

// A type counts as a record exactly when a Record specialisation with a fields member exists. This
// concept selects the record overloads of decodeValue and the record branch of encodeValue.
template <class T>
concept IsRecord = requires { Record<T>::fields; };

template <class T>
constexpr auto recordKeys() {
  // Expands the fields tuple into an array of its keys in table order, at compile time, for
  // knownKey to search.
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Record<T>::fields);
}

// ---------------------------------------------------------------- decoding by table

template <class J, class T>
  requires IsRecord<T>
Result<void> decodeRecord(const J& v, T& out, const std::string& path);

template <class J>
Result<void> decodeValue(const J& v, std::string& out, const std::string& f) {
  return readString(v, out, f);
}
template <class J>
Result<void> decodeValue(const J& v, std::int64_t& out, const std::string& f) {
  return readInt(v, out, f);
}
template <class J>
Result<void> decodeValue(const J& v, bool& out, const std::string& f) {
  return readBool(v, out, f);
}
template <class J>
Result<void> decodeValue(const J& v, std::vector<std::string>& out, const std::string& f) {
  return readStrings(v, out, f);
}
template <class J>
Result<void> decodeValue(const J& v, std::optional<std::vector<std::string>>& out, const std::string& f) {
  return readOptStrings(v, out, f);
}
// Raw JSON keeps whatever arrived, null included.
template <class J>
Result<void> decodeValue(const J& v, std::optional<RawJSON>& out, const std::string&) {
  out = v;
  return {};
}
template <class J>
Result<void> decodeValue(const J& v, std::optional<std::string>& out, const std::string& f) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto r = readString(v, s, f); !r) return r;
  out = std::move(s);
  return {};
}
template <class J, class T>
  requires IsRecord<T>
Result<void> decodeValue(const J& v, T& out, const std::string& f) {
  return decodeRecord(v, out, f);
}
template <class J, class T>
  requires IsRecord<T>
Result<void> decodeValue(const J& v, std::optional<T>& out, const std::string& f) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T record;
  if (auto r = decodeRecord(v, record, f); !r) return r;
  out = std::move(record);
  return {};
}
template <class J, class T>
  requires IsRecord<T>
Result<void> decodeValue(const J& v, std::optional<std::vector<T>>& out, const std::string& f) {
  return readOptList(v, out, f, Record<T>::name, decodeRecord<J, T>);
}

template <class J, class T>
  requires IsRecord<T>
Result<void> decodeRecord(const J& v, T& out, const std::string& path) {
  if (v.is_null()) return {};
  if (auto r = expectObject(v, path, Record<T>::name); !r) return r;
  static constexpr auto keys = recordKeys<T>();
  // Iteration order depends on J: nlohmann::json keeps an object's keys sorted, and ordered_json
  // keeps document order. Because matching ignores case, an object holding both "Port" and "port"
  // sets the member twice and the later key wins. With json that is always "port", since it sorts
  // after "Port"; with ordered_json it is whichever comes last in the text.
  for (const auto& [k, e] : v.items()) {
    auto key = knownKey(k, keys);
    // Keys the table does not know are skipped without error; this is where extra backend keys are
    // dropped.
    if (key.empty()) continue;
    const auto f = join(path, key);
    Result<void> r;
    // The fold tries the fields left to right and stops at the first whose key equals the matched
    // one, decoding into that member alone. The || short-circuit keeps later fields from being
    // tried.
    std::apply(
        [&](const auto&... fld) {
          (void)((fld.key == key && (r = decodeValue(e, out.*fld.member, f), true)) || ...);
        },
        Record<T>::fields);
    // The first failing member ends decoding; members decoded before it stay set in out.
    if (!r) return r;
  }
  return {};
}

// ---------------------------------------------------------------- encoding by table

template <class T>
  requires IsRecord<T>
OJ encodeRecord(const T& record);

template <class M>
bool isEmpty(const M& v) {
  // Optionals are tested first, by has_value, so an optional<RawJSON> holding null or an empty
  // array still counts as present and is written. Types with neither has_value nor empty, such as
  // integers, bools and records, are never empty, so omitEmpty has no effect on them.
  if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class M>
constexpr bool kIsOptional = false;
template <class M>
constexpr bool kIsOptional<std::optional<M>> = true;
template <class M>
constexpr bool kIsVector = false;
template <class M>
constexpr bool kIsVector<std::vector<M>> = true;

template <class M>
OJ encodeValue(const M& v) {
  // Branch order matters. Records come first, then optionals (unwrapped, or null when absent),
  // then vectors (each element encoded recursively). Everything else, meaning strings, integers,
  // bools and RawJSON, goes through the OJ constructor.
  if constexpr (IsRecord<M>) {
    return encodeRecord(v);
  } else if constexpr (kIsOptional<M>) {
    return v ? encodeValue(*v) : OJ(nullptr);
  } else if constexpr (kIsVector<M>) {
    OJ a = OJ::array();
    for (const auto& x : v) a.push_back(encodeValue(x));
    return a;
  } else {
    return OJ(v);
  }
}

template <class T>
  requires IsRecord<T>
OJ encodeRecord(const T& record) {
  OJ j = OJ::object();
  std::apply(
      [&](const auto&... fld) {
        ((fld.omitEmpty && isEmpty(record.*fld.member) ? void()
                                                         : void(j[std::string(fld.key)] =
                                                                    encodeValue(record.*fld.member))),
         ...);
      },
      Record<T>::fields);
  return j;
}

std::string dumpIndented(const OJ& j, const char* typeName) {
  try {
    // Invalid UTF-8 in a text is replaced rather than failing the whole document.
    return j.dump(2, ' ', false, OJ::error_handler_t::replace);
  } catch (const std::exception& e) {
    logging::fatalf("Failed to marshal %s: %v", typeName, e.what());
  }
}

}  // namespace

RawJSON toJSON(const EngineConfig& c) {
  return encodeRecord(c);
}
RawJSON toJSON(const VlessOutboundCinfigurationObject& s) {
  return encodeRecord(s);
}

std::string EngineConfig::Dump() const {
  return dumpIndented(encodeRecord(*this), "EngineConfig");
}

std::string VlessOutboundCinfigurationObject::Dump() const {
  return dumpIndented(encodeRecord(*this), "VlessOutboundCinfigurationObject");
}

Result<EngineConfig> decodeEngineConfig(const RawJSON& j) {
  EngineConfig c;
  // Decoding starts with an empty path, so top-level errors name the type, as in expectObject. The
  // default-constructed c is filled in place.
  if (auto r = decodeRecord(j, c, ""); !r) return fail(r.error());
  return c;
}

// Read in place: only the raw values are converted, never the whole document.
Result<EngineConfig> decodeEngineConfig(const nlohmann::json& j) {
  EngineConfig c;
  if (auto r = decodeRecord(j, c, ""); !r) return fail(r.error());
  return c;
}

Result<EngineConfig> parseEngineConfig(std::string_view text) {
  // The depth check runs on the raw text before any parsing, and its error is returned unchanged.
  if (auto r = checkJSONDepth(text); !r) return fail(r.error());
  // With allow_exceptions false, a syntax error yields a discarded value instead of throwing, and
  // the next line tests for it; the null callback keeps every value.
  OJ j = OJ::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in engine configuration JSON");
  return decodeEngineConfig(j);
}

}  // namespace velmora::model
