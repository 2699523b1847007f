// The progress record as the page receives it, and its delivery to the callback of Deps.
#include "backup/operations.h"

namespace plumtide::backup {

void Progress::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("op").String(op);
  w.Key("phase").String(phase);
  w.Key("tables").Int(tables);
  w.Key("rows").Int(rows);
  w.Key("objects").Int(objects);
  w.Key("totalObjects").Int(totalObjects);
  w.EndObject();
}

void Deps::report(const backup::Progress& progress) const {
  if (Progress) Progress(progress);
}

}  // namespace plumtide::backup
