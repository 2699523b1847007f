/*
 * Turns manifest JSON into a Manifest and back, refusing keys that are misspelt, repeated or in
 * the wrong place. Decoding takes two passes: a Boost.JSON event scan over the raw bytes tests key
 * spelling and duplicates and finds where the first document ends, then that part alone is parsed
 * into a value tree and decoded record by record. A Codec for each member type does the reading
 * and writing, and the scan's key set is collected through the same codecs, so a member added to a
 * table reaches both passes and the encoder.
 */
#include "release/manifest.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/json.h"
#include "base/text.h"

namespace plumtide::release {
namespace {

using json::Value;
using KeySet = std::set<std::string, std::less<>>;

// --- Field tables ------------------------------------------------------------------------------
// Each record lists its members once: JSON key, decoder, encoder and the keys of nested records.
// The strict decoder, the writer and the allowed key set are all driven by these tables.

template <class R>
struct Field {
  std::string_view key;
  Status (*decode)(const Value& v, R& out, const std::string& where);  // v is not null
  std::optional<Value> (*encode)(const R& in);                        // nullopt: left out
  void (*collect)(KeySet& keys);
};

template <class R>
const std::vector<Field<R>>& Fields();

template <class R>
struct IsRecord : std::false_type {};
// Marks a struct as a record, which selects the table-driven Codec below. A new record needs a
// line here and a PLUMTIDE_FIELDS table: without the first it has no Codec and does not compile,
// without the second Fields has no body and the link fails.
#define PLUMTIDE_RECORD(R) \
  template <>              \
  struct IsRecord<R> : std::true_type {};
PLUMTIDE_RECORD(FileEntry)
PLUMTIDE_RECORD(Compatibility)
PLUMTIDE_RECORD(DOBinding)
PLUMTIDE_RECORD(R2Binding)
PLUMTIDE_RECORD(AIBinding)
PLUMTIDE_RECORD(BindingRef)
PLUMTIDE_RECORD(ObservabilityLogs)
PLUMTIDE_RECORD(Observability)
PLUMTIDE_RECORD(ConfigBinding)
PLUMTIDE_RECORD(VarBinding)
PLUMTIDE_RECORD(Migration)
PLUMTIDE_RECORD(InstallParameter)
PLUMTIDE_RECORD(Upgrade)
PLUMTIDE_RECORD(ResourceTemplate)
PLUMTIDE_RECORD(Manifest)
#undef PLUMTIDE_RECORD

template <class R>
concept Record = IsRecord<R>::value;

Error TypeError(const std::string& where, std::string_view want, const Value& got) {
  return NewError(fmt::format("json: field {}: want {}, got {}", text::Quote(where), want,
                              json::KindName(got.kind())));
}

// How one member type is read, written, tested for emptiness and searched for nested keys. The
// record and list decoders deal with null before they call Decode; a document that is null itself
// fails as a type error.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status Decode(const Value& v, std::string& out, const std::string& where) {
    if (!v.is_string()) return Fail(TypeError(where, "string", v));
    out = v.text();
    return Ok();
  }
  static Value Encode(const std::string& s) { return Value::String(s); }
  static bool Empty(const std::string& s) { return s.empty(); }
  static void Collect(KeySet&) {}
};

template <>
struct Codec<bool> {
  static Status Decode(const Value& v, bool& out, const std::string& where) {
    if (!v.is_bool()) return Fail(TypeError(where, "boolean", v));
    out = v.bool_value();
    return Ok();
  }
  static Value Encode(bool b) { return Value::Bool(b); }
  static bool Empty(bool b) { return !b; }
  static void Collect(KeySet&) {}
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Status Decode(const Value& v, T& out, const std::string& where) {
    if (!v.is_number()) return Fail(TypeError(where, "integer", v));
    std::optional<int64_t> n = json::LiteralToInt64(v.text());
    // The literal must have an int64_t reading and then fit T: with a 32-bit T, 3000000000 passes
    // the first test and fails the second, so the cast below cannot change the number.
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) {
      return Fail(fmt::format("json: field {}: {} is not a whole number in range", text::Quote(where),
                              v.text()));
    }
    out = static_cast<T>(*n);
    return Ok();
  }
  static Value Encode(T n) { return Value::Int(n); }
  static bool Empty(T n) { return n == 0; }
  static void Collect(KeySet&) {}
};

