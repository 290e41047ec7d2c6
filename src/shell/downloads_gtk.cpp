/*
 * Connects WebKit's downloads to the hooks of the window they came from, and decides which
 * responses become downloads. When a download starts, its window is looked up and a record with a
 * copy of the hooks is attached to the WebKit object; the later signals work from that record
 * alone. The hook picks the path, and the end is reported once.
 */
#include <atomic>
#include <memory>

#include "shell/gtk_parts.h"

namespace shell::gtk {

namespace {

// One download: the hooks of its window as they were when it started, so that the end still reaches
// them after the window closed.
struct Download {
    std::uint64_t id = 0;
    std::string label;
    WindowHooks hooks;
    std::string url;
    bool failed = false;
    bool ended = false;
};

std::atomic<std::uint64_t> next_id{1};

std::optional<std::string> path_of(const char* destination) {
    if (!destination || !*destination) return std::nullopt;
    if (g_str_has_prefix(destination, "file:")) {
        g_autofree char* path = g_filename_from_uri(destination, nullptr, nullptr);
        if (!path) return std::nullopt;
        return std::string(path);
    }
    return std::string(destination);
}

void started(WebKitWebContext*, WebKitDownload* download, gpointer find_ptr) {
    auto& find = *static_cast<FindWindow*>(find_ptr);
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto window = view ? find(view) : std::nullopt;
    // Cancelled before any handler is connected, so no end is reported. Passing this check also
    // means `download_started` is set when the destination handler calls it.
    if (!window || !window->second.download_started) {
        webkit_download_cancel(download);
        return;
    }
    auto* d = new Download{next_id.fetch_add(1), window->first, window->second, {}, false, false};
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    d->url = uri ? uri : "";
    // The download object owns the record and deletes it when it goes away, so the raw pointer
    // given to the three handlers stays valid while they can run.
    g_object_set_data_full(G_OBJECT(download), "dovrel-download", d, [](gpointer p) { delete static_cast<Download*>(p); });

    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* download, gchar* suggested, gpointer data) -> gboolean {
                         auto* d = static_cast<Download*>(data);
                         auto path = d->hooks.download_started(
                             d->label, DownloadStarted{d->id, d->url, suggested ? suggested : ""});
                         // The conversion needs an absolute path; a relative one gives null and
                         // cancels the download, just as no path does.
                         g_autofree char* uri = path ? g_filename_to_uri(path->c_str(), nullptr, nullptr) : nullptr;
                         if (!uri) {
                             webkit_download_cancel(download);
                             return TRUE;
                         }
                         // The hook made the file to hold the name; the download writes over it.
                         webkit_download_set_allow_overwrite(download, TRUE);
                         webkit_download_set_destination(download, uri);
                         return TRUE;
                     }),
                     d);
    // WebKit emits "failed" before "finished", so this only sets the flag and the end is reported
    // in one place, with success false. A cancelled download takes this route too.
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                         static_cast<Download*>(data)->failed = true;
                     }),
                     d);
    g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* download, gpointer data) {
                         auto* d = static_cast<Download*>(data);
                         if (d->ended) return;
                         d->ended = true;
                         if (!d->hooks.download_ended) return;
                         d->hooks.download_ended(
                             d->label, DownloadEnded{d->id, d->url, path_of(webkit_download_get_destination(download)),
                                                     !d->failed});
                     }),
                     d);
}

}  // namespace

bool should_download(WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
    // A main document the view cannot show is downloaded whatever its headers say.
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
    const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
    // Compares only the first 10 characters, the length of "attachment", in any case: "Attachment;
    // filename=a.pdf" matches, "inline" does not.
    return disposition && g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
}

void connect_downloads(WebKitWebContext* context, FindWindow find) {
    // The signal connection owns this heap copy of `find` and deletes it when the handler is
    // disconnected or the context goes away.
    g_signal_connect_data(context, "download-started", G_CALLBACK(started), new FindWindow(std::move(find)),
                          [](gpointer p, GClosure*) { delete static_cast<FindWindow*>(p); }, GConnectFlags(0));
}

}  // namespace shell::gtk
