/*
 * Writes status items and evidence as one indented JSON document, with keys as fixed literals and
 * string values passed through one redactor. Export only supplies an empty Redactor, so both entry
 * points share the same layout.
 */
#include "diagnostics/report.h"

#include <string_view>

#include "base/json.h"

namespace plumtide::diagnostics {

namespace {

// The members point at the caller's strings, so each pointer must be non-null; the list order is
// the key order in the output.
void Texts(json::Writer& w, const Redactor& r, std::initializer_list<std::pair<std::string_view, const std::string*>> members) {
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).String(r.Redact(*value));
  w.EndObject();
}

}  // namespace

Expected<std::string> Export(const std::vector<StatusItem>& items, const std::vector<domain::Evidence>& events) {
  return ExportWithRedactor(items, events, Redactor());
}

Expected<std::string> ExportWithRedactor(const std::vector<StatusItem>& items,
                                         const std::vector<domain::Evidence>& events, const Redactor& redactor) {
  json::Writer w(/*indent=*/true);
  w.BeginObject().Key("schemaVersion").Int(1);
  w.Key("items").BeginArray();
  for (const StatusItem& i : items) {
    Texts(w, redactor, {{"kind", &i.kind}, {"state", &i.state}, {"source", &i.source},
                        {"observedAt", &i.observedAt}, {"detail", &i.detail}});
  }
  w.EndArray();
  w.Key("events").BeginArray();
  for (const domain::Evidence& e : events) {
    Texts(w, redactor, {{"kind", &e.Kind}, {"source", &e.Source}, {"observedAt", &e.ObservedAt},
                        {"detail", &e.Detail}, {"versionId", &e.VersionID}});
  }
  w.EndArray();
  w.EndObject();
  auto text = w.Finish();
  // A failed Finish goes back as it is; the trimming below reads the text and needs it present.
  if (!text) return text;
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

}  // namespace plumtide::diagnostics
