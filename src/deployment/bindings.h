// What the lifecycle reads of a live Worker before it replaces it: the bindings of its settings
// document compared with the release's resource template, the place of its Durable Object
// migration tag in the release's history, and the identity of the resources it is bound to.
// Pure functions over their arguments (liveMigrationState reads the account once); safe from any
// thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deployment/lifecycle.h"
#include "domain/records.h"
#include "release/manifest.h"
#include "release/package.h"

namespace plumtide::deployment {

// One binding of the live settings document ("bindings" member of the snapshot's settings).
struct settingsBinding {
  std::string Name;        // "name"
  std::string Type;        // "type"
  std::string ClassName;   // "class_name"
  std::string BucketName;  // "bucket_name"
  std::string Text;        // "text"
  std::string Raw;         // the binding's whole JSON text
};

// An empty document gives no bindings. "UNSUPPORTED_BINDING" when the list or one element
// cannot be read. The list keeps its order.
Expected<std::vector<settingsBinding>> parseSettingsBindings(std::string_view settings_json);

struct InspectedBindings {
  std::vector<settingsBinding> Bindings;
  std::map<std::string, std::string> PlainVars;  // a later binding of a name replaces an earlier
  bool HasConfigBinding = false;
  std::string ActiveChannel;  // the text of the plain variable ACTIVE_CHANNEL
};
// Refuses, with "UNSUPPORTED_BINDING", the first binding the template does not declare (in list
// order); bindings of the template that the Worker lacks are no failure.
Expected<InspectedBindings> inspectUpgradeBindings(std::string_view settings_json,
                                                   const release::ResourceTemplate& tmpl);

struct MigrationState {
  std::string LiveTag;
  std::vector<release::Migration> Pending;  // the release's migrations after the live tag
};
// "SERVICE_NOT_FOUND" without the script; "MIGRATION_HISTORY_MISMATCH" for a live tag that is
// empty or not in the package's history; a failed script list comes back sanitised.
Expected<MigrationState> liveMigrationState(const Context& ctx, LifecycleAPI& api,
                                            const domain::Target& target,
                                            const release::Package& pkg);

struct ResourceIdentity {
  std::map<std::string, std::string> NamespaceIDs;  // Durable Object binding -> namespace id
  std::map<std::string, std::string> BucketNames;   // R2 binding -> bucket name
};
// "RESOURCE_IDENTITY_UNVERIFIABLE" for an R2 binding without bucket name or a Durable Object
// binding without namespace id.
Expected<ResourceIdentity> resourceIdentity(std::string_view settings_json);

// After an upgrade: the bindings still fit the template and the R2 binding still names the
// expected bucket (an empty expectation accepts any).
Status VerifyUpgradeIdentity(std::string_view settings_json, std::string_view expected_bucket,
                             const release::ResourceTemplate& tmpl);

}  // namespace plumtide::deployment
