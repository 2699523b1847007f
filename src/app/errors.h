// The service's coded errors and the redaction wrapper of page calls. Error values are
// immutable and may be shared by any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plumtide::app {

// Codes the service gives to failures of its dependencies that have none of their own.
inline constexpr std::string_view kCodeNetworkUnavailable = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view kCodeBrowserUnavailable = "BROWSER_UNAVAILABLE";
inline constexpr std::string_view kCodeFolderUnavailable = "FOLDER_UNAVAILABLE";
inline constexpr std::string_view kCodeModelKeyRejected = "MODEL_KEY_REJECTED";
inline constexpr std::string_view kCodeModelProbeFailed = "MODEL_PROBE_FAILED";
inline constexpr std::string_view kCodeTelegramTokenInvalid = "TELEGRAM_TOKEN_INVALID";
inline constexpr std::string_view kCodeTelegramTokenRejected = "TELEGRAM_TOKEN_REJECTED";
inline constexpr std::string_view kCodeTelegramUnavailable = "TELEGRAM_UNAVAILABLE";
inline constexpr std::string_view kCodeCloudflareForbidden = "CLOUDFLARE_FORBIDDEN";
inline constexpr std::string_view kCodeCloudflareNotFound = "CLOUDFLARE_NOT_FOUND";
inline constexpr std::string_view kCodeCloudflareRateLimited = "CLOUDFLARE_RATE_LIMITED";
inline constexpr std::string_view kCodeCloudflareRejected = "CLOUDFLARE_REJECTED";
inline constexpr std::string_view kCodeCloudflareUnavailable = "CLOUDFLARE_UNAVAILABLE";
// A change whose answer was lost: whether it took effect is not known until it is continued.
inline constexpr std::string_view kCodeOutcomeUnknown = "OUTCOME_UNKNOWN";

// A coded error (domain's coded error): text "CODE: message".
Error Coded(std::string_view code, std::string_view message);

// The shared guards' and this object's errors.
Error ErrServiceUnavailable();
Error ErrAuthRequired();
Error ErrTargetNotSelected();
Error ErrTargetAccountMismatch();
Error ErrReleaseNotBundled();
Error ErrReleaseUntrusted();
Error ErrReleaseUnavailable();
Error ErrMaintenanceBusy();
Error ErrInvalidTheme();
Error ErrThemeSaveFailed();
Error ErrTelemetrySaveFailed();
// No browser could be opened for an authorisation page.
Error ErrBrowserUnavailable();
// No keychain is wired: what needs the sign-in answers this instead of an unfinished service.
Error ErrCredentialStoreUnavailable();
// ErrServiceUnavailable as the failure of an operation whose dependencies were not given.
inline std::unexpected<Error> Unavailable() { return std::unexpected(ErrServiceUnavailable()); }

// `err` with `code` attached: the same text, with the code first in its chain, so that the page
// wrapper below puts "CODE: " in front of the text. For a dependency's error that has no code of
// its own but whose cause the page can name.
Error WithCode(std::string_view code, Error err);

// The other side could not be reached, or the connection broke or timed out before a whole
// answer arrived (a transport failure, or a Cloudflare call that got no answer or lost its body).
bool IsNetworkFailure(const Error& err);

// The page's code for a failure whose chain holds no coded error, from what the chain shows:
// NETWORK_UNAVAILABLE for a network failure; the keychain's two codes for its fixed errors;
// Telegram's refusal of a token or its other failures; a Cloudflare answer that is no success
// by its status (CLOUDFLARE_FORBIDDEN, _NOT_FOUND, _RATE_LIMITED, _REJECTED, _UNAVAILABLE); an
// export stopped by a full disk, a backup folder that refuses the archive, an object that changed
// while it was read or a row that cannot be written (BACKUP_DISK_FULL, _DIR_UNWRITABLE,
// _DATA_CHANGED, _ROW_UNWRITABLE).
// "" when the chain shows none of these.
std::string FallbackCode(const Error& err);

// `err` with `code` attached (WithCode) unless its chain already holds a code or shows one of
// the failures of FallbackCode: the code of an operation's own failures that have none.
Error OrCode(std::string_view code, Error err);

// Wraps a dependency's error for the page: its text is the wrapped text with every non-empty
// value of `secrets` replaced by "<redacted>", also where it stands %q-quoted or JSON-escaped
// (longest form first; equal lengths in list order).
// When that text does not begin with a code but the chain holds a coded error, the first such
// code and ": " are put in front, so the page always finds the code; a chain with no code that
// shows a failure that FallbackCode names gets that code in front. Unwrapping gives `err`.
Error RedactError(Error err, std::vector<std::string> secrets = {});

// The failure of an operation that ended "unknown": "OUTCOME_UNKNOWN: " and the failure's own
// text (the code the page would give it included), so the page says that the change may or may
// not have taken effect and that continuing checks it, with the cause under its details. A
// failure whose chain holds a coded error already says why; it is given unchanged.
Error UnknownOutcome(Error err);

// The leading code of an error text ("AUTH_REQUIRED: ..." -> "AUTH_REQUIRED"), or "".
// A code is an upper-case letter and at least two more upper-case letters, digits or '_',
// followed by ':' or ending the text.
std::string_view LeadingCode(std::string_view text);

}  // namespace plumtide::app
