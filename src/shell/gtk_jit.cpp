// The page's JavaScript without the engine's compilers.
//
// The page is one React screen at a time, driven by the user's clicks and the service's answers:
// its scripts never run long enough for compiled code to pay for itself. Yet the engine starts
// compiling hot functions within the first second, and its compilers' code and the profiles and
// code they make stay resident in the page's process (about 7 MB at start). The engine reads its
// options from the environment of the process it runs in, and the page's process inherits this
// one's: the option is set here, before WebKit starts, and never taken back. The window's own
// process runs no page script, so it loses nothing either.
#include "shell/gtk_shell.h"

#include <cstdlib>

namespace plumtide::shell {

void PageScriptsWithoutJIT() { setenv("JSC_useJIT", "false", 0); }

}  // namespace plumtide::shell
