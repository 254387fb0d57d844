#pragma once
// The NativeWindow of one GTK window with its web view. Every member hands
// its work to the window loop and waits for it (at most 2 s, so a thread
// that asks after the loop ended does not hang).

#include <memory>

#include "desktop/windows/native_window.h"

typedef struct _GtkWidget GtkWidget;

namespace quorel::desktop {

// `window` (a toplevel holding the web view, if any) is borrowed and must
// outlive the object.
std::unique_ptr<NativeWindow> MakeGtkNativeWindow(GtkWidget* window);

}  // namespace quorel::desktop