template <>
struct Codec<double> {
  static Status Decode(const Value& v, double& out, const std::string& where) {
    if (!v.is_number()) return Fail(TypeError(where, "number", v));
    std::optional<double> d = json::LiteralToDouble(v.text());
    if (!d) {
      return Fail(fmt::format("json: field {}: {} is out of range", text::Quote(where), v.text()));
    }
    out = *d;
    return Ok();
  }
  static Value Encode(double d) {
    // Shortest text that reads back as the same double; JSON has no infinities.
    return std::isfinite(d) ? Value::Number(fmt::format("{}", d)) : Value::Number("0");
  }
  static bool Empty(double d) { return d == 0; }
  static void Collect(KeySet&) {}
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Decode(const Value& v, std::vector<T>& out, const std::string& where) {
    if (!v.is_array()) return Fail(TypeError(where, "list", v));
    out.clear();
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // The element is added before the null test, so null keeps its place in the list: [null,
      // "a"] gives an empty string and "a".
      T& item = out.emplace_back();
      if (v[i].is_null()) continue;  // null reads as the element's zero value
      if (auto st = Codec<T>::Decode(v[i], item, fmt::format("{}[{}]", where, i)); !st) return st;
    }
    return Ok();
  }
  static Value Encode(const std::vector<T>& list) {
    Value a = Value::Array();
    for (const T& item : list) a.Push(Codec<T>::Encode(item));
    return a;
  }
  static bool Empty(const std::vector<T>& list) { return list.empty(); }
  static void Collect(KeySet& keys) { Codec<T>::Collect(keys); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status Decode(const Value& v, std::optional<T>& out, const std::string& where) {
    T value{};
    if (auto st = Codec<T>::Decode(v, value, where); !st) return st;
    out = std::move(value);
    return Ok();
  }
  static Value Encode(const std::optional<T>& o) { return o ? Codec<T>::Encode(*o) : Value::Null(); }
  // An optional that holds a zero value counts as empty just like an unset one, so under OmitEmpty
  // an explicit 0 or "" is left out.
  static bool Empty(const std::optional<T>& o) { return !o || Codec<T>::Empty(*o); }
  static void Collect(KeySet& keys) { Codec<T>::Collect(keys); }
};

template <Record R>
struct Codec<R> {
  // Walks the members of the input, not the table, so that a key without a row is refused. A
  // missing member is no error and leaves the field as the caller set it up.
  static Status Decode(const Value& v, R& out, const std::string& where) {
    if (!v.is_object()) return Fail(TypeError(where.empty() ? "manifest" : where, "object", v));
    const auto& fields = Fields<R>();
    for (const json::Member& m : v.members()) {
      const Field<R>* field = nullptr;
      for (const Field<R>& f : fields) {
        if (f.key == m.key) {
          field = &f;
          break;
        }
      }
      // Comes before the null test, so an unknown key fails even when its value is null. The key
      // scan has only shown that the key exists somewhere in the manifest; this lookup ties it to
      // its record.
      if (!field) return Fail(fmt::format("json: unknown field {}", text::Quote(m.key)));
      if (m.value.is_null()) continue;  // null reads as absent
      // The path grows on the way down: the member "path" of the first file is reported as
      // "files[0].path".
      std::string path = where.empty() ? std::string(field->key) : fmt::format("{}.{}", where, field->key);
      if (auto st = field->decode(m.value, out, path); !st) return st;
    }
    return Ok();
  }
  static Value Encode(const R& in) {
    Value obj = Value::Object();
    for (const Field<R>& f : Fields<R>()) {
      if (std::optional<Value> v = f.encode(in)) obj.members().push_back({std::string(f.key), std::move(*v)});
    }
    return obj;
  }
  // A record is never empty, so OmitEmpty drops an optional record that is unset but writes one
  // that is set, even if it holds nothing but zero values.
  static bool Empty(const R&) { return false; }
  // Adds this record's keys and goes down into nested ones. A record type that contained itself,
  // even through a list, would recurse here without end.
  static void Collect(KeySet& keys) {
    for (const Field<R>& f : Fields<R>()) {
      keys.emplace(f.key);
      f.collect(keys);
    }
  }
};

