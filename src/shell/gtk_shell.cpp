#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <gdk/gdkwayland.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/assets.h"
#include "common/config.h"
#include "common/json.h"
#include "common/text.h"
#include "platform/logging.h"
#include "shell/body.h"
#include "shell/executor.h"
#include "shell/gtk_parts.h"
#include "shell/handles.h"
#include "shell/notifier_gtk.h"
#include "shell/menu_gtk.h"
#include "shell/print_line.h"
#include "shell/state.h"
#include "shell/wire.h"

namespace shell {
namespace {

// How long a worker thread waits for the main thread to show its notification.
constexpr auto NOTICE_WAIT = std::chrono::seconds(10);

std::string content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    return "application/octet-stream";
}

// Serves dovrel-app://app/<path> from the files compiled into the binary.
void serve_app_page(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";
    auto bytes = common::assets::find(path);
    if (!bytes) {
        g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The asset lives as long as the process: no copy.
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
    g_autoptr(WebKitURISchemeResponse) response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
    webkit_uri_scheme_response_set_content_type(response, content_type_for(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// The navigation a WebKit action asks for.
Navigation navigation_of(WebKitNavigationAction* action, bool new_window) {
    Navigation nav;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    nav.url = uri ? uri : "";
    nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
    nav.new_window = new_window;
    return nav;
}

constexpr char ACTIVATION_TOKEN_KEY[] = "dovrel-activation-token";

// GtkApplication, whose second start also hands the activation token under ACTIVATION_TOKEN_KEY on to the
// running instance, where GTK gives it to GDK as it does DESKTOP_STARTUP_ID's.
GType application_type() {
    static const GType type = g_type_register_static_simple(
        GTK_TYPE_APPLICATION, "DovrelApplication", sizeof(GtkApplicationClass),
        [](gpointer klass, gpointer) {
            G_APPLICATION_CLASS(klass)->add_platform_data = [](GApplication* app, GVariantBuilder* builder) {
                auto* parent = G_APPLICATION_CLASS(g_type_class_peek_parent(G_APPLICATION_GET_CLASS(app)));
                parent->add_platform_data(app, builder);
                if (auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(app), ACTIVATION_TOKEN_KEY)))
                    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(token));
            };
        },
        sizeof(GtkApplication), nullptr, GTypeFlags(0));
    return type;
}

class Shell;

struct Window {
    Shell* shell = nullptr;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowHooks hooks;
    std::optional<std::string> opener;  // a pop-up of that window's page
    // The windows whose pages share a web process and can reach one another's documents: those opened from
    // one window, pop-ups of pop-ups included, by that window's label.
    std::string related;
    bool show_when_ready = false;       // a pop-up shows at "ready-to-show"
    int min_width = 0, min_height = 0;  // of the web view
    // Wayland never tells a client that its window was minimized: a window that lost the focus may have
    // been, until it has the focus again or the app shows it.
    bool maybe_minimized = false;
};

// Under Wayland the compositor keeps windows' positions and minimizing to itself, and takes the app id
// from the window rather than from the desktop entry's class.
bool on_wayland() { return GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()); }

// GTK gives each toplevel the program name as its app id, again at every map; the desktop entry is named
// by the application identifier, so every toplevel (dialogs included) is given that once it is mapped.
gboolean set_app_id_when_mapped(GSignalInvocationHint*, guint, const GValue* params, gpointer app_id) {
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    GdkWindow* window = gtk_widget_get_window(widget);
    if (GTK_IS_WINDOW(widget) && window && GDK_IS_WAYLAND_WINDOW(window) &&
        gdk_window_get_window_type(window) == GDK_WINDOW_TOPLEVEL)
        gdk_wayland_window_set_application_id(window, static_cast<const char*>(app_id));
    return TRUE;
}

// The size asked of a window is its web view's: the view asks for it until the window first maps, so the
// window is made around it with the menu bar on top; from then on the view asks only for its minimum,
// and the user may make the window smaller.
void on_view_mapped(GtkWidget* view, gpointer window) {
    auto* w = static_cast<Window*>(window);
    gtk_widget_set_size_request(view, w->min_width, w->min_height);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(&on_view_mapped), window);
}
void ask_view_size(Window& w, int width, int height) {
    gtk_widget_set_size_request(GTK_WIDGET(w.view), std::max(width, w.min_width), std::max(height, w.min_height));
    g_signal_handlers_disconnect_by_func(w.view, reinterpret_cast<gpointer>(&on_view_mapped), &w);
    g_signal_connect(w.view, "map", G_CALLBACK(&on_view_mapped), &w);
}

