/*
 * Decides whether a decoded manifest and the module bytes that come with it are acceptable.
 * ValidateManifest leads and stops at the first failure: it checks the schema versions and the
 * resource template, then holds the manifest's own entrypoint, compatibility and migrations
 * against the template's, then the upgrade rules. ValidateFiles comes last, as it hashes the
 * module contents. The path helpers CheckRelativePath and PathComparisonKey serve these checks,
 * and the build tool calls the first one directly. Apart from constants built once, no state
 * outlives a call.
 */
#include "release/validate.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "release/version.h"

namespace plumtide::release {
namespace {

using text::Quote;

const Error kErrUnsupportedManifestVersion = NewError("release: unsupported manifest version");
const Error kErrUnsupportedConfigSchemaVersion = NewError("release: unsupported config schema version");

constexpr std::string_view kRequiredInstallParams[] = {"workerName", "r2BucketName",
                                                       "PUBLIC_BASE_URL", "owner"};
constexpr std::string_view kOwnerParam = "owner";
constexpr std::string_view kOwnerSource = "PLUMTIDE_CONFIG";
constexpr std::string_view kRequiredPlainVar = "PUBLIC_BASE_URL";

const RE2& SegmentPattern() {
  static const RE2 re("^[A-Za-z0-9._@+-]+$");
  return re;
}

// Windows reserves these names in either case and with an extension too, so the name must be
// followed by a dot or the end: NUL, nul.txt and com1.js match, while console.js and com10 do not.
const RE2& DeviceNamePattern() {
  static const RE2 re("(?i)^(con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\\.|$)");
  return re;
}

// Checks the shape first, then the calendar. 2024-02-29 is read as 2024, 2 and 29 and passes
// because 2024 is a leap year; 2023-02-29 has the right shape but is refused by ok().
bool IsCalendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Gives -1 when a character is not a digit, which no run of digits can yield.
  auto digits = [&](size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (y < 0 || m < 0 || d < 0) return false;
  std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                   std::chrono::day(static_cast<unsigned>(d))};
  return date.ok();
}

Status ValidateCompatibility(const Compatibility& c) {
  if (!IsCalendarDate(c.Date)) {
    return Fail(fmt::format("release: compatibility date {} is not YYYY-MM-DD", Quote(c.Date)));
  }
  // An empty list of flags is valid; only a missing or null one is refused, which is why Flags is
  // optional.
  if (!c.Flags) return Fail("release: compatibility flags are missing or null");
  return Ok();
}

// The label is a plural that completes the messages, such as "secret names". An empty list is
// refused as well as an empty or repeated name.
Status ValidateUniqueNames(const std::vector<std::string>& names, std::string_view label) {
  if (names.empty()) return Fail(fmt::format("release: resource template {} are empty", label));
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (name.empty()) return Fail(fmt::format("release: resource template {} contain an empty name", label));
    if (!seen.insert(name).second) {
      return Fail(fmt::format("release: resource template {} contain duplicate {}", label, Quote(name)));
    }
  }
  return Ok();
}

