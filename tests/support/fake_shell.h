// A stand-in for the desktop shell in unit tests: records every window call, runs posted jobs when asked.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "shell/app.h"
#include "shell/executor.h"
#include "shell/state.h"

namespace testing {

// Plays the shell's App for unit tests without opening a window. Calls such as show_window() go
// through act() and run_on_main, change the entry in windows and add a line to calls; the queries
// read the same fields. Posted jobs wait in posted_ until the test calls drain(). Callbacks,
// questions, menus and badges are kept in public fields for the test to inspect or call, and the
// fail_ fields make the matching call report an error.
class FakeApp : public shell::App {
public:
    struct Window {
        shell::WindowSpec spec;
        std::string url;
        bool visible = false;
        double zoom = 1.0;
        bool minimized = false;
    };

    shell::State& state() override { return state_; }
    shell::Executor& executor() override { return executor_; }

    bool on_main_thread() const override { return main_thread; }
    void post(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(job));
    }
    // Runs the posted jobs in order (as the main loop would); returns how many ran.
    int drain() {
        // Takes one job at a time and runs it with the lock released, so a job may call post()
        // itself. What it posts runs in the same drain: one job that posts another gives a return
        // value of 2.
        int n = 0;
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(mutex_);
                if (posted_.empty()) return n;
                job = std::move(posted_.front());
                posted_.pop_front();
            }
            job();
            ++n;
        }
    }

    common::Status build_window(const shell::WindowSpec& spec) override {
        // While fail_build is set every build is refused, before anything is recorded.
        if (fail_build) return common::unexpected(*fail_build);
        // Checked before the assignment below, which would otherwise overwrite the state of the
        // open window and list its label twice.
        if (windows.count(spec.label)) return common::unexpected("a window labelled " + spec.label + " exists");
        windows[spec.label] = Window{spec, spec.url, spec.visible, 1.0};
        // The map sorts by label; order keeps the order of creation, which window_labels() and
        // eval_all() follow.
        order.push_back(spec.label);
        calls.push_back("build " + spec.label);
        return {};
    }
    std::vector<std::string> window_labels() const override { return order; }
    bool has_window(const std::string& label) const override { return windows.count(label) > 0; }
    std::optional<std::string> focused_window() const override { return focused; }
    std::optional<std::string> window_url(const std::string& label) const override {
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second.url;
    }
    std::optional<shell::Geometry> window_geometry(const std::string& label) const override {
        if (!windows.count(label)) return std::nullopt;
        // Known windows share the one geometry the test has set; an unknown label gets none.
        return geometry;
    }
    bool window_visible(const std::string& label) const override {
        auto it = windows.find(label);
        return it != windows.end() && it->second.visible;
    }

    bool window_minimized(const std::string& label) const override {
        auto it = windows.find(label);
        return it != windows.end() && it->second.minimized;
    }

    // System notifications: recorded (under their own lock: the poll thread shows them).
    common::Status show_notice(const shell::Notice& notice) override {
        std::lock_guard lock(notices_mutex_);
        if (fail_notice) return common::unexpected(*fail_notice);
        notices.push_back(notice);
        return {};
    }
    void forget_notices() override {
        std::lock_guard lock(notices_mutex_);
        // Only counts the call; the recorded notices stay for the test to read.
        ++notices_forgotten;
    }
    void set_notice_listener(NoticeListener listener) override { notice_listener = std::move(listener); }
    std::vector<shell::Notice> shown_notices() {
        std::lock_guard lock(notices_mutex_);
        return notices;
    }

    std::optional<std::string> window_title(const std::string& label) const override {
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second.spec.title;
    }
    void set_title(const std::string& label, const std::string& title) override {
        // Label and title are captured by value, so the job does not depend on the caller's
        // strings. The window is looked up when the job runs, and a label gone by then is ignored.
        // Nothing is added to calls.
        run_on_main([this, label, title] {
            if (auto it = windows.find(label); it != windows.end()) it->second.spec.title = title;
        });
    }

    void show_window(const std::string& label) override { act("show", label, [](Window& w) { w.visible = true; }); }
    // Leaves a trace in calls but does not change minimized, which stays as the test set it.
    void unminimize_window(const std::string& label) override { act("unminimize", label, [](Window&) {}); }
    void focus_window(const std::string& label) override {
        act("focus", label, [&](Window&) { focused = label; });
    }
    void hide_window(const std::string& label) override { act("hide", label, [](Window& w) { w.visible = false; }); }
    void close_window(const std::string& label) override {
        // The close is recorded before the window is erased, because act() skips labels it cannot
        // find; the other way round, calls would miss it.
        act("close", label, [](Window&) {});
        run_on_main([this, label] {
            windows.erase(label);
            order.erase(std::remove(order.begin(), order.end(), label), order.end());
        });
    }
    void navigate(const std::string& label, const std::string& url) override {
        // The target is part of the recorded text, so going to "/a" in window main leaves
        // "navigate /a main" in calls.
        act("navigate " + url, label, [url](Window& w) { w.url = url; });
    }
    void reload(const std::string& label) override { act("reload", label, [](Window&) {}); }
    void set_zoom(const std::string& label, double f) override { act("zoom", label, [f](Window& w) { w.zoom = f; }); }
    // Kept for the test to answer (or drop).
    void snapshot(const std::string& label, SnapshotDone done) override { snapshots.emplace_back(label, std::move(done)); }
    void set_badge(std::uint32_t count) override { badges.push_back(count); }
    void print(const std::string& label, std::function<void(const std::string&)> failed = {}) override {
        act("print", label, [this, failed](Window&) {
            // The failure goes to the callback, yet the print is still added to calls. For an
            // unknown label neither happens.
            if (fail_print && failed) failed(*fail_print);
        });
    }

    // The fake's main thread is every thread (main_thread), so evals may be recorded from executor jobs
    // while the test reads them: recording and reading go through evals_mutex_.
    void eval(const std::string& label, const std::string& script, EvalDone done = {}) override {
        run_on_main([this, label, script, done] {
            if (!windows.count(label)) {
                if (done) done(common::unexpected("no window " + label));
                return;
            }
            {
                std::lock_guard lock(evals_mutex_);
                evals.emplace_back(label, script);
            }
            // Called after the lock is released, so done may itself start an eval or read
            // evals_now(). The answer is the text "null", whatever the script.
            if (done) done(std::string("null"));
        });
    }
    void eval_all(const std::string& script) override {
        run_on_main([this, script] {
            std::lock_guard lock(evals_mutex_);
            // One entry per open window, in order of creation; with no window nothing is recorded.
            for (const auto& label : order) evals.emplace_back(label, script);
        });
    }
    // A copy of the evals recorded so far (safe while executor jobs still record).
    std::vector<std::pair<std::string, std::string>> evals_now() const {
        std::lock_guard lock(evals_mutex_);
        return evals;
    }

    void set_page_script(std::string script) override { page_script = std::move(script); }
    void set_permission_gate(shell::PermissionGate gate) override { this->gate = std::move(gate); }
    void set_command_handler(shell::CommandHandler handler) override { this->handler = std::move(handler); }
    void set_listeners(shell::Listeners l) override { listeners = std::move(l); }
    void exit(int code) override { exit_code = code; }

    common::Status set_menubar(const std::vector<shell::Menu>& menus) override {
        menubar = menus;
        return {};
    }
    bool append_to_menu(const std::string& title, const std::vector<shell::MenuEntry>& entries) override {
        for (auto& menu : menubar) {
            // Only the first menu with this title gets the entries; false tells the caller that
            // there is none.
            if (menu.title != title) continue;
            menu.entries.insert(menu.entries.end(), entries.begin(), entries.end());
            return true;
        }
        return false;
    }
    void set_window_list(const std::vector<shell::WindowListEntry>& entries) override { window_list = entries; }
    void add_menu_listener(std::function<void(const std::string&)> listener) override {
        menu_listeners.push_back(std::move(listener));
    }
    // A click on a menu item: every listener, in order.
    void menu_event(const std::string& id) {
        for (const auto& listener : menu_listeners) listener(id);
    }
    void set_spell_checking(bool enabled) override { spell_checking = enabled; }

    common::Status create_tray(const shell::TraySpec& spec) override {
        // On failure an earlier tray stays as it was.
        if (fail_tray) return common::unexpected(*fail_tray);
        tray = spec;
        return {};
    }
    void set_tray_text(std::size_t index, const std::string& text) override {
        // Without a tray, or with an index past its entries, the call is ignored: with three
        // entries only 0 to 2 have an effect.
        if (tray && index < tray->entries.size()) tray->entries[index].text = text;
    }
    void set_tray_enabled(std::size_t index, bool enabled) override {
        if (tray && index < tray->entries.size()) tray->entries[index].enabled = enabled;
    }
    void set_tray_title(const std::string& title) override {
        if (tray) tray->title = title;
    }
    void ask(const shell::Question& question, std::function<void(bool)> answer) override {
        // Nothing is answered here: the test calls the stored function with true or false to play
        // the user.
        questions.emplace_back(question, std::move(answer));
    }

    // What on_main_thread() reports, whichever thread asks; a test sets it to false to play a call
    // from another thread.
    bool main_thread = true;
    std::optional<std::string> fail_build;
    std::optional<std::string> fail_print;  // the error every print call reports
    std::map<std::string, Window> windows;
    std::vector<std::string> order;
    std::optional<std::string> focused;
    shell::Geometry geometry;
    std::vector<std::string> calls;  // "show main", "focus main", ... in the order they took effect
    std::vector<std::pair<std::string, std::string>> evals;
    std::vector<std::pair<std::string, SnapshotDone>> snapshots;
    std::vector<std::uint32_t> badges;
    std::string page_script;
    shell::PermissionGate gate;
    shell::CommandHandler handler;
    shell::Listeners listeners;
    std::optional<int> exit_code;
    std::optional<std::string> fail_notice;
    std::vector<shell::Notice> notices;  // read through shown_notices() while a thread may show more
    int notices_forgotten = 0;
    NoticeListener notice_listener;
    std::vector<shell::Menu> menubar;
    std::vector<shell::WindowListEntry> window_list;
    std::vector<std::function<void(const std::string&)>> menu_listeners;
    std::optional<bool> spell_checking;
    std::optional<std::string> fail_tray;
    std::optional<shell::TraySpec> tray;
    std::vector<std::pair<shell::Question, std::function<void(bool)>>> questions;

private:
    // Shared path of the window calls. The label is looked up when the job runs, so for a window
    // closed in between f is not called and nothing is recorded. For a known one f runs first,
    // then an entry such as "show main" is added to calls.
    template <class F>
    void act(const std::string& what, const std::string& label, F f) {
        run_on_main([this, what, label, f] {
            auto it = windows.find(label);
            if (it == windows.end()) return;
            f(it->second);
            calls.push_back(what + " " + label);
        });
    }

    shell::State state_;
    // Guards posted_ alone. Notices and evals have locks of their own, so recording one does not
    // hold up the others.
    std::mutex mutex_;
    std::mutex notices_mutex_;
    mutable std::mutex evals_mutex_;
    std::deque<std::function<void()>> posted_;
    // Last, so it goes first: its jobs still running at the end may post, read state and touch windows.
    shell::Executor executor_{1};
};

}  // namespace testing
