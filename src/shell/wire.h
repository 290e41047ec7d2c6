// The UI-process half of the command wire without GTK: one call as the web-process extension sent it
// (the calling frame's URL and the JSON text {"cmd":..,"args":..}) goes through the permission gate to the
// command handler, and is answered exactly once.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "shell/app.h"

namespace shell {

inline void deliver(const std::string& window, const std::string& frame_url, const std::string& text,
                    const PermissionGate& gate, const CommandHandler& handler, const Reply& reply) {
    Call call;
    call.window = window;
    call.frame_url = frame_url;
    auto body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
        reply.error("malformed call");
        return;
    }
    call.command = body["cmd"].get<std::string>();
    call.args_json = body.contains("args") ? common::json::dump(body["args"]) : "null";
    // Fail-closed: without a gate nothing passes.
    common::Status allowed =
        gate ? gate(call) : common::Status(common::unexpected("Command " + call.command + " not allowed by ACL"));
    if (!allowed) {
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