Status ValidateResourceTemplate(const ResourceTemplate& t) {
  if (t.SchemaVersion != 1) {
    return Fail(fmt::format("release: unsupported resource template schema version {}", t.SchemaVersion));
  }
  if (t.Entrypoint.empty()) return Fail("release: resource template entrypoint is empty");
  if (auto st = CheckRelativePath(t.Entrypoint); !st) {
    return Fail(Wrap("release: resource template entrypoint", st.error()));
  }
  if (auto st = ValidateCompatibility(t.Compatibility); !st) return st;
  if (t.Migrations.empty()) return Fail("release: resource template migration history is empty");

  // The classes bound here and the classes introduced by the migrations must be the same set. With
  // A and B bound, a migration naming C fails in the second loop, and migrations naming only A
  // fail in the third because of B. The sets hold views into t, which stays unchanged throughout.
  std::set<std::string_view> bound;
  for (const DOBinding& b : t.DurableObjects) {
    if (b.Name.empty() || b.ClassName.empty()) {
      return Fail("release: resource template contains an empty Durable Object binding");
    }
    if (!bound.insert(b.ClassName).second) {
      return Fail(fmt::format("release: duplicate Durable Object class {}", Quote(b.ClassName)));
    }
  }
  std::set<std::string_view> migrated;
  for (const Migration& m : t.Migrations) {
    // A migration need not introduce classes, so an absent list is skipped.
    if (!m.NewSQLiteClasses) continue;
    for (const std::string& cls : *m.NewSQLiteClasses) {
      if (cls.empty()) return Fail("release: migration contains an empty Durable Object class");
      if (!bound.contains(cls)) {
        return Fail(fmt::format("release: migration references unknown Durable Object class {}", Quote(cls)));
      }
      migrated.insert(cls);
    }
  }
  for (std::string_view cls : bound) {
    if (!migrated.contains(cls)) {
      return Fail(fmt::format("release: Durable Object class {} has no migration entry", Quote(cls)));
    }
  }

  if (t.VersionMetadata.Name.empty()) return Fail("release: resource template version metadata binding is empty");
  if (t.ConfigBinding.Name.empty()) return Fail("release: resource template config binding is empty");
  if (t.ConfigBinding.Type != "json") {
    return Fail(fmt::format("release: resource template config binding type {} is not json",
                            Quote(t.ConfigBinding.Type)));
  }
  if (t.ConfigBinding.SchemaVersion != 1) {
    return Fail(fmt::format("release: resource template config binding schema version {} is not supported",
                            t.ConfigBinding.SchemaVersion));
  }

  if (auto st = ValidateUniqueNames(t.SecretNames, "secret names"); !st) return st;
  for (const std::string& pattern : t.SecretNamePatterns) {
    // The pattern is compiled only to prove that it is valid RE2 syntax. Quiet keeps RE2 from
    // logging a bad one, as the error is returned instead. Unlike the secret names, the list of
    // patterns may be empty.
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) {
      return Fail(fmt::format("release: resource template secret name pattern {} is invalid: {}",
                              Quote(pattern), re.error()));
    }
  }
  if (auto st = ValidateUniqueNames(t.PlainVars, "plain variable names"); !st) return st;
  if (std::find(t.PlainVars.begin(), t.PlainVars.end(), kRequiredPlainVar) == t.PlainVars.end()) {
    return Fail("release: resource template plain variables must include PUBLIC_BASE_URL");
  }

  if (t.Crons.empty()) return Fail("release: resource template cron list is empty");
  for (const std::string& cron : t.Crons) {
    // Only blank entries are refused; the cron syntax itself is not examined.
    if (text::TrimSpace(cron).empty()) return Fail("release: resource template contains an empty cron");
  }

  // Has to be filled before the R2 and variable bindings are checked, since their parameterKey
  // must name one of these keys.
  std::set<std::string_view> params;
  for (const InstallParameter& p : t.InstallParams) {
    if (p.Key.empty() || p.Source.empty()) return Fail("release: resource template contains an empty install parameter");
    if (p.Key == kOwnerParam && p.Source != kOwnerSource) {
      return Fail("release: owner install parameter must come from PLUMTIDE_CONFIG");
    }
    params.insert(p.Key);
  }
  for (std::string_view key : kRequiredInstallParams) {
    if (!params.contains(key)) {
      return Fail(fmt::format("release: resource template is missing install parameter {}", Quote(key)));
    }
  }

  for (const AIBinding& b : t.AIBindings) {
    if (b.Name.empty()) return Fail("release: resource template contains an empty AI binding");
  }
  for (const R2Binding& b : t.R2Buckets) {
    if (b.Name.empty() || b.ParameterKey.empty()) return Fail("release: resource template contains an empty R2 binding");
    if (!params.contains(b.ParameterKey)) {
      return Fail(fmt::format("release: R2 binding parameterKey {} is not an install parameter", Quote(b.ParameterKey)));
    }
  }
  for (const VarBinding& b : t.Vars) {
    if (b.Name.empty() || b.ParameterKey.empty()) return Fail("release: resource template contains an empty variable binding");
    if (!params.contains(b.ParameterKey)) {
      return Fail(fmt::format("release: variable parameterKey {} is not an install parameter", Quote(b.ParameterKey)));
    }
  }
  return Ok();
}