// Splits a pointer-to-member type into record and member type, so that F needs no more than the
// pointer: &FileEntry::Path gives FileEntry and the type of Path.
template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};

// F<&R::Member>("key"): one row of R's table. OmitEmpty leaves an empty value out of the JSON.
template <auto M, bool OmitEmpty = false>
Field<typename MemberOf<decltype(M)>::Record> F(std::string_view key) {
  using R = typename MemberOf<decltype(M)>::Record;
  using T = typename MemberOf<decltype(M)>::Type;
  // The member pointer is a template argument, so the lambdas capture nothing and convert to the
  // plain function pointers of Field.
  return Field<R>{
      key,
      [](const Value& v, R& out, const std::string& where) { return Codec<T>::Decode(v, out.*M, where); },
      [](const R& in) -> std::optional<Value> {
        if (OmitEmpty && Codec<T>::Empty(in.*M)) return std::nullopt;
        // Without OmitEmpty an empty value is written out: an unset optional becomes null, which
        // the record decoder reads back as absent.
        return Codec<T>::Encode(in.*M);
      },
      &Codec<T>::Collect,
  };
}

// The table is a function-local static, built once on first use even when threads race for it.
// Keep a nested record's table above those of its holders, because a specialisation of Fields must
// be declared before code that instantiates it.
#define PLUMTIDE_FIELDS(R, ...)                             \
  template <>                                              \
  const std::vector<Field<R>>& Fields<R>() {               \
    static const std::vector<Field<R>> table{__VA_ARGS__}; \
    return table;                                          \
  }

PLUMTIDE_FIELDS(FileEntry, F<&FileEntry::Path>("path"), F<&FileEntry::SHA256>("sha256"),
                F<&FileEntry::Size>("size"))
PLUMTIDE_FIELDS(Compatibility, F<&Compatibility::Date>("date"), F<&Compatibility::Flags>("flags"))
PLUMTIDE_FIELDS(DOBinding, F<&DOBinding::Name>("name"), F<&DOBinding::ClassName>("className"))
PLUMTIDE_FIELDS(R2Binding, F<&R2Binding::Name>("name"), F<&R2Binding::ParameterKey>("parameterKey"))
PLUMTIDE_FIELDS(AIBinding, F<&AIBinding::Name>("name"))
PLUMTIDE_FIELDS(BindingRef, F<&BindingRef::Name>("name"))
PLUMTIDE_FIELDS(ObservabilityLogs, F<&ObservabilityLogs::InvocationLogs>("invocation_logs"))
PLUMTIDE_FIELDS(Observability, F<&Observability::Enabled>("enabled"),
                F<&Observability::HeadSamplingRate>("head_sampling_rate"),
                F<&Observability::Logs>("logs"))
PLUMTIDE_FIELDS(ConfigBinding, F<&ConfigBinding::Name>("name"), F<&ConfigBinding::Type>("type"),
                F<&ConfigBinding::SchemaVersion>("schemaVersion"))
PLUMTIDE_FIELDS(VarBinding, F<&VarBinding::Name>("name"), F<&VarBinding::ParameterKey>("parameterKey"))
PLUMTIDE_FIELDS(Migration, F<&Migration::Tag>("tag"),
                F<&Migration::NewSQLiteClasses, true>("newSqliteClasses"))
PLUMTIDE_FIELDS(InstallParameter, F<&InstallParameter::Key>("key"),
                F<&InstallParameter::Source>("source"))
PLUMTIDE_FIELDS(Upgrade, F<&Upgrade::MinFromVersion>("minFromVersion"),
                F<&Upgrade::IrreversibleMigrations>("irreversibleMigrations"))