// True when the command-line argument is a link of `scheme` (the scheme's text and ':', any case).
bool is_link_of(std::string_view argument, std::string_view scheme) {
    if (scheme.empty() || argument.size() <= scheme.size() || argument[scheme.size()] != ':') return false;
    return g_ascii_strncasecmp(argument.data(), scheme.data(), scheme.size()) == 0;
}


class Shell final : public GtkShell {
public:
    explicit Shell(const ShellOptions& options) : options_(options), main_thread_(std::this_thread::get_id()) {}

    // ---- App ----
    State& state() override { return state_; }
    Executor& executor() override { return executor_; }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

    void post(std::function<void()> job) override {
        bool wake;
        {
            std::lock_guard lock(queue_mutex_);
            wake = queue_.empty();
            queue_.push_back(std::move(job));
        }
        if (wake) g_idle_add_full(G_PRIORITY_DEFAULT, &Shell::drain_queue, this, nullptr);
    }

    common::Status build_window(const WindowSpec& spec) override;

    std::vector<std::string> window_labels() const override { return order_; }
    bool has_window(const std::string& label) const override { return windows_.count(label) > 0; }
    std::optional<std::string> focused_window() const override {
        for (const auto& [label, w] : windows_)
            if (gtk_window_is_active(w->window)) return label;
        return std::nullopt;
    }
    std::optional<std::string> window_url(const std::string& label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(w->view);
        return std::string(uri ? uri : "");
    }
    std::optional<Geometry> window_geometry(const std::string& label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        Geometry g;
        gtk_window_get_position(w->window, &g.x, &g.y);
        gtk_window_get_size(w->window, &g.width, &g.height);
        g.maximized = gtk_window_is_maximized(w->window);
        // Under Wayland the position is only the shadow's offset within the window.
        g.placed = !on_wayland();
        return g;
    }
    bool window_visible(const std::string& label) const override {
        auto* w = find(label);
        return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
    }
    std::optional<std::string> window_title(const std::string& label) const override {
        auto* w = find(label);
        if (!w) return std::nullopt;
        const char* title = gtk_window_get_title(w->window);
        return std::string(title ? title : "");
    }

    bool window_minimized(const std::string& label) const override {
        auto* w = find(label);
        GdkWindow* g = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
        if (g && GDK_IS_WAYLAND_WINDOW(g)) return w->maybe_minimized && !gtk_window_is_active(w->window);
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
    }

    // libnotify matches a click to its notification by the id the server's reply gave. Shown from another
    // thread, a click could be dispatched on the main thread before that id is stored, and be lost; shown
    // here, the click waits behind the show.
    common::Status show_notice(const Notice& notice) override {
        if (on_main_thread()) return notifier_.show(notice);
        auto answer = std::make_shared<std::promise<common::Status>>();
        auto future = answer->get_future();
        post([this, answer, notice] { answer->set_value(notifier_.show(notice)); });
        if (future.wait_for(NOTICE_WAIT) != std::future_status::ready)
            return common::unexpected("the main thread did not show the notification in time");
        return future.get();
    }
    void forget_notices() override { notifier_.forget_all(); }
    void set_notice_listener(NoticeListener listener) override { notifier_.set_listener(std::move(listener)); }