// Compares position by position, so the same migrations in another order differ. An absent class
// list also differs from an empty one, because the optionals are compared as they are.
bool SameMigrations(const std::vector<Migration>& a, const std::vector<Migration>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Tag != b[i].Tag || a[i].NewSQLiteClasses != b[i].NewSQLiteClasses) return false;
  }
  return true;
}

// The tags are gathered in full before the irreversible ones are looked up, so each of those may
// refer to a migration anywhere in the history. An empty irreversible list passes.
Status ValidateMigrations(const std::vector<Migration>& migrations,
                          const std::vector<std::string>& irreversible) {
  if (migrations.empty()) return Fail("release: migration history is empty");
  std::set<std::string_view> tags;
  for (const Migration& m : migrations) {
    if (m.Tag.empty()) return Fail("release: migration has an empty tag");
    if (!tags.insert(m.Tag).second) return Fail(fmt::format("release: duplicate migration tag {}", Quote(m.Tag)));
  }
  for (const std::string& tag : irreversible) {
    if (!tags.contains(tag)) {
      return Fail(fmt::format("release: irreversible migration {} is not in the migration history", Quote(tag)));
    }
  }
  return Ok();
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Proves that the file list and the modules match one to one: the counts are equal, the listed
// paths are distinct, and each one is found among the modules, which leaves no room for an
// unlisted module.
Status ValidateFiles(const Manifest& manifest, const ModuleMap& modules) {
  const std::vector<FileEntry>& files = manifest.Files;
  if (files.empty()) return Fail("release: manifest lists no files");
  if (files.size() != modules.size()) {
    return Fail(fmt::format("release: file map has {} entries, manifest lists {}", modules.size(), files.size()));
  }

  // Paths such as A.js and a.js are distinct here but would be one file on a file system that
  // ignores case. This pass runs before the paths are checked, so PathComparisonKey must cope with
  // arbitrary bytes.
  std::map<std::string, std::string_view> keys;
  for (const FileEntry& f : files) {
    auto [it, inserted] = keys.emplace(PathComparisonKey(f.Path), f.Path);
    if (!inserted) {
      return Fail(fmt::format("release: files {} and {} collide after NFC/lowercase normalization",
                              Quote(it->second), Quote(f.Path)));
    }
  }

  int64_t declared_total = 0;
  int entrypoints = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    if (auto st = CheckRelativePath(f.Path); !st) {
      return Fail(Wrap(fmt::format("release: file {}", Quote(f.Path)), st.error()));
    }
    if (i > 0 && !(files[i - 1].Path < f.Path)) {
      return Fail(fmt::format("release: files are not strictly sorted or contain duplicate path {}", Quote(f.Path)));
    }
    if (f.Size < 0) return Fail(fmt::format("release: file {} has negative size", Quote(f.Path)));
    if (f.Size > kMaxFileSize) {
      return Fail(fmt::format("release: file {} is {} bytes, uncompressed per-file sanity bound is {}",
                              Quote(f.Path), f.Size, kMaxFileSize));
    }
    // Written as a subtraction so that the sum cannot overflow. The total never passes the limit,
    // so the right side is not negative: with a limit of 100 and 70 already counted, a size of 40
    // exceeds the remaining 30 and is refused. This relies on negative sizes having been refused
    // above.
    if (f.Size > kMaxTotalSize - declared_total) {
      return Fail(fmt::format("release: package exceeds the {} byte uncompressed total sanity bound at file {}",
                              kMaxTotalSize, Quote(f.Path)));
    }
    declared_total += f.Size;
    if (!IsHexDigest(f.SHA256)) return Fail(fmt::format("release: file {} has an invalid sha256", Quote(f.Path)));
    auto module = modules.find(f.Path);
    if (module == modules.end()) {
      return Fail(fmt::format("release: manifest file {} is missing from the package", Quote(f.Path)));
    }
    int64_t actual = static_cast<int64_t>(module->second.size());
    if (actual != f.Size) {
      return Fail(fmt::format("release: file {} size is {}, manifest says {}", Quote(f.Path), actual, f.Size));
    }
    // The digests are compared as raw bytes, not as text. The lengths are compared first because
    // CRYPTO_memcmp reads got.size() bytes from both sides; a failed decode counts as a mismatch.
    Expected<std::string> want = encoding::HexDecode(f.SHA256);
    std::string got = encoding::Sha256(module->second);
    if (!want || want->size() != got.size() || CRYPTO_memcmp(want->data(), got.data(), got.size()) != 0) {
      return Fail(fmt::format("release: file {} sha256 does not match", Quote(f.Path)));
    }
    if (f.Path == manifest.Entrypoint) ++entrypoints;
  }
  // The paths are known to be distinct by now, so the count is 0 or 1, and this catches an
  // entrypoint that is not in the list.
  if (entrypoints != 1) {
    return Fail(fmt::format("release: entrypoint {} is not listed exactly once", Quote(manifest.Entrypoint)));
  }
  return Ok();
}

}  // namespace

