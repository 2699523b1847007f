// The service's coded errors and the redaction wrapper of page calls. Error values are
// immutable and may be shared by any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace plumtide::app {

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

// Wraps a dependency's error for the page: its text is the wrapped text with every non-empty
// value of `secrets` replaced by "<redacted>", also where it stands %q-quoted or JSON-escaped
// (longest form first; equal lengths in list order).
// When that text does not begin with a code but the chain holds a coded error, the first such
// code and ": " are put in front, so the page always finds the code. Unwrapping gives `err`.
Error RedactError(Error err, std::vector<std::string> secrets = {});

// The leading code of an error text ("AUTH_REQUIRED: ..." -> "AUTH_REQUIRED"), or "".
// A code is an upper-case letter and at least two more upper-case letters, digits or '_',
// followed by ':' or ending the text.
std::string_view LeadingCode(std::string_view text);

}  // namespace plumtide::app