    void show_window(const std::string& label) override {
        with_window(label, [](Window& w) {
            w.maybe_minimized = false;
            gtk_widget_show(GTK_WIDGET(w.window));
        });
    }
    void unminimize_window(const std::string& label) override {
        with_window(label, [](Window& w) {
            w.maybe_minimized = false;
            gtk_window_deiconify(w.window);
        });
    }
    void focus_window(const std::string& label) override {
        with_window(label, [](Window& w) {
            w.maybe_minimized = false;
            // With the time of the event being handled, if any (a click's): under Wayland the activation
            // token of a second start or a notification click, once handed to GDK, goes with it instead.
            gtk_window_present_with_time(w.window, gtk_get_current_event_time());
            gtk_widget_grab_focus(GTK_WIDGET(w.view));
        });
    }
    void hide_window(const std::string& label) override {
        with_window(label, [](Window& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
    }
    void close_window(const std::string& label) override {
        with_window(label, [](Window& w) { gtk_window_close(w.window); });
    }
    void navigate(const std::string& label, const std::string& url) override {
        with_window(label, [url](Window& w) { webkit_web_view_load_uri(w.view, url.c_str()); });
    }
    void reload(const std::string& label) override {
        with_window(label, [](Window& w) { webkit_web_view_reload(w.view); });
    }
    void set_zoom(const std::string& label, double factor) override {
        with_window(label, [factor](Window& w) { webkit_web_view_set_zoom_level(w.view, factor); });
    }
    void set_title(const std::string& label, const std::string& title) override {
        with_window(label, [title](Window& w) { gtk_window_set_title(w.window, title.c_str()); });
    }
    void snapshot(const std::string& label, SnapshotDone done) override {
        auto* w = find(label);
        if (!w) return done(common::unexpected("no window " + label));
        gtk::snapshot_jpeg(w->view, std::move(done));
    }
    void set_badge(std::uint32_t count) override {
        if (app_) gtk::emit_badge(g_application_get_dbus_connection(G_APPLICATION(app_.get())), options_.app_id, count);
    }
    void print(const std::string& label, std::function<void(const std::string&)> failed) override;

    void eval(const std::string& label, const std::string& script, EvalDone done = {}) override {
        run_on_main([this, label, script, done = std::move(done)]() mutable {
            auto* w = find(label);
            if (!w) {
                if (done) done(common::unexpected("no window " + label));
                return;
            }
            evaluate(w->view, script, std::move(done));
        });
    }
    void eval_all(const std::string& script) override {
        run_on_main([this, script] {
            for (const auto& label : order_)
                if (auto* w = find(label)) evaluate(w->view, script, {});
        });
    }

    void set_page_script(std::string script) override { page_script_ = std::move(script); }
    void set_permission_gate(PermissionGate gate) override { gate_ = std::move(gate); }
    void set_command_handler(CommandHandler handler) override { handler_ = std::move(handler); }
    void set_listeners(Listeners listeners) override { listeners_ = std::move(listeners); }

    common::Status set_menubar(const std::vector<Menu>& menus) override {
        if (!menubar_) return common::unexpected("the shell is not running");
        return menubar_->set(menus);
    }
    bool append_to_menu(const std::string& title, const std::vector<MenuEntry>& entries) override {
        return menubar_ && menubar_->append(title, entries);
    }
    void set_window_list(const std::vector<WindowListEntry>& entries) override {
        if (menubar_) menubar_->set_window_list(entries);
    }
    void add_menu_listener(std::function<void(const std::string&)> listener) override {
        menu_listeners_.push_back(std::move(listener));
    }
    void set_spell_checking(bool enabled) override {
        run_on_main([this, enabled] {
            if (context_) webkit_web_context_set_spell_checking_enabled(context_, enabled);
        });
    }
    common::Status create_tray(const TraySpec& spec) override { return tray_.create(spec, options_.icon_theme_path); }
    void set_tray_text(std::size_t index, const std::string& text) override { tray_.set_text(index, text); }
    void set_tray_enabled(std::size_t index, bool enabled) override { tray_.set_enabled(index, enabled); }
    void set_tray_title(const std::string& title) override { tray_.set_title(title); }
    void ask(const Question& question, std::function<void(bool)> answer) override {
        run_on_main([question, answer = std::move(answer)]() mutable { gtk::ask(question, std::move(answer)); });
    }

    void exit(int code) override {
        exit_code_ = code;
        run_on_main([this] {
            if (app_) g_application_quit(G_APPLICATION(app_.get()));
        });
    }

    // ---- GtkShell ----
    common::Status start_gtk() override;
    int run(int argc, char** argv, SetupStep setup) override;

private:
    Window* find(const std::string& label) const {
        auto it = windows_.find(label);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    template <class F>
    void with_window(const std::string& label, F f) {
        run_on_main([this, label, f] {
            if (auto* w = find(label)) f(*w);
        });
    }

    static gboolean drain_queue(gpointer self_ptr) {
        auto* self = static_cast<Shell*>(self_ptr);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(self->queue_mutex_);
                if (self->queue_.empty()) break;
                job = std::move(self->queue_.front());
                self->queue_.pop_front();
            }
            auto status = Executor::run_guarded(job);
            if (!status) platform::logging::error("main-thread job failed: {}", status.error());
        }
        return G_SOURCE_REMOVE;
    }

    static void evaluate(WebKitWebView* view, const std::string& script, EvalDone done) {
        auto* data = done ? new EvalDone(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer user) {
                std::unique_ptr<EvalDone> done(static_cast<EvalDone*>(user));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!done) return;
                if (!value) {
                    (*done)(common::unexpected(std::string(error ? error->message : "script failed")));
                    return;
                }
                g_autofree char* json = jsc_value_to_json(value, 0);
                (*done)(std::string(json ? json : "null"));
            },
            data);
    }

    bool keeps_state(const std::string& label) const {
        return options_.window_state.keeps && options_.window_state.keeps(label);
    }
    void save_state(Window& w) {
        if (!keeps_state(w.label) || !options_.window_state.save) return;
        if (!gtk_widget_get_visible(GTK_WIDGET(w.window))) return;  // a hidden window keeps what it had
        if (auto g = window_geometry(w.label)) options_.window_state.save(w.label, *g);
    }

    void setup_context();
    void deliver_menu_event(const std::string& id) {
        for (const auto& listener : menu_listeners_) listener(id);
    }
    void on_invoke(Window& w, WebKitUserMessage* message);
    bool may_print(std::uint64_t page, const std::string& origin) const;

    static void on_initialize_web_extensions(WebKitWebContext* context, gpointer self_ptr);
    static void on_startup(GApplication*, gpointer self_ptr);
    static void on_activate(GApplication*, gpointer self_ptr);
    static void on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer self_ptr);
    static void on_shutdown(GApplication*, gpointer self_ptr);

    // The signals of a window and its web view; the data is the Window.
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer window);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer window);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window);
    static void on_ready_to_show(WebKitWebView* view, gpointer window);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer window);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window);
    static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer window);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer window);
    static void on_active_changed(GtkWindow* gtk_window, GParamSpec*, gpointer window);
    static void on_destroy(GtkWidget*, gpointer window);

    ShellOptions options_;
    std::thread::id main_thread_;
    State state_;
    WebKitWebContext* context_ = nullptr;
    GObjectHandle<WebKitWebContext> context_owner_;  // holds context_; outlives the windows
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    std::map<std::string, std::unique_ptr<Window>> windows_;
    std::vector<std::string> order_;
    std::string page_script_;
    PermissionGate gate_;
    CommandHandler handler_;
    // Where the pages' print calls ask before they reach WebKit (see may_print).
    PrintLine print_line_{[this](std::uint64_t page, const std::string& origin) { return may_print(page, origin); }};
    Listeners listeners_;
    SetupStep setup_;
    std::vector<std::function<void(const std::string&)>> menu_listeners_;
    std::unique_ptr<gtk::MenuBar> menubar_;
    gtk::Tray tray_{[this](const std::string& id) { deliver_menu_event(id); }};
    bool activated_once_ = false;
    bool gtk_started_ = false;
    std::string activation_token_;  // a Wayland launcher's, for this start
    int exit_code_ = 0;
    GtkNotifier notifier_{common::config::PRODUCT_NAME};
    // Near the end, so it ends early: jobs still running then may post to the queue and use the state.
    Executor executor_{2};
    // Last, so it is released first, before the executor stops and the windows' data goes.
    GObjectHandle<GtkApplication> app_;
};

