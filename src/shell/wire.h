// The UI-process half of the command wire without GTK: one call as the web-process extension sent it
// (the calling frame's URL, the command's name, its arguments as JSON text and the bytes sent beside them)
// goes through the permission gate to the command handler, and is answered exactly once; a refusal is also
// logged, once per window and command. Neither the arguments nor the bytes are read here: the delivering
// thread is the main thread, so their decoding is the command's, on its own thread.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/logging.h"
#include "shell/app.h"

namespace shell {

// The refused calls already logged: one line per window and command, so a page that calls in a loop cannot
// rotate the log away. Bounded: past MAX_ENTRIES pairs, no further refusal is logged.
class RefusalLog {
public:
    static constexpr std::size_t MAX_ENTRIES = 1024;
    // Of a command name this much tells it apart; a page's name can be as long as a message.
    static constexpr std::size_t NAME_BYTES = 256;

    // True the first time for this window and command, while there is room.
    bool first(const std::string& window, const std::string& command) {
        std::lock_guard lock(mutex_);
        if (seen_.size() >= MAX_ENTRIES) return false;
        return seen_.emplace(window, command.substr(0, NAME_BYTES)).second;
    }

private:
    std::mutex mutex_;
    std::set<std::pair<std::string, std::string>> seen_;
};

// The gate's verdict on a call; a refusal is logged. Fail-closed: without a gate nothing passes.
inline common::Status permitted(const Call& call, const PermissionGate& gate, RefusalLog& refusals) {
    common::Status allowed =
        gate ? gate(call) : common::Status(common::unexpected("Command " + call.command + " not allowed by ACL"));
    // Logged, since nothing else records it: a page object's method kept by another page and called once its
    // own document has gone reaches the gate this way, and that page never sees the answer (the promise
    // belongs to the gone document, whose reactions WebKit no longer runs); a refused window.print() has
    // no answer at all.
    if (!allowed && refusals.first(call.window, call.command))
        platform::logging::info("page call refused in window {} ({}): {}", call.window,
                                platform::logging::redact_url(call.frame_url), allowed.error());
    return allowed;
}

inline void deliver(const std::string& window, const std::string& frame_url, std::string command,
                    std::string args_json, const PermissionGate& gate, const CommandHandler& handler,
                    RefusalLog& refusals, const Reply& reply, std::shared_ptr<const Body> body = nullptr) {
    if (command.empty()) {
        reply.error("malformed call");
        return;
    }
    Call call;
    call.window = window;
    call.frame_url = frame_url;
    call.command = std::move(command);
    call.args_json = std::move(args_json);
    call.body = std::move(body);
    if (auto allowed = permitted(call, gate, refusals); !allowed) {
        reply.error(allowed.error());
        return;
    }
    bool taken = false;
    try {
        taken = handler && handler(call, reply);
    } catch (const std::exception& e) {
        reply.error(e.what());
        return;
    } catch (...) {
        reply.error("unknown error");
        return;
    }
    if (!taken) reply.error("Command " + call.command + " not found");
}

}  // namespace shell
