// The desktop shell as the rest of the app sees it: one small interface over GTK 3 and WebKitGTK 4.1.
//
// Only src/shell/*.cpp and src/shell/extension/*.c call GTK or WebKit. Everything else (start-up, the
// set-up step, deep links, windows, the bridge, the services) talks to a `shell::App&`, so its logic runs in
// unit tests against `testing::FakeApp` (tests/support/fake_shell.h).
//
// What the shell offers:
// - Main thread. `post` queues a job to the main thread (one FIFO queue, jobs run in the order posted, from
//   any thread); `run_on_main` runs it at once when the caller is already on the main thread.
// - Managed state (`state()`, src/shell/state.h) and the runtime (`executor()`, src/shell/executor.h).
// - Windows with web views, by label ("main", "w1", ...). `build_window` runs on the main thread only; the
//   other window calls may be made from any thread: off the main thread they are carried there. A failing
//   call (no such window) does nothing.
// - Script evaluation in one window or in every window (`eval`, `eval_all`), in the page's main world.
// - Window hooks (`WindowHooks`): per window, the navigation decision, a page's request for a new window
//   (the shell never opens one by itself), load committed and finished, and title changes.
// - App-wide listeners (`Listeners`): window events (close request, destroyed, focus), a second launch, the
//   deep links of one opening (as a JSON array of URL texts), and the end of the event loop.
// - The command wire. The page script (`set_page_script`) is a JS expression that evaluates to a function;
//   the web-process extension calls it in the MAIN FRAME ONLY, in its main world, at each new document, with
//   one argument `invoke(cmd, args, body) -> Promise` (args must be JSON-serialisable; `body`, when given,
//   is a Uint8Array whose bytes travel beside them as a sealed memory file, `Call::body`). Each call
//   reaches the native side with the window's label and the calling frame's URL, passes the permission
//   gate (`set_permission_gate`: no gate refuses everything; its error text goes to the page as is) and
//   then the one command handler (`set_command_handler`), which answers through the one-shot `Reply` from
//   any thread. A handler that returns false gets "Command {} not found".
// - The application menu (one menu bar for every window, with a window list) and the tray (an indicator
//   with a menu); clicks on the program's own items of either reach every menu listener as an id text.
// - App pages: files compiled in from start/ (common::assets::find), served under the scheme APP_SCHEME; an app page
//   is recognised by that scheme alone, never by a host name.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "shell/body.h"
#include "shell/print_line.h"

