// The UI-process half of the command wire without GTK: one call as the web-process extension sent it
// (the calling frame's URL, the command's name, its arguments as JSON text and the bytes sent beside them)
// goes through the permission gate to the command handler, and is answered exactly once. Neither the
// arguments nor the bytes are read here: the delivering thread is the main thread, so their decoding is the
// command's, on its own thread.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "shell/app.h"

namespace shell {

// The gate's verdict on a call. Fail-closed: without a gate nothing passes. A refusal is answered, never
// logged: the page's rejected promise is its only trace.
inline common::Status permitted(const Call& call, const PermissionGate& gate) {
    return gate ? gate(call) : common::Status(common::unexpected("Command " + call.command + " not allowed by ACL"));
}

inline void deliver(const std::string& window, const std::string& frame_url, std::string command,
                    std::string args_json, const PermissionGate& gate, const CommandHandler& handler,
                    const Reply& reply, std::shared_ptr<const Body> body = nullptr) {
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
    if (auto allowed = permitted(call, gate); !allowed) {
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