void Shell::setup_context() {
    // The web view's data (cookies, local storage, IndexedDB, HSTS, caches) in folders of the app's own,
    // made private before this; cookies are kept on disk, so a site's sign-in outlives the app. Without
    // those folders nothing is kept.
    g_autoptr(WebKitWebsiteDataManager) data =
        options_.web_data_dir.empty()
            ? webkit_website_data_manager_new_ephemeral()
            : webkit_website_data_manager_new("base-data-directory", options_.web_data_dir.c_str(),
                                              "base-cache-directory", options_.web_cache_dir.c_str(), nullptr);
    if (!options_.web_data_dir.empty()) {
        const std::string cookies = options_.web_data_dir + "/cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
    context_owner_.reset(webkit_web_context_new_with_website_data_manager(data));
    context_ = context_owner_.get();
    webkit_web_context_register_uri_scheme(context_, APP_SCHEME, serve_app_page, nullptr, nullptr);
    auto* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, APP_SCHEME);
    webkit_security_manager_register_uri_scheme_as_local(security, APP_SCHEME);
    webkit_web_context_set_web_extensions_directory(context_, options_.webext_dir.c_str());
    // Without the print line, no page's print call goes on. A web process in WebKit's sandbox sees its
    // folder only when it is shown there, before the first one starts. The process ends without destructors
    // (main), so its folder is removed as the loop ends, and also when a signal or a fatal error ends it.
    if (auto listening = print_line_.listen(); !listening) {
        platform::logging::error("pages cannot print: {}", listening.error());
    } else {
        webkit_web_context_add_path_to_sandbox(context_, print_line_.folder().c_str(), TRUE);
        print_line_.remove_at_abrupt_end();
    }
    g_signal_connect(context_, "initialize-web-extensions", G_CALLBACK(&Shell::on_initialize_web_extensions), this);
    webkit_web_context_set_spell_checking_enabled(context_, options_.spell_checking);
    if (!options_.languages.empty()) {
        std::vector<const char*> languages;
        for (const auto& l : options_.languages) languages.push_back(l.c_str());
        languages.push_back(nullptr);
        webkit_web_context_set_preferred_languages(context_, languages.data());
    }
    gtk::connect_downloads(context_, [this](WebKitWebView* view) -> std::optional<std::pair<std::string, WindowHooks>> {
        for (const auto& [label, w] : windows_)
            if (w->view == view) return std::pair{label, w->hooks};
        return std::nullopt;
    });
}

