// The UI-process half of the command wire without GTK: one call as the web-process extension sent it
// (the calling frame's URL, the command's name and its arguments as JSON text) goes through the permission
// gate to the command handler, and is answered exactly once; a refusal is also logged. The arguments are
// not read here: the delivering thread is the main thread, so their decoding is the command's, on its own
// thread.
#pragma once

#include <exception>
#include <string>

#include "platform/logging.h"
#include "shell/app.h"

namespace shell {

inline void deliver(const std::string& window, const std::string& frame_url, std::string command,
                    std::string args_json, const PermissionGate& gate, const CommandHandler& handler,
                    const Reply& reply) {
    if (command.empty()) {
        reply.error("malformed call");
        return;
    }
    Call call;
    call.window = window;
    call.frame_url = frame_url;
    call.command = std::move(command);
    call.args_json = std::move(args_json);
    // Fail-closed: without a gate nothing passes.
    common::Status allowed =
        gate ? gate(call) : common::Status(common::unexpected("Command " + call.command + " not allowed by ACL"));
    if (!allowed) {
        // Logged, since nothing else records it: a page object's method kept by another page and called once
        // its own document has gone reaches the gate this way, and that page never sees the answer (the
        // promise belongs to the gone document, whose reactions WebKit no longer runs).
        platform::logging::info("page call refused in window {} ({}): {}", window,
                                platform::logging::redact_url(frame_url), allowed.error());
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
