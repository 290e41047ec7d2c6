#include "bridge/dispatch.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "bridge/commands.h"
#include "bridge/downloads.h"
#include "bridge/external.h"
#include "bridge/page_script.h"
#include "bridge/services.h"
#include "common/json.h"
#include "platform/logging.h"
#include "shell/executor.h"
#include "shell/state.h"
#include "common/site.h"
#include "windows/badge.h"
#include "windows/capture.h"
#include "windows/windows.h"

namespace bridge {

namespace {

constexpr char NO_SERVICE[] = "the service is not running";

std::string json_text(const std::string& text) { return common::json::dump(nlohmann::json(text)); }

void answer(const shell::Reply& reply, const common::Status& status) {
    if (status) reply.ok("null");
    else reply.error(status.error());
}

void answer(const shell::Reply& reply, const common::Expected<std::string>& json) {
    if (json) reply.ok(*json);
    else reply.error(json.error());
}

// The page's arguments, read where the command runs (never on the main thread for a task or pool
// command). Text that is not JSON, or is nested too deep, is refused with the reader's reason.
common::Expected<Args> args_of(const shell::Call& call) {
    auto parsed = common::json::parse_strict(call.args_json);
    if (!parsed) return common::unexpected(fmt::format("invalid args for command `{}`: {}", call.command, parsed.error()));
    return Args(call.command, std::move(*parsed));
}

template <class T>
std::shared_ptr<T> service(shell::App& app) {
    return app.state().try_get<T>();
}

// Runs `work` as a task on the runtime, or on the pool that `runs` names: calls that may wait on the
// service have a pool of their own, so they never hold up local work. An exception thrown by the work
// answers with its text; a task the runtime refuses answers at once.
template <class Work>
void spawn(shell::App& app, Runs runs, const shell::Reply& reply, Work work) {
    auto done = [reply](common::Status status) {
        if (!status) reply.error(status.error());
    };
    auto& executor = app.executor();
    bool started = runs == Runs::Pool      ? executor.spawn_blocking(std::move(work), std::move(done))
                   : runs == Runs::Service ? executor.spawn_service(std::move(work), std::move(done))
                                           : executor.spawn(std::move(work), std::move(done));
    if (!started) reply.error("the runtime refused the command");
}

// A task that decodes its arguments, then hands the blocking work to the pool that `runs` names; the pool
// job answers.
template <class Decode>
void pool_command(shell::App& app, Runs runs, const shell::Call& call, const shell::Reply& reply, Decode decode) {
    spawn(app, Runs::Task, reply, [&app, runs, call, reply, decode]() mutable {
        auto args = args_of(call);
        if (!args) return reply.error(args.error());
        auto job = decode(app, call, *args, reply);
        if (job) spawn(app, runs, reply, std::move(*job));
    });
}

using Job = std::function<void()>;

// A request header's text by its name (any case), or none when absent or not a text.
std::optional<std::string> header(const nlohmann::json& headers, std::string_view name) {
    for (const auto& [key, value] : headers.items()) {
        if (key.size() == name.size() && value.is_string() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return value.get<std::string>();
    }
    return std::nullopt;
}

void run_at_once(shell::App& app, Id id, const shell::Call& call, const shell::Reply& reply) {
    // The three status reads.
    auto status = [&](auto service) {
        if (service) reply.ok(service->status());
        else reply.error(NO_SERVICE);
    };
    switch (id) {
        case Id::WorkstationStatus: return status(service<WorkstationCommands>(app));
        case Id::NotificationsStatus: return status(service<NotificationsCommands>(app));
        case Id::UpdateStatus: return status(service<UpdatesCommands>(app));
        default: break;
    }

    const auto parsed = args_of(call);
    if (!parsed) return reply.error(parsed.error());
    const Args& args = *parsed;
    switch (id) {
        case Id::OpenExternal: {
            auto url = args.text("url");
            if (!url) return reply.error(url.error());
            return answer(reply, open_external(app, *url));
        }
        case Id::ShowDownload: {
            auto id_arg = args.u32("id");
            if (!id_arg) return reply.error(id_arg.error());
            // Answered when the file manager has answered (on the main thread).
            return show_download(app, *id_arg, [reply](const common::Status& shown) { answer(reply, shown); });
        }
        case Id::SetBadge: {
            auto count = args.u32("count");
            if (!count) return reply.error(count.error());
            windows::badge::set(app, *count);
            return reply.ok("null");
        }
        case Id::SetNotificationNames: {
            auto show = args.boolean("show");
            if (!show) return reply.error(show.error());
            auto n = service<NotificationsCommands>(app);
            if (!n) return reply.error(NO_SERVICE);
            return answer(reply, n->set_show_names(app, *show));
        }
        default: return;
    }
}

// Task commands whose work runs on the pool: decode, look the service up, and return the pool job (or
// answer and return none).
std::optional<Job> pool_job(shell::App& app, Id id, const shell::Call& call, const Args& args,
                            const shell::Reply& reply) {
    auto fail = [&](const std::string& text) -> std::optional<Job> {
        reply.error(text);
        return std::nullopt;
    };
    switch (id) {
        case Id::OfflineCacheWrite: {
            auto cache = service<OfflineCacheCommands>(app);
            auto value = args.any("cache");
            if (!value) return fail(value.error());
            if (!cache) return fail(NO_SERVICE);
            return Job([cache, reply, value = std::move(*value)]() mutable {
                answer(reply, cache->write(std::move(value)));
            });
        }
        case Id::OfflineCacheWipe: {
            auto cache = service<OfflineCacheCommands>(app);
            auto member = args.optional_text("member");
            if (!member) return fail(member.error());
            if (!cache) return fail(NO_SERVICE);
            return Job([cache, reply, member = *member] {
                cache->wipe(member);
                reply.ok("null");
            });
        }
        case Id::OfflineCacheRead: {
            auto cache = service<OfflineCacheCommands>(app);
            if (!cache) return fail(NO_SERVICE);
            return Job([cache, reply] {
                auto value = cache->read();
                reply.ok(value ? *value : "null");
            });
        }
        case Id::PairWorkstation: {
            auto ws = service<WorkstationCommands>(app);
            auto code = args.text("code");
            if (!code) return fail(code.error());
            if (!ws) return fail(NO_SERVICE);
            return Job([&app, ws, reply, code = *code] { answer(reply, ws->pair(app, code)); });
        }
        case Id::WorkstationSignedIn: {
            auto ws = service<WorkstationCommands>(app);
            auto token = args.optional_text("accessToken");
            if (!token) return fail(token.error());
            if (!ws) return fail(NO_SERVICE);
            return Job([&app, ws, reply, token = *token] { answer(reply, ws->signed_in(app, token)); });
        }
        case Id::NotificationsSignedIn: {
            auto n = service<NotificationsCommands>(app);
            auto registration = args.registration("registration");
            if (!registration) return fail(registration.error());
            if (!n) return fail(NO_SERVICE);
            return Job([&app, n, reply, r = *registration] { answer(reply, n->signed_in(app, r)); });
        }
        case Id::NotificationsSignedOut: {
            auto n = service<NotificationsCommands>(app);
            if (!n) return fail(NO_SERVICE);
            return Job([&app, n, reply] {
                n->signed_out(app);
                reply.ok("null");
            });
        }
        // It checks with the service first, then installs.
        case Id::InstallUpdate: {
            auto u = service<UpdatesCommands>(app);
            if (!u) return fail(NO_SERVICE);
            // On success the app restarts before it answers.
            return Job([&app, u, reply] { answer(reply, u->install_and_restart(app)); });
        }
        default: return fail(NO_SERVICE);
    }
}

}  // namespace

common::Status open_window(shell::App& app, const std::string& path) {
    auto site = app.state().try_get<common::Site>();
    auto url = site ? site_path(site->url, path) : std::nullopt;
    if (!url) return common::unexpected("a path on the site only");
    auto opened = windows::open(app, *url);
    if (!opened) return common::unexpected(opened.error());
    return {};
}

void signed_out(shell::App& app, const std::string& caller) {
    // The window list is read on the main thread; the closes, the reload and the showing are posted there
    // in this order.
    app.run_on_main([&app, caller] {
        int closed = 0;
        for (const auto& label : app.window_labels()) {
            if (label == "main") continue;
            app.close_window(label);
            ++closed;
        }
        platform::logging::info("signed out: {} other window(s) closed", closed);
        if (caller != "main" && app.has_window("main")) {
            app.reload("main");
            windows::show_main(app);
        }
    });
}

bool dispatch(shell::App& app, const shell::Call& call, const shell::Reply& reply) {
    const Command* command = find_command(call.command);
    if (!command) return false;
    const Id id = command->id;
    // Refused before any work: the main thread only measures the text and the bytes beside it. saveDownload's
    // file has a limit of its own; bytes beside another command's arguments count with them.
    const std::uint64_t beside = call.body ? call.body->size() : 0;
    const bool file = id == Id::SaveDownload;
    std::optional<std::uint64_t> exceeded;
    if (call.args_json.size() + (file ? 0 : beside) > max_args_bytes(id)) exceeded = max_args_bytes(id);
    else if (file && beside > MAX_DOWNLOAD_BYTES) exceeded = MAX_DOWNLOAD_BYTES;
    if (exceeded) {
        reply.error(fmt::format("invalid args for command `{}`: larger than {} bytes", call.command, *exceeded));
        return true;
    }
    switch (command->runs) {
        case Runs::AtOnce:
            try {
                run_at_once(app, id, call, reply);
            } catch (const std::exception& e) {
                reply.error(e.what());
            }
            return true;
        case Runs::Task:
            if (id == Id::OpenWindow) {
                spawn(app, Runs::Task, reply, [&app, call, reply] {
                    auto args = args_of(call);
                    if (!args) return reply.error(args.error());
                    auto path = args->text("path");
                    if (!path) return reply.error(path.error());
                    answer(reply, open_window(app, *path));
                });
                return true;
            }
            if (id == Id::CaptureWindow) {
                // The task only asks: the snapshot or its time-out answers, on the main thread.
                spawn(app, Runs::Task, reply, [&app, call, reply] {
                    windows::capture::capture(app, call.window, [reply](common::Expected<std::string> url) {
                        if (url) reply.ok(json_text(*url));
                        else reply.error(url.error());
                    });
                });
                return true;
            }
            if (id == Id::SaveDownload) {
                // The file is written in the task itself.
                spawn(app, Runs::Task, reply, [&app, call, reply] {
                    auto args = args_of(call);
                    if (!args) return reply.error(args.error());
                    auto headers = args->raw_headers();
                    if (!call.body || !headers) return reply.error("expected the file's bytes");
                    answer(reply, save_download(app, call.window, header(*headers, FILENAME_HEADER), call.body));
                });
                return true;
            }
            if (id == Id::SignedOut) {
                spawn(app, Runs::Task, reply, [&app, call, reply] {
                    signed_out(app, call.window);
                    reply.ok("null");
                });
                return true;
            }
            break;
        case Runs::Pool:
        case Runs::Service:
            pool_command(app, command->runs, call, reply,
                         [id](shell::App& app, const shell::Call& call, const Args& args, const shell::Reply& reply) {
                             return pool_job(app, id, call, args, reply);
                         });
            return true;
    }
    return false;
}

void install(shell::App& app, const common::url::Url& site) {
    app.set_page_script(init_script(site));
    app.set_command_handler([&app](const shell::Call& call, const shell::Reply& reply) {
        return dispatch(app, call, reply);
    });
}

}  // namespace bridge