namespace shell {

class State;
class Executor;

// The scheme of the app's own pages, and the address of the start page under it.
inline constexpr char APP_SCHEME[] = "dovrel-app";
inline constexpr char START_PAGE_URL[] = "dovrel-app://app/index.html";

// True when `url` is one of the app's own pages: its scheme (before the first ':', any case) is APP_SCHEME.
inline bool is_app_page(std::string_view url) {
    constexpr std::string_view scheme = APP_SCHEME;
    if (url.size() <= scheme.size() || url[scheme.size()] != ':') return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

// A failure that stops the start: writes `message` to the standard error (not the log file) and ends the
// process with status 101 at once, leaving no print line's folder behind.
[[noreturn]] inline void fatal(const std::string& message) {
    PrintLine::remove_marked();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// ---- the command wire ------------------------------------------------------------------------------------

// One page call as it reached the native side.
struct Call {
    std::string command;    // as the page sent it
    std::string args_json;  // the arguments as JSON text ("null" when none were given)
    std::string window;     // label of the calling window
    std::string frame_url;  // URL of the calling frame's document (always the main frame); for a page's print,
                            // the origin of the document that made the call
    std::shared_ptr<const Body> body;  // the bytes sent beside the arguments; none for most calls
};

// The one-shot answer to a call. Copies share one answer: the first `ok` or `error` wins, later ones are
// ignored. Callable from any thread. When the last copy goes away unanswered the page gets an error.
class Reply {
public:
    using Sink = std::function<void(bool ok, std::string payload)>;
    Reply() = default;
    explicit Reply(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}
    // Resolves the page's promise with this JSON text.
    void ok(std::string json) const { answer(true, std::move(json)); }
    // Rejects it with an Error whose message is `text`.
    void error(std::string text) const { answer(false, std::move(text)); }
    bool answered() const { return !shared_ || shared_->done.load(); }

private:
    struct Shared {
        explicit Shared(Sink s) : sink(std::move(s)) {}
        ~Shared() {
            if (!done.exchange(true) && sink) sink(false, "the command ended without an answer");
        }
        Sink sink;
        std::atomic<bool> done{false};
    };
    void answer(bool ok, std::string payload) const {
        if (shared_ && !shared_->done.exchange(true) && shared_->sink) shared_->sink(ok, std::move(payload));
    }
    std::shared_ptr<Shared> shared_;
};

// Returns whether it took the call (and will answer it through the reply).
using CommandHandler = std::function<bool(const Call&, const Reply&)>;
// Returns an error text to refuse the call with, or success to let it through.
using PermissionGate = std::function<common::Status(const Call&)>;
// A page's own window.print() or document.execCommand('print') passes the permission gate as a call of this
// command, without arguments, whose frame URL is the origin of the document whose script made it, before it
// reaches WebKit: refused, it goes no further. The shell's own print (`App::print`) is no page's call and
// passes no gate.
inline constexpr char PRINT_COMMAND[] = "plugin:webview|print";

// ---- windows ---------------------------------------------------------------------------------------------

struct Navigation {
    std::string url;  // WebKitGTK 4.1 does not say which frame navigates: iframes come here too
    bool user_gesture = false;  // started by a click or a key
    bool new_window = false;    // the page asked for another window (target=_blank, window.open)
};

enum class Decision { Allow, Ignore };

// What a page asked of the window it opens (window.open features); absent fields were not given.
struct PopupFeatures {
    std::optional<int> x, y, width, height;
    // The window whose page asked: the window built for the request becomes that page's pop-up.
    std::optional<std::string> opener;
};

// A download the web view starts by itself (a link with a download attribute, a response it cannot
// show). `id` tells the downloads of one run apart, two of one address included.
struct DownloadStarted {
    std::uint64_t id = 0;
    std::string url;
    std::string suggested_name;  // as the server or the page suggests it; may hold a path
};
struct DownloadEnded {
    std::uint64_t id = 0;
    std::string url;
    std::optional<std::string> path;  // the file written, when the web view names one
    bool success = false;
};

struct WindowHooks {
    // Every navigation of the window's frames; unset allows all.
    std::function<Decision(const std::string& label, const Navigation&)> navigation;
    // A page asked for a new window (a link or form with a target, window.open); unset refuses. The hook
    // answers with the label of a window it built with WindowSpec::opener set to `label` (the features
    // carry it), into which WebKit then loads the request itself, method, body and opener kept; or with
    // none to refuse.
    std::function<std::optional<std::string>(const std::string& label, const Navigation&, const PopupFeatures&)>
        new_window;
    // A load committed: the window shows a new document (a reload's too).
    std::function<void(const std::string& label)> load_committed;
    std::function<void(const std::string& label, const std::string& url)> load_finished;
    std::function<void(const std::string& label, const std::string& title)> title_changed;
    // A download starts: the hook gives the path of its file (which may already exist: it is replaced),
    // or none to cancel it. Unset cancels every download.
    std::function<std::optional<std::string>(const std::string& label, const DownloadStarted&)> download_started;
    std::function<void(const std::string& label, const DownloadEnded&)> download_ended;
    // The window's web process ended (a crash, its memory limit): its page is gone and the view blank until
    // something loads. `reason` in a few words ("crashed").
    std::function<void(const std::string& label, const std::string& reason)> web_process_ended;
};

struct WindowSpec {
    std::string label;
    std::string url;  // first document: a site address or an app page (START_PAGE_URL)
    std::string title = "Dovrel";
    int width = 1280, height = 820;
    int min_width = 375, min_height = 600;
    std::optional<int> x, y;  // position; unset lets the window manager choose
    bool maximized = false;
    bool visible = true;
    bool zoom_hotkeys = false;  // Ctrl with +, - and 0 zoom the web view itself
    // Set: the window takes a pop-up of that window's page. Its view is related to the opener's, `url` is
    // not loaded (WebKit loads the page's request), and it is shown once WebKit says it is ready, at the
    // size and place the page asked for.
    std::optional<std::string> opener;
    WindowHooks hooks;
};

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
    bool placed = true;  // false where the display server keeps the position to itself (Wayland): x, y mean nothing
};

enum class WindowEvent { CloseRequested, Destroyed, FocusGained, FocusLost };

struct Listeners {
    // Every window event. For CloseRequested, return true to refuse the close; the return is ignored otherwise.
    // A destroyed window has already left `window_labels()`.
    std::function<bool(const std::string& label, WindowEvent)> window;
    // The app was started again while it runs (any arguments).
    std::function<void()> second_launch;
    // Links opened with the app (deep links): a JSON array of the URL texts of one opening, in order.
    std::function<void(const std::string& payload)> open_urls;
};

// ---- system notifications --------------------------------------------------------------------------------

// One system notification. The caller gives the id; title and body are shown as written (escaped where the
// notification server would read markup).
struct Notice {
    std::int32_t id = 0;
    std::string title;
    std::string body;
    std::string open_label;  // the click's label, for servers that list the actions
};

// ---- application menu and tray ---------------------------------------------------------------------------

// The standard items of the application menu: the shell carries them out itself, on the window whose menu
// bar was used (the focused window when the action comes from elsewhere).
enum class StandardAction {
    CloseWindow, Minimize, Zoom, BringAllToFront, FullScreen,
    Undo, Redo, Cut, Copy, Paste, SelectAll, About,
};

struct MenuEntry {
    enum class Kind { Own, Standard, Toggle, Separator, Submenu };
    Kind kind = Kind::Own;
    std::string id;                   // Own: the id of its menu event; Toggle: names its action
    std::string text;
    std::vector<std::string> accels;  // GTK syntax ("<Primary>n"); the first is the one shown
    StandardAction standard{};        // Standard
    bool checked = false;             // Toggle: its state when made
    std::function<void(bool)> toggled;  // Toggle: the new state, on the main thread
    std::vector<MenuEntry> entries;   // Submenu
};

// One menu of the menu bar. The window list, when asked for, is a section at its end.
struct Menu {
    std::string title;
    std::vector<MenuEntry> entries;
    bool window_list = false;
};

// One entry of the window list: its event id is "window:" + label.
struct WindowListEntry {
    std::string label;
    std::string title;
    bool checked = false;
};

struct TrayEntry {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;  // the id of its menu event; empty: it sends none
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check: its mark when made
};

struct TraySpec {
    std::string id;     // the indicator's id
    std::string icon;   // an icon name of the icon theme
    std::string title;  // stands in for a tooltip
    std::vector<TrayEntry> entries;
};

// A question with a confirm and a cancel button, as a non-modal warning dialog.
struct Question {
    std::string title;
    std::string message;
    std::string confirm;
    std::string cancel;
};

// ---- the application handle ------------------------------------------------------------------------------

class App {
public:
    virtual ~App() = default;

    virtual State& state() = 0;
    virtual Executor& executor() = 0;

    virtual bool on_main_thread() const = 0;
    virtual void post(std::function<void()> job) = 0;
    void run_on_main(std::function<void()> job) {
        if (on_main_thread()) job();
        else post(std::move(job));
    }

    // Main thread only. Fails when the label is taken or the window cannot be made.
    virtual common::Status build_window(const WindowSpec& spec) = 0;
    // Main thread only.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual std::optional<std::string> focused_window() const = 0;
    virtual std::optional<std::string> window_url(const std::string& label) const = 0;
    virtual std::optional<Geometry> window_geometry(const std::string& label) const = 0;
    virtual bool window_visible(const std::string& label) const = 0;
    virtual std::optional<std::string> window_title(const std::string& label) const = 0;

    // Any thread; off the main thread carried there.
    virtual void show_window(const std::string& label) = 0;
    virtual void unminimize_window(const std::string& label) = 0;
    virtual void focus_window(const std::string& label) = 0;
    virtual void hide_window(const std::string& label) = 0;
    virtual void close_window(const std::string& label) = 0;
    virtual void navigate(const std::string& label, const std::string& url) = 0;
    virtual void reload(const std::string& label) = 0;
    virtual void set_zoom(const std::string& label, double factor) = 0;
    // Sets the window's title; nothing when there is no such window.
    virtual void set_title(const std::string& label, const std::string& title) {}
    // Main thread. A JPEG (quality 85) of the window's visible area; `done` runs on the main thread with
    // the bytes or an error text, or is dropped uncalled when the snapshot never completes.
    using SnapshotDone = std::function<void(common::Expected<std::string> jpeg)>;
    virtual void snapshot(const std::string& label, SnapshotDone done) { done(common::unexpected("no snapshots")); }
    // Main thread. The launcher's badge: the count, or none when 0.
    virtual void set_badge(std::uint32_t count) {}
    // Opens the system's print dialog for the window's page (never the page's own window.print, which the
    // page may have redefined). `failed` (optional) runs on the main thread with the error text.
    virtual void print(const std::string& label, std::function<void(const std::string& error)> failed = {}) {}

    // Runs `script` in the page's main world. `done` (optional) runs on the main thread with the result as
    // JSON text, or the error text; a missing window gives an error.
    using EvalDone = std::function<void(common::Expected<std::string>)>;
    virtual void eval(const std::string& label, const std::string& script, EvalDone done = {}) = 0;
    // In every window there is at this moment; failures are ignored.
    virtual void eval_all(const std::string& script) = 0;

    // Main thread only.
    virtual bool window_minimized(const std::string& label) const { return false; }

    // System notifications. `show_notice` waits for the notification server's answer (not on the main
    // thread) and gives its error text on failure. An action on a shown notice reaches the listener on the
    // main thread with the action's id ("tap" for a click on the notice itself) and the notice's id, until
    // `forget_notices` (any thread) drops every notice shown so far.
    using NoticeListener = std::function<void(const std::string& action, std::optional<std::int32_t> id)>;
    virtual common::Status show_notice(const Notice& notice) { return common::unexpected("no notification server"); }
    virtual void forget_notices() {}
    virtual void set_notice_listener(NoticeListener listener) {}

    // Set before the first window is built.
    virtual void set_page_script(std::string script) = 0;
    virtual void set_permission_gate(PermissionGate gate) = 0;
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_listeners(Listeners listeners) = 0;

    // Application menu. Main thread. Makes `menus` the menu bar of every window.
    virtual common::Status set_menubar(const std::vector<Menu>& menus) = 0;
    // Appends `entries` to the first menu of the menu bar titled `title`; false when there is none.
    virtual bool append_to_menu(const std::string& title, const std::vector<MenuEntry>& entries) = 0;
    // Replaces the window list. Main thread.
    virtual void set_window_list(const std::vector<WindowListEntry>& entries) = 0;
    // Every menu event (application menu and tray alike) goes to every listener, in the order added, on
    // the main thread.
    virtual void add_menu_listener(std::function<void(const std::string& id)> listener) = 0;
    // Spell checking while typing in every web view.
    virtual void set_spell_checking(bool enabled) = 0;

    // Tray. Main thread. No tray host on the desktop is not an error.
    virtual common::Status create_tray(const TraySpec& spec) = 0;
    // Changes the entry at `index` of the tray's menu; nothing when there is no tray or no such entry.
    virtual void set_tray_text(std::size_t index, const std::string& text) = 0;
    virtual void set_tray_enabled(std::size_t index, bool enabled) = 0;
    virtual void set_tray_title(const std::string& title) = 0;

    // Shows `question` and returns at once; `answer` runs later on the main thread with true for confirm.
    virtual void ask(const Question& question, std::function<void(bool confirmed)> answer) = 0;

    // Ends the event loop; the process exits with `code`. Any thread.
    virtual void exit(int code) = 0;
};

}  // namespace shell
