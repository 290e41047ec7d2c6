// Owning handles for GLib objects that outlive one scope (members, objects handed between functions): the
// matching unref runs on every path. Locals use g_autoptr / g_autofree, which GLib, GTK and WebKitGTK define
// for their types.
#pragma once

#include <memory>

#include <glib-object.h>

namespace shell {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};

// A reference to a GObject (GtkApplication, WebKitUserMessage, ...), dropped with g_object_unref.
template <class T>
using GObjectHandle = std::unique_ptr<T, GObjectUnref>;

}  // namespace shell