void Shell::on_initialize_web_extensions(WebKitWebContext* context, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new("(sss)", self->page_script_.c_str(), self->print_line_.address().c_str(),
                               self->print_line_.token().c_str()));
}

common::Status Shell::build_window(const WindowSpec& spec) {
    if (!on_main_thread()) return common::unexpected("windows are built on the main thread");
    if (windows_.count(spec.label)) return common::unexpected("a window labelled " + spec.label + " already exists");
    if (!context_) return common::unexpected("the shell is not running");

    auto w = std::make_unique<Window>();
    w->shell = this;
    w->label = spec.label;
    w->hooks = spec.hooks;

    Window* opener = nullptr;
    if (spec.opener && !(opener = find(*spec.opener)))
        return common::unexpected("no window " + *spec.opener + " to open a pop-up for");
    w->opener = spec.opener;
    w->related = opener ? opener->related : spec.label;

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // One user content manager per view, a pop-up's too.
    g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
    // A pop-up's view is related to its opener's: same web process and session, so WebKit can load the
    // page's request into it and give the page its window.
    w->view = opener ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener->view, "settings",
                                                    settings, "user-content-manager", ucm, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings",
                                                    settings, "user-content-manager", ucm, nullptr));

    WindowSpec placed = spec;
    bool restored = false;  // a saved size is the window's own, menu bar included
    if (keeps_state(spec.label)) {
        if (auto saved = options_.window_state.load ? options_.window_state.load(spec.label) : std::nullopt) {
            restored = true;
            if (saved->placed) {
                placed.x = saved->x;
                placed.y = saved->y;
            }
            placed.width = std::max(saved->width, spec.min_width);
            placed.height = std::max(saved->height, spec.min_height);
            placed.maximized = saved->maximized;
        }
    }
    w->window = GTK_WINDOW(gtk_application_window_new(app_.get()));
    gtk_window_set_title(w->window, placed.title.c_str());
    // The label as the window's role: window managers and tests tell the app's windows apart by it.
    gtk_window_set_role(w->window, spec.label.c_str());
    w->min_width = placed.min_width;
    w->min_height = placed.min_height;
    if (restored) gtk_window_set_default_size(w->window, placed.width, placed.height);
    else ask_view_size(*w, placed.width, placed.height);
    GdkGeometry hints{};
    hints.min_width = placed.min_width;
    hints.min_height = placed.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (placed.x && placed.y) gtk_window_move(w->window, *placed.x, *placed.y);
    if (placed.maximized) gtk_window_maximize(w->window);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    gtk::MenuBar::add_window_actions(GTK_APPLICATION_WINDOW(w->window), w->view);
    gtk_widget_show(GTK_WIDGET(w->view));
    if (spec.zoom_hotkeys) gtk::enable_zoom_keys(w->view);

    Window* raw = w.get();
    g_signal_connect(w->view, "user-message-received", G_CALLBACK(&Shell::on_user_message), raw);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), raw);
    g_signal_connect(w->view, "create", G_CALLBACK(&Shell::on_create), raw);
    g_signal_connect(w->view, "ready-to-show", G_CALLBACK(&Shell::on_ready_to_show), raw);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Shell::on_load_changed), raw);
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&Shell::on_load_failed), raw);
    g_signal_connect(w->view, "notify::title", G_CALLBACK(&Shell::on_title_changed), raw);
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), raw);
    g_signal_connect(w->view, "print", G_CALLBACK(&Shell::on_print), raw);
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Shell::on_delete_event), raw);
    g_signal_connect(w->window, "notify::is-active", G_CALLBACK(&Shell::on_active_changed), raw);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Shell::on_destroy), raw);

    windows_[spec.label] = std::move(w);
    order_.push_back(spec.label);
    if (opener) {
        // WebKit loads the page's request into the pop-up, and says when it is ready to show.
        raw->show_when_ready = spec.visible;
        return {};
    }
    webkit_web_view_load_uri(raw->view, spec.url.c_str());
    if (spec.visible) gtk_widget_show(GTK_WIDGET(raw->window));
    return {};
}