PLUMTIDE_FIELDS(ResourceTemplate, F<&ResourceTemplate::SchemaVersion>("schemaVersion"),
                F<&ResourceTemplate::Entrypoint>("entrypoint"),
                F<&ResourceTemplate::Compatibility>("compatibility"),
                F<&ResourceTemplate::DurableObjects>("durableObjects"),
                F<&ResourceTemplate::R2Buckets>("r2Buckets"),
                F<&ResourceTemplate::AIBindings>("aiBindings"),
                F<&ResourceTemplate::VersionMetadata>("versionMetadataBinding"),
                F<&ResourceTemplate::Observability, true>("observability"),
                F<&ResourceTemplate::ConfigBinding>("configBinding"),
                F<&ResourceTemplate::SecretNamePatterns>("secretNamePatterns"),
                F<&ResourceTemplate::SecretNames>("secretNames"),
                F<&ResourceTemplate::PlainVars>("plainVars"), F<&ResourceTemplate::Crons>("crons"),
                F<&ResourceTemplate::Vars>("vars"), F<&ResourceTemplate::Migrations>("migrations"),
                F<&ResourceTemplate::InstallParams>("installParameters"))
PLUMTIDE_FIELDS(Manifest, F<&Manifest::ManifestVersion>("manifestVersion"),
                F<&Manifest::KeyID>("keyId"), F<&Manifest::Version>("version"),
                F<&Manifest::Entrypoint>("entrypoint"), F<&Manifest::Files>("files"),
                F<&Manifest::CompressedSize>("compressedSize"),
                F<&Manifest::ConfigSchemaVersion>("configSchemaVersion"),
                F<&Manifest::Compatibility>("compatibility"),
                F<&Manifest::ResourceTemplate>("resourceTemplate"),
                F<&Manifest::Migrations>("migrations"), F<&Manifest::Upgrade>("upgrade"))

#undef PLUMTIDE_FIELDS

// --- Key scan ----------------------------------------------------------------------------------