// Accepts only paths that mean the same on different systems. The errors carry no "release:"
// prefix, since callers wrap them with the name of the path. The segment pattern would refuse
// control characters, backslashes and colons anyway; testing them first gives a clearer message.
Status CheckRelativePath(std::string_view path) {
  if (path.empty()) return Fail("path is empty");
  for (char c : path) {
    // Without the cast, a byte of 0x80 or more would be negative where char is signed and be taken
    // for a control character.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return Fail("path contains a control character");
  }
  if (path.front() == '/' || path.front() == '\\') return Fail("absolute path is not allowed");
  if (path.find('\\') != std::string_view::npos) return Fail("backslash separators are not allowed");
  if (path.find(':') != std::string_view::npos) return Fail("colon is not allowed in a portable path");
  for (const std::string& segment : text::Split(path, '/')) {
    if (segment.empty()) return Fail("path contains an empty segment");
    if (segment == "." || segment == "..") return Fail("path contains a dot or parent segment");
    if (!RE2::FullMatch(segment, SegmentPattern())) {
      return Fail(fmt::format("path segment {} must match [A-Za-z0-9._@+-]", Quote(segment)));
    }
    // The pattern allows dots anywhere, so this is what stops a name like a.js. with a dot at the
    // end, which Windows would treat as a.js.
    if (segment.back() == '.' || segment.back() == ' ') return Fail("path segment has a trailing dot or space");
    if (RE2::PartialMatch(segment, DeviceNamePattern())) {
      return Fail(fmt::format("path segment {} is a reserved Windows device name", Quote(segment)));
    }
  }
  return Ok();
}

// Builds a key under which paths differing only in letter case or in composed and decomposed
// accents are equal. An E followed by the combining acute U+0301 is first composed to one letter
// and then lowered, giving the same key as a ready-made small e with acute. The key is for
// comparison and must not be used as a path.
std::string PathComparisonKey(std::string_view path) {
  // Invalid UTF-8 first becomes U+FFFD so that normalisation always succeeds.
  std::string clean;
  clean.reserve(path.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(path.data());
  auto left = static_cast<utf8proc_ssize_t>(path.size());
  utf8proc_uint8_t buf[4];
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A bad byte is replaced alone and reading resumes at the next one, so the loop always
    // advances: the bytes a, 0xFF, b become a, U+FFFD, b.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    clean.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(utf8proc_encode_char(cp, buf)));
    p += n;
    left -= n;
  }
  // The result is allocated with malloc, hence std::free below. It may be null, for instance when
  // memory runs out; the text is then used without normalisation, and freeing null does nothing.
  utf8proc_uint8_t* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(clean.c_str()));
  std::string normal = nfc ? std::string(reinterpret_cast<const char*>(nfc)) : clean;
  std::free(nfc);

  std::string out;
  out.reserve(normal.size());
  p = reinterpret_cast<const utf8proc_uint8_t*>(normal.data());
  left = static_cast<utf8proc_ssize_t>(normal.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) break;  // cannot happen: the text is valid UTF-8
    out.append(reinterpret_cast<const char*>(buf),
               static_cast<size_t>(utf8proc_encode_char(utf8proc_tolower(cp), buf)));
    p += n;
    left -= n;
  }
  return out;
}

