// The page's JavaScript without the engine's compilers.
//
// The page is one React screen at a time, driven by the user's clicks and the service's answers:
// its scripts never run long enough for compiled code to pay for itself. Yet the engine starts
// compiling hot functions within the first second, and its compilers' code and the profiles and
// code they make stay resident in the page's process (about 7 MB at start). The engine reads its
// options from the environment of the process it runs in, and the page's process inherits this
// one's: the option is set here, before WebKit starts, and kept for every page process WebKit
// starts later. The window's own process runs no page script, so it loses nothing either; the
// programs opened for the user (a browser, a file manager) are started without it.
#include "shell/gtk_shell.h"

#include <cstdlib>

namespace plumtide::shell {

namespace {

constexpr const char* kJITOption = "JSC_useJIT";
bool set_here = false;  // written before any other thread runs

}  // namespace

void PageScriptsWithoutJIT() {
  set_here = std::getenv(kJITOption) == nullptr;
  if (set_here) setenv(kJITOption, "false", 1);
}

GAppLaunchContext* NewDesktopLaunchContext() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (set_here) g_app_launch_context_unsetenv(context, kJITOption);
  return context;
}

}  // namespace plumtide::shell