constexpr size_t kScanMaxDepth = 64;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Boost.JSON handler that keeps the frames of the key scan.
class KeyScanner {
 public:
  // Boost's basic_parser requires these constants of its handler. The largest size_t sets no
  // practical limit on sizes; nesting is bounded by max_depth in ScanKeys.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  explicit KeyScanner(const KeySet& allowed) : allowed_(allowed) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  // Arrays get a frame too, so that depth() counts every open bracket and the last frame belongs
  // to the innermost container.
  bool on_array_begin(boost::system::error_code&) {
    frames_.push_back({false, {}});
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_object_begin(boost::system::error_code&) {
    frames_.push_back({true, {}});
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_string_part(boost::json::string_view, size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, size_t, boost::system::error_code&) { return true; }
  // The parser may deliver a key in pieces, which are gathered in key_ until on_key brings the
  // last one. Escapes arrive decoded, so a key written with escapes is compared by its real
  // characters.
  bool on_key_part(boost::json::string_view s, size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::system::error_code& ec) {
    key_.append(s.data(), s.size());
    std::string key = std::move(key_);
    key_.clear();
    // One set serves all levels: "sha256" directly in the manifest object passes here and is
    // refused later by the record decoder.
    if (!allowed_.contains(key)) {
      return Stop(ec, fmt::format("release: unknown or case-mismatched manifest key {}", text::Quote(key)));
    }
    // Duplicates are judged within one object, so two entries of "files" may each have a "path". A
    // key comes only inside an object, whose on_object_begin has already pushed the frame.
    auto& seen = frames_.back().seen;
    if (!seen.insert(key).second) {
      return Stop(ec, fmt::format("release: duplicate manifest key {}", text::Quote(key)));
    }
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_bool(bool, boost::system::error_code&) { return true; }
  bool on_null(boost::system::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  size_t depth() const { return frames_.size(); }
  const Error& failure() const { return failure_; }
  // Leaves failure_ as it is: ScanKeys returns at the first failure, so no later document meets an
  // old one.
  void Reset() {
    frames_.clear();
    key_.clear();
  }

 private:
  struct Frame {
    bool is_object;
    std::set<std::string, std::less<>> seen;
  };

  bool Stop(boost::system::error_code& ec, std::string text) {
    failure_ = NewError(std::move(text));
    ec = boost::json::error::syntax;  // any failure code; failure_ holds the real error
    return false;
  }

  const KeySet& allowed_;
  std::vector<Frame> frames_;
  std::string key_;
  Error failure_;
};

// Scans every document of the input; gives the end offset of the first one (0 when none).
Expected<size_t> ScanKeys(std::string_view bytes) {
  boost::json::parse_options options;
  // Input nested deeper than 64 containers fails the scan, which bounds the frames kept by the
  // handler.
  options.max_depth = kScanMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<KeyScanner> parser(options, AllowedManifestKeys());

  size_t pos = 0;
  std::optional<size_t> first_end;
  for (;;) {
    while (pos < bytes.size() && IsJSONSpace(bytes[pos])) ++pos;
    if (pos == bytes.size()) break;
    if (bytes[pos] == ']' || bytes[pos] == '}') return Fail("release: unbalanced manifest JSON");
    parser.reset();
    parser.handler().Reset();
    boost::system::error_code ec;
    // The false says that no more input follows, so a document cut short gives error::incomplete
    // instead of a wait for the rest.
    size_t n = parser.write_some(false, bytes.data() + pos, bytes.size() - pos, ec);
    if (ec) {
      if (parser.handler().failure()) return Fail(parser.handler().failure());
      // An open frame tells a missing bracket from other cut-off input: {"version": stops at depth
      // 1 and is unbalanced, while a bare tru stops at depth 0 and gets the parser's own message.
      if (ec == boost::json::error::incomplete && parser.handler().depth() > 0) {
        return Fail("release: unbalanced manifest JSON");
      }
      return Fail(Wrap("release: scan manifest JSON", NewError(ec.message())));
    }
    pos += n;
    // Later documents are scanned as well, but the first end is the one DecodeManifestStrict cuts
    // at.
    if (!first_end) first_end = pos;
  }
  return first_end.value_or(0);
}

}  // namespace

// Collected once, from the Manifest table down through its nested records. The set is static, so
// KeyScanner can hold a reference to it.
const std::set<std::string, std::less<>>& AllowedManifestKeys() {
  static const KeySet keys = [] {
    KeySet k;
    Codec<Manifest>::Collect(k);
    return k;
  }();
  return keys;
}

// Tests keys and JSON syntax, not value types or which record a key stands in, and accepts several
// documents in a row.
Status ValidateJSONKeys(std::string_view bytes) {
  if (auto end = ScanKeys(bytes); !end) return Fail(end.error());
  return Ok();
}

// The key scan covers the whole input first, so a bad key in a second document is reported ahead
// of a type error in the first.
Expected<Manifest> DecodeManifestStrict(std::string_view bytes) {
  Expected<size_t> end = ScanKeys(bytes);
  if (!end) return Fail(end.error());

  Expected<Value> doc = json::Parse(bytes.substr(0, *end));
  if (!doc) return Fail(Wrap("release: parse manifest", doc.error()));
  Manifest manifest;
  if (auto st = Codec<Manifest>::Decode(*doc, manifest, ""); !st) {
    return Fail(Wrap("release: parse manifest", st.error()));
  }
  // Reached only when the first document has decoded well: {} {} passes the scan and the decoder
  // and fails here at the second opening brace.
  for (char c : bytes.substr(*end)) {
    if (!IsJSONSpace(c)) return Fail("release: manifest contains trailing data");
  }
  return manifest;
}

// Empty members are written too, except in the OmitEmpty rows, so encoding a decoded manifest can
// give more members than its source had.
Expected<std::string> EncodeManifest(const Manifest& manifest) {
  return json::WriteCanonical(Codec<Manifest>::Encode(manifest));
}

}  // namespace plumtide::release
