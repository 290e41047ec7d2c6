// Pieces of the GTK/WebKitGTK shell kept apart from gtk_shell.cpp: the web view's own downloads, its
// snapshot as a JPEG, its print dialog, its zoom hot keys, and the launcher badge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include "shell/app.h"

namespace shell::gtk {

// The window a web view belongs to: its label and hooks, or none for a view that is not one of ours.
using FindWindow = std::function<std::optional<std::pair<std::string, WindowHooks>>(WebKitWebView*)>;

// Hands every download that `context` starts to the download hooks of the window it came from; a
// download of no window of ours, or with no hooks, is cancelled.
void connect_downloads(WebKitWebContext* context, FindWindow find);

// Whether a main-frame response is downloaded instead of shown: the view cannot show its type, or the
// server marks it as an attachment.
bool should_download(WebKitResponsePolicyDecision* decision);

// A JPEG (quality 85) of the view's visible area; `done` runs on the main thread.
void snapshot_jpeg(WebKitWebView* view, App::SnapshotDone done);

// Runs the system's print dialog for the view's page over `parent` until it closes, then prints what the
// user chose; `failed` runs on the main thread with the error text when printing fails.
void run_print_dialog(WebKitWebView* view, GtkWindow* parent, std::function<void(const std::string& error)> failed);

// Ctrl with plus/equals, minus and 0 zoom the web view by 0.1 within 0.5 to 3.0, and back to 1.0.
// Menu accelerators for the same keys win: the view only sees keys the window did not take.
void enable_zoom_keys(WebKitWebView* view);

// The badge of the launcher entry application://<app_id>.desktop: com.canonical.Unity.LauncherEntry's
// "Update" signal with "count" and "count-visible" (false for 0).
void emit_badge(GDBusConnection* bus, const std::string& app_id, std::uint32_t count);

}  // namespace shell::gtk
