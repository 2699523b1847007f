// The routines behind the page's configuration operations: the page record of a live snapshot,
// an edit from the page as one Change, the secret list, and the release step of a preview.
// Pure over their arguments (the snapshot reader and release source are called, never stored);
// safe from any number of page calls at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/dto.h"
#include "app/interfaces.h"
#include "base/context.h"
#include "base/error.h"
#include "domain/records.h"

namespace plumtide::app {

// Secrets of an older naming of model keys; a publish clears them unless the edit names them.
inline constexpr std::string_view kLegacyModelSecretNames[] = {"ANTHROPIC_API_KEY", "OPENCODE_API_KEY"};

// The JSON of a role model, {"id":..,"provider":..}; INVALID_REQUEST unless both are non-empty.
Expected<std::string> ModelInput(const std::string& provider, const std::string& id);
// ModelInput of a present model; nothing for an absent one.
Expected<std::optional<std::string>> OptionalModelInput(const std::optional<ModelDTO>& model);

// The live secret names and the release template's names (without ADMIN_TOKEN), sorted, each
// with whether the Worker holds it. `release` may be null.
std::vector<SecretNameDTO> SecretStatuses(const domain::Snapshot& snapshot, ReleaseSource* release);

// The page record of a snapshot; UNSUPPORTED_SCHEMA when the live configuration is not JSON of
// the expected shape.
Expected<ConfigDTO> ConfigFromSnapshot(const domain::Target& target, const domain::Snapshot& snapshot,
                                       ReleaseSource* release);

// The page's edit as one Change against the target's live snapshot. Errors of the snapshot
// reader come back unchanged (callers wrap them).
Expected<domain::Change> ChangeFromEdit(const Context& ctx, SnapshotReader* snapshots,
                                        const domain::Target& target, const ConfigEditDTO& edit);

// The non-empty secret values of an edit, in order: what a call's error texts must not show.
std::vector<std::string> SecretInputValues(const ConfigEditDTO& edit);

std::vector<StepDTO> StepDTOs(const std::vector<domain::Step>& steps);

// The "release" info step (live and embedded release versions) when both the reader and the
// release source are there and the snapshot reads.
std::optional<StepDTO> ReleaseVersionStep(const Context& ctx, SnapshotReader* snapshots, ReleaseSource* release,
                                          const domain::Target& target);

// Owners, both role models and an active channel whose credential secret is configured.
bool ConfigReady(const ConfigDTO& config);

}  // namespace plumtide::app
