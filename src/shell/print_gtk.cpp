#include <gtk/gtk.h>

#include "shell/gtk_parts.h"

namespace shell::gtk {

namespace {

// One print dialog's operation, kept until printing has finished (or dropped when the dialog was cancelled).
struct PrintRun {
    WebKitPrintOperation* operation = nullptr;
    std::function<void(const std::string& error)> failed;
    ~PrintRun() { g_object_unref(operation); }
};

void on_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    auto* run = static_cast<PrintRun*>(data);
    if (run->failed) run->failed(error && error->message ? error->message : "printing failed");
}

void on_finished(WebKitPrintOperation*, gpointer data) { delete static_cast<PrintRun*>(data); }

}  // namespace

void run_print_dialog(WebKitWebView* view, GtkWindow* parent, std::function<void(const std::string& error)> failed) {
    auto* run = new PrintRun{webkit_print_operation_new(view), std::move(failed)};
    g_signal_connect(run->operation, "failed", G_CALLBACK(on_failed), run);
    g_signal_connect(run->operation, "finished", G_CALLBACK(on_finished), run);
    // Returns when the dialog closes; printing then goes on and ends with "finished".
    if (webkit_print_operation_run_dialog(run->operation, parent) == WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL)
        delete run;
}

}  // namespace shell::gtk
