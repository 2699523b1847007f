// Records of other subsystems that the service's interfaces name. The service passes most of
// them through without looking inside, so only the ones it reads are included in full (in the
// sources); the rest are declared here.
#pragma once

#include "domain/records.h"

namespace plumtide {
namespace auth {
class LoginSession;
}  // namespace auth
namespace deployment {
struct OperationRecord;
struct InstallRequest;
struct ImportConfirmation;
struct ImportInspection;
}  // namespace deployment
namespace entries {
struct EntrySelection;
struct SelectionOutcome;
}  // namespace entries
namespace diagnostics {
struct DiagnosticsReport;
}  // namespace diagnostics
namespace cloudflare {
struct ScriptSummary;
}  // namespace cloudflare
namespace backup {
struct Manifest;
struct RestoreRecord;
}  // namespace backup
namespace platform {
class CredentialStore;
class BrowserOpener;
}  // namespace platform
}  // namespace plumtide
