// Keeping the GL driver out of the UI process.
//
// The page is painted without the GPU (hardware acceleration policy "never"), so the UI process
// only ever draws finished pictures with cairo. Yet GDK probes GLX for its visuals when it opens
// the display, and WebKit's process pool opens an EGL display when the web context is made; each
// loads the system's GL driver, which with Mesa's software rasteriser brings LLVM along: about
// 50 MB resident in the UI process for nothing it uses. GDK reads GDK_GL once, when it opens the
// display; glvnd looks for EGL vendors once, on the first EGL call. So both are pointed away for
// the span of those two steps and put back before the web process starts: that process paints
// with EGL and must find the driver (the network process, started with the context, inherits
// them and never draws). A variable the user set is left as it is.
#include "shell/gtk_shell.h"

#include <cstdlib>

namespace plumtide::shell {

namespace {

constexpr const char* kGdkGL = "GDK_GL";
constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

}  // namespace

UIProcessWithoutGL::UIProcessWithoutGL() {
  if (!std::getenv(kGdkGL)) {
    setenv(kGdkGL, "disable", 0);
    set_gdk_ = true;
  }
  if (!std::getenv(kEglVendorDirs) && !std::getenv(kEglVendorFiles)) {
    setenv(kEglVendorDirs, "/dev/null", 0);  // not a folder: no vendor is found
    set_egl_ = true;
  }
}

UIProcessWithoutGL::~UIProcessWithoutGL() {
  if (set_egl_) unsetenv(kEglVendorDirs);
  if (set_gdk_) unsetenv(kGdkGL);
}

}  // namespace plumtide::shell