gboolean Shell::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer window) {
    auto* w = static_cast<Window*>(window);
    if (g_strcmp0(webkit_user_message_get_name(message), "dovrel-invoke") != 0) return FALSE;
    w->shell->on_invoke(*w, message);
    return TRUE;
}

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer window) {
    auto* w = static_cast<Window*>(window);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        if (!gtk::should_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
        webkit_policy_decision_download(decision);
        return TRUE;
    }
    // A request for a new window goes on to "create", where the hook decides.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    Navigation nav = navigation_of(action, false);
    if (w->hooks.navigation && w->hooks.navigation(w->label, nav) == Decision::Ignore) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Every new window a page asks for (window.open, a link or a form with a target): the hook answers with a
// pop-up window it built for this one, whose view WebKit then loads the request into, or refuses.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer window) {
    auto* w = static_cast<Window*>(window);
    if (!w->hooks.new_window) return nullptr;
    PopupFeatures features;
    features.opener = w->label;
    auto label = w->hooks.new_window(w->label, navigation_of(action, true), features);
    Window* popup = label ? w->shell->find(*label) : nullptr;
    if (!popup || popup->opener != w->label) return nullptr;
    return GTK_WIDGET(popup->view);
}

// A pop-up is shown when WebKit has it ready, at the size and place its page asked for.
void Shell::on_ready_to_show(WebKitWebView* view, gpointer window) {
    auto* w = static_cast<Window*>(window);
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    if (asked.width > 0 && asked.height > 0) ask_view_size(*w, asked.width, asked.height);
    if (asked.x != 0 || asked.y != 0) gtk_window_move(w->window, asked.x, asked.y);
    if (w->show_when_ready) gtk_widget_show(GTK_WIDGET(w->window));
}

void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    auto* w = static_cast<Window*>(window);
    if (event == WEBKIT_LOAD_COMMITTED) {
        if (w->hooks.load_committed) w->hooks.load_committed(w->label);
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED || !w->hooks.load_finished) return;
    const char* uri = webkit_web_view_get_uri(view);
    w->hooks.load_finished(w->label, uri ? uri : "");
}

// A navigation that fails leaves the page that was there, as the pages expect: no error page.
gboolean Shell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

void Shell::on_title_changed(WebKitWebView* view, GParamSpec*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    if (!w->hooks.title_changed) return;
    const char* title = webkit_web_view_get_title(view);
    w->hooks.title_changed(w->label, title ? title : "");
}

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer window) {
    auto* w = static_cast<Window*>(window);
    // Its documents have ended with it.
    w->shell->print_line_.forget(webkit_web_view_get_page_id(w->view));
    if (!w->hooks.web_process_ended) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                            : "ended by the app";
    w->hooks.web_process_ended(w->label, why);
}

// A print request of a page's: WebKit's dialog opens for the one request of a print call under way in the
// page, which the gate let through, and outside any call only while no document of another origin runs
// script in the page or in the pages related to it, which could reach its frames.
gboolean Shell::on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    std::vector<std::uint64_t> reachable;
    for (const auto& [label, other] : w->shell->windows_)
        if (other->related == w->related) reachable.push_back(webkit_web_view_get_page_id(other->view));
    return w->shell->print_line_.take_request(webkit_web_view_get_page_id(view), reachable) ? FALSE : TRUE;
}

// A page's print call, from a document of `origin` in the page of that id, passes the gate as a call of
// PRINT_COMMAND from its window; the origin stands for the document's address, as all the gate reads of one
// is its origin.
bool Shell::may_print(std::uint64_t page, const std::string& origin) const {
    for (const auto& [label, w] : windows_) {
        if (webkit_web_view_get_page_id(w->view) != page) continue;
        Call call;
        call.command = PRINT_COMMAND;
        call.args_json = "null";
        call.window = label;
        call.frame_url = origin;
        return permitted(call, gate_).has_value();
    }
    return false;
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    w->shell->save_state(*w);
    auto& l = w->shell->listeners_;
    return l.window && l.window(w->label, WindowEvent::CloseRequested) ? TRUE : FALSE;
}

void Shell::on_active_changed(GtkWindow* gtk_window, GParamSpec*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    auto& l = w->shell->listeners_;
    const bool active = gtk_window_is_active(gtk_window);
    if (!active && on_wayland()) w->maybe_minimized = true;
    if (active) w->maybe_minimized = false;
    if (l.window) l.window(w->label, active ? WindowEvent::FocusGained : WindowEvent::FocusLost);
}

void Shell::on_destroy(GtkWidget*, gpointer window) {
    auto* w = static_cast<Window*>(window);
    Shell* shell = w->shell;
    std::string label = w->label;
    shell->print_line_.forget(webkit_web_view_get_page_id(w->view));
    // Leave the list first, so the listener sees the window gone.
    auto owned = std::move(shell->windows_[label]);
    shell->windows_.erase(label);
    std::erase(shell->order_, label);
    if (shell->listeners_.window) shell->listeners_.window(label, WindowEvent::Destroyed);
    // The web view may still signal while GTK tears it down: its data goes later.
    auto* keep = owned.release();
    shell->post([keep] { delete keep; });
}

