// The configuration merge: checks a requested Change against the live Snapshot, applies it to the
// live configuration document, validates the result and gives the PublishPlan of one version
// upload. A pure function of its arguments (no I/O, no shared state; each thread reuses its own
// reading buffer), safe from any thread.
#pragma once

#include "base/error.h"
#include "domain/error.h"
#include "domain/records.h"
#include "modelcatalog/modelcatalog.h"

namespace plumtide::config {

// Every failure is a coded error (CONFIG_CONFLICT, NO_ACTIVE_VERSION, INVALID_SECRET_EDIT,
// INVALID_VAR, UNSUPPORTED_SCHEMA); nothing is changed by a failed merge. `models`, when given,
// receives the model settings of the merged document, so that later checks need not read the
// document again.
Expected<domain::PublishPlan> Merge(const domain::Change& change, const domain::Snapshot& snapshot,
                                    modelcatalog::ModelsDoc* models = nullptr);

}  // namespace plumtide::config
