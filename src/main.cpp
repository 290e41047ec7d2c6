// The program's entry point. Start-up first prepares what needs no service (log, site address, language,
// settings, login item, spell-checking default); then the desktop shell is assembled with its managed
// states and handlers, the built-in configuration is built on a thread of its own, and the event loop
// takes the main thread. When the loop starts in the instance that goes on running (never in a second start),
// what saves cut short left is removed and the set-up step (setup.cpp) runs.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/events.h"
#include "common/config.h"
#include "platform/keychain.h"
#include "platform/logging.h"
#include "bridge/permissions.h"
#include "platform/thread_name.h"
#include "platform/user_defaults.h"
#include "app/handlers.h"
#include "app/setup.h"
#include "shell/gtk_shell.h"
#include "shell/state.h"
#include "common/site.h"
#include "app/startup.h"
#include "app/window_state.h"
#include "windows/windows.h"


namespace {

// The built-in configuration: the permission authority, with the program's manifest and no grant yet.
struct Configuration {
    std::shared_ptr<bridge::permissions::Authority> authority;
};

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
Configuration build_configuration() {
    struct Job {
        Configuration result;
        bool failed = false;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            platform::name_this_thread("dovrel-config");
            auto* job = static_cast<Job*>(arg);
            try {
                bridge::permissions::manifests();
                job->result.authority = std::make_shared<bridge::permissions::Authority>();
            } catch (const std::exception&) {
                job->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (job.failed) shell::fatal("the generated configuration failed (panicked) during its creation");
    return job.result;
}

// The web-process extension, found relative to the program so that the tree can live anywhere: an
// installed or unpacked tree has it in <prefix>/lib/dovrel-desktop/webext beside <prefix>/bin; the build
// folder has it in webext/ beside the program.
std::string webext_dir() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    const auto installed = self.parent_path().parent_path() / "lib/dovrel-desktop/webext";
    if (std::filesystem::is_directory(installed, error)) return installed.string();
    return (self.parent_path() / "webext").string();
}

// Each page call that sends a file holds a descriptor, in the web process and here, until it is answered;
// the usual soft limit (1,024) is far below what the system allows. The web processes inherit it.
void raise_open_files_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away (a closed standard error pipe, a print queue child) must not end the app.
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_files_limit();
    // What this process and the web processes it starts create is the user's alone: WebKit and the
    // libraries below it (shader and font caches) make their files with the process's mask.
    ::umask(077);
    // The session bus and the Secret Service, whose entries the set-up step reads, are reached meanwhile.
    platform::keychain::connect_ahead();

    // The log, site address, language, settings and login item: nothing here needs the shell.
    auto started = app::startup::prepare(std::vector<std::string>(argv, argv + argc));
    if (!started) shell::fatal(started.error());
    app::startup::Prepared& prepared = *started;

    // The shell with its parts: single instance, deep links, window state (main only).
    shell::ShellOptions options;
    options.app_id = common::config::IDENTIFIER;
    options.program_name = common::config::PACKAGE_NAME;
    options.application_name = common::config::PRODUCT_NAME;
    options.link_scheme = common::config::IDENTIFIER;
    options.icon_rgba = common::config::window_icon();
    options.icon_size = common::config::WINDOW_ICON_SIZE;
    options.webext_dir = webext_dir();
    options.web_data_dir = prepared.web_data_dir;
    options.web_cache_dir = prepared.web_cache_dir;
    // A run from the build tree (the extension in webext/ beside the program) finds the tray's icon in the
    // sources; an installed one in the icon theme.
    if (std::filesystem::path(options.webext_dir).parent_path().filename() != "dovrel-desktop")
        options.icon_theme_path = DOVREL_ICON_DIR_SOURCE;
    options.languages = prepared.languages;
    options.spell_checking =
        platform::user_defaults::get_bool(platform::user_defaults::SPELL_CHECKING).value_or(true);
    const std::string state_file = app::window_state::file();
    options.window_state.keeps = app::window_state::keeps;
    options.window_state.load = [state_file](const std::string& label) { return app::window_state::load(state_file, label); };
    options.window_state.save = [state_file](const std::string& label, const shell::Geometry& g) {
        if (auto saved = app::window_state::save(state_file, label, g); !saved)
            platform::logging::info("window state not saved: {}", saved.error());
    };
    std::unique_ptr<shell::GtkShell> app = shell::GtkShell::create(options);
    if (!app) shell::fatal("error while building the Dovrel desktop app: the shell could not be made");

    // Managed states.
    auto& state = app->state();
    state.manage(std::make_shared<common::Site>(common::Site{prepared.site}));
    state.manage(std::make_shared<platform::i18n::Lang>(prepared.lang));
    state.manage(std::make_shared<SettingsState>(prepared.settings));
    state.manage(std::make_shared<windows::Zoom>());
    state.manage(std::make_shared<windows::PendingDownloads>());
    state.manage(std::make_shared<bridge::Downloads>());

    // The command handler, with the page script it serves. The window, second-launch and deep-link
    // listeners are set by the set-up step, before any of them can fire.
    bridge::install(*app, prepared.site);
    // Every menu event, application menu and tray alike, goes to the menu module first.
    app->add_menu_listener([&shell = *app](const std::string& id) { app::handlers::on_menu_event(shell, id); });

    // The built-in configuration.
    Configuration configuration = build_configuration();

    // The application: GTK on the display.
    if (auto started = app->start_gtk(); !started)
        shell::fatal("error while building the Dovrel desktop app: " + started.error());

    // Run; the set-up step runs when the loop starts.
    app::setup::Inputs inputs{prepared.site, prepared.auto_pair, prepared.show_window};
    auto authority = configuration.authority;
    int code = app->run(argc, argv, [inputs, authority](shell::App& app) {
        // Only here is this the app that goes on running: a second start has handed over and ended before, and
        // leaves the running app's saves in progress alone.
        app::startup::remove_interrupted_saves();
        return app::setup::run(app, inputs, *authority);
    });
    // The loop has ended: the process ends now, without waiting for background work still under way.
    std::fflush(nullptr);
    std::_Exit(code);
}