Status ValidateManifest(const Manifest& m, const ModuleMap& modules) {
  // Comes first because the remaining rules are those of version 1. For version 2 the message ends
  // in ": 2", and the constant error is attached as the cause.
  if (m.ManifestVersion != 1) {
    return Fail(WithCause(fmt::format("{}: {}", kErrUnsupportedManifestVersion.Text(), m.ManifestVersion),
                          kErrUnsupportedManifestVersion));
  }
  if (m.KeyID.empty()) return Fail("release: manifest keyId is empty");
  if (m.Version.empty()) return Fail("release: manifest version is empty");
  if (m.ConfigSchemaVersion != 1) {
    return Fail(WithCause(fmt::format("{}: {}", kErrUnsupportedConfigSchemaVersion.Text(), m.ConfigSchemaVersion),
                          kErrUnsupportedConfigSchemaVersion));
  }
  if (m.CompressedSize < 0) return Fail("release: compressedSize is negative");
  if (m.CompressedSize > kMaxCompressedSize) {
    return Fail(fmt::format("release: compressedSize {} exceeds the {} byte free-plan limit", m.CompressedSize,
                            kMaxCompressedSize));
  }
  if (auto st = ValidateCompatibility(m.Compatibility); !st) return st;
  if (auto st = ValidateResourceTemplate(m.ResourceTemplate); !st) return st;
  const ResourceTemplate& t = m.ResourceTemplate;
  // The template's entrypoint has already passed CheckRelativePath, so equality covers the
  // manifest's copy too.
  if (m.Entrypoint != t.Entrypoint) return Fail("release: entrypoint does not match the resource template");
  if (m.Compatibility.Date != t.Compatibility.Date || m.Compatibility.Flags != t.Compatibility.Flags) {
    return Fail("release: compatibility settings do not match the resource template");
  }
  if (!SameMigrations(m.Migrations, t.Migrations)) {
    return Fail("release: migration history does not match the resource template");
  }
  static const std::vector<std::string> kNone;
  // A missing irreversible list is read as empty here, so that the history is still checked; the
  // absence itself is refused further down.
  if (auto st = ValidateMigrations(m.Migrations, m.Upgrade.IrreversibleMigrations.value_or(kNone)); !st) return st;

  const std::string& from = m.Upgrade.MinFromVersion;
  if (from.empty()) return Fail("release: upgrade.minFromVersion is empty");
  // The order value is read only once the two versions are known to be comparable. Equal versions
  // give 0 and pass; only a minimum newer than the release is refused.
  VersionOrder order = CompareVersions(from, m.Version);
  if (!order.comparable) {
    return Fail(fmt::format("release: upgrade.minFromVersion {} is not comparable with release version {}",
                            Quote(from), Quote(m.Version)));
  }
  if (order.order > 0) {
    return Fail(fmt::format("release: upgrade.minFromVersion {} is newer than release version {}", Quote(from),
                            Quote(m.Version)));
  }
  if (!m.Upgrade.IrreversibleMigrations) return Fail("release: upgrade.irreversibleMigrations is missing or null");
  return ValidateFiles(m, modules);
}

}  // namespace plumtide::release