void Shell::print(const std::string& label, std::function<void(const std::string&)> failed) {
    // From an idle source of its own, not from a job of the main-thread queue: the dialog runs a loop of its
    // own until it closes, and the queue must go on meanwhile.
    struct Request {
        Shell* shell;
        std::string label;
        std::function<void(const std::string&)> failed;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            if (Window* w = request->shell->find(request->label))
                gtk::run_print_dialog(w->view, w->window, std::move(request->failed));
            return G_SOURCE_REMOVE;
        },
        new Request{this, label, std::move(failed)}, nullptr);
}

// A JSON answer from this size on crosses in a memory file (on_invoke).
constexpr std::size_t ANSWER_IN_A_FILE_FROM = 64 * 1024;

void Shell::on_invoke(Window& w, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    // The message is held until its reply is sent, on the main thread.
    g_object_ref(message);
    Reply reply([this, message](bool ok, std::string payload) {
        // The answer's text is made ready on the answering thread, sparing the main thread a large answer's
        // pass and copy. A JSON answer crosses in ASCII: the web process reads it as one-byte text, where
        // any other character would make the whole text a two-byte string (a conversion and twice the size).
        // A large one crosses in a memory file beside the reply, with its terminating NUL: the web process
        // reads it into a buffer it keeps, where a message's own copies of megabytes, each into fresh
        // memory, cost it more than the reading. Should no memory file be had, it goes inside the message.
        std::shared_ptr<GUnixFDList> file;
        if (ok) {
            payload = common::text::escape_beyond_ascii(std::move(payload));
            int fd = payload.size() >= ANSWER_IN_A_FILE_FROM
                         ? memory_file_holding(payload.c_str(), payload.size() + 1)
                         : -1;
            if (fd >= 0) {
                file.reset(g_unix_fd_list_new_from_array(&fd, 1), g_object_unref);
                payload.clear();
            }
        } else if (!g_utf8_validate(payload.data(), static_cast<gssize>(payload.size()), nullptr)) {
            payload = common::text::decode_lossy(payload);
        }
        std::shared_ptr<GVariant> params(g_variant_ref_sink(g_variant_new("(bs)", ok, payload.c_str())),
                                         g_variant_unref);
        post([message, params, file] {
            GObjectHandle<WebKitUserMessage> held(message);
            webkit_user_message_send_reply(
                held.get(), file ? webkit_user_message_new_with_fd_list("dovrel-reply", params.get(), file.get())
                                 : webkit_user_message_new("dovrel-reply", params.get()));
        });
    });
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
        reply.error("malformed call");
        return;
    }
    const char* frame_uri = nullptr;
    const char* command = nullptr;
    g_variant_get_child(params, 0, "&s", &frame_uri);
    g_variant_get_child(params, 1, "&s", &command);
    // Bytes sent beside the arguments come as one sealed memory file; the command reads it on its own
    // thread. A descriptor that is not one is a malformed call.
    std::shared_ptr<const Body> body;
    if (GUnixFDList* fds = webkit_user_message_get_fd_list(message)) {
        if (g_unix_fd_list_get_length(fds) != 1 || !(body = Body::adopt(g_unix_fd_list_get(fds, 0, nullptr)))) {
            reply.error("malformed call");
            return;
        }
    }
    // The arguments are only copied here: the command decodes them on its own thread.
    GVariant* args = g_variant_get_child_value(params, 2);
    gsize size = 0;
    const char* text = g_variant_get_string(args, &size);
    std::string args_json(text, size);
    g_variant_unref(args);
    deliver(w.label, frame_uri, command, std::move(args_json), gate_, handler_, reply, std::move(body));
}

void Shell::on_startup(GApplication* app, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    // Closing windows never ends the app: the main window only hides; quitting is explicit.
    g_application_hold(app);
    self->setup_context();
    self->menubar_ = std::make_unique<gtk::MenuBar>(
        self->app_.get(), [self](const std::string& id) { self->deliver_menu_event(id); }, common::config::VERSION);
    if (self->setup_) {
        auto status = Executor::run_guarded([&] {
            auto result = self->setup_(*self);
            if (!result) throw std::runtime_error(result.error());
        });
        if (!status) fatal("Failed to setup app: error encountered during setup hook: " + status.error());
    }
}

void Shell::on_activate(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    // The first activation is this instance's own start; every later one is a second launch.
    if (!self->activated_once_) {
        self->activated_once_ = true;
        return;
    }
    if (self->listeners_.second_launch) self->listeners_.second_launch();
}

void Shell::on_shutdown(GApplication*, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    for (auto& [label, w] : self->windows_) self->save_state(*w);
}

void Shell::on_open(GApplication*, GFile** files, gint n, const gchar*, gpointer self_ptr) {
    auto* self = static_cast<Shell*>(self_ptr);
    // Links given to a second start: it is a second launch all the same.
    if (self->activated_once_ && self->listeners_.second_launch) self->listeners_.second_launch();
    self->activated_once_ = true;
    nlohmann::json urls = nlohmann::json::array();
    for (gint i = 0; i < n; ++i) {
        g_autofree char* uri = g_file_get_uri(files[i]);
        urls.push_back(uri ? uri : "");
    }
    if (self->listeners_.open_urls) self->listeners_.open_urls(common::json::dump(urls));
}

common::Status Shell::start_gtk() {
    if (gtk_started_) return {};
    if (!options_.program_name.empty()) g_set_prgname(options_.program_name.c_str());
    if (!options_.application_name.empty()) g_set_application_name(options_.application_name.c_str());
    // A Wayland launcher (or the browser of a link) hands its activation token over in XDG_ACTIVATION_TOKEN,
    // which GTK 3 does not read. It reads DESKTOP_STARTUP_ID (when the program is loaded, so setting it
    // now is too late), sends it on to the running instance with a second start's activation, and there
    // GDK activates the window with it: the launcher's token takes the same way (see application_type).
    // It does not go on to the programs the app starts.
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN")) {
        if (*token && !g_getenv("DESKTOP_STARTUP_ID")) activation_token_ = token;
        g_unsetenv("XDG_ACTIVATION_TOKEN");
    }
    // GTK reads no arguments of ours: the command line is the app's own (see run).
    g_autoptr(GError) error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error))
        return common::unexpected(std::string(error && error->message ? error->message : "GTK cannot start"));
    gtk_started_ = true;
    if (on_wayland()) {
        // A first start's window takes the focus with the launcher's token.
        if (!activation_token_.empty())
            gdk_wayland_display_set_startup_notification_id(gdk_display_get_default(), activation_token_.c_str());
        gpointer widget_class = g_type_class_ref(GTK_TYPE_WIDGET);
        g_signal_add_emission_hook(g_signal_lookup("map-event", GTK_TYPE_WIDGET), 0, set_app_id_when_mapped,
                                   g_strdup(options_.app_id.c_str()), g_free);
        g_type_class_unref(widget_class);
    }
    const std::size_t icon_bytes = static_cast<std::size_t>(options_.icon_size) * options_.icon_size * 4;
    if (options_.icon_size > 0 && options_.icon_rgba.size() == icon_bytes) {
        // The pixels live as long as the process: no copy.
        g_autoptr(GdkPixbuf) icon = gdk_pixbuf_new_from_data(options_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             options_.icon_size, options_.icon_size,
                                                             options_.icon_size * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
    }
    return {};
}

int Shell::run(int argc, char** argv, SetupStep setup) {
    setup_ = std::move(setup);
    if (auto started = start_gtk(); !started) fatal("GTK cannot start: " + started.error());
    app_.reset(GTK_APPLICATION(g_object_new(application_type(), "application-id", options_.app_id.c_str(), "flags",
                                            G_APPLICATION_HANDLES_OPEN, nullptr)));
    if (!activation_token_.empty())
        g_object_set_data_full(G_OBJECT(app_.get()), ACTIVATION_TOKEN_KEY, g_strdup(activation_token_.c_str()), g_free);
    g_signal_connect(app_.get(), "startup", G_CALLBACK(&Shell::on_startup), this);
    g_signal_connect(app_.get(), "activate", G_CALLBACK(&Shell::on_activate), this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(&Shell::on_open), this);
    g_signal_connect(app_.get(), "shutdown", G_CALLBACK(&Shell::on_shutdown), this);
    // GApplication sees the program and the links of the app's scheme only: any other argument (a file
    // name, an option it does not know, "--autostart", which start-up has read) would become a file to
    // open or stop the start, where a start, first or second, must simply go on.
    // Arguments that are not UTF-8 (a link's raw bytes) would be dropped by GLib on their way to the first
    // instance: invalid sequences become U+FFFD here, as the link's reader would make them anyway.
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        g_autofree char* valid = g_utf8_make_valid(argv[i], -1);
        if (i == 0 || is_link_of(valid, options_.link_scheme)) args.emplace_back(valid);
    }
    std::vector<char*> valid_argv;
    for (auto& a : args) valid_argv.push_back(a.data());
    valid_argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(app_.get()), static_cast<int>(args.size()), valid_argv.data());
    // No page prints any more; the caller may end the process at once.
    print_line_.stop();
    return status != 0 ? status : exit_code_;
}

}  // namespace

std::unique_ptr<GtkShell> GtkShell::create(const ShellOptions& options) { return std::make_unique<Shell>(options); }

}  // namespace shell
