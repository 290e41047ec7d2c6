// fake_service: the scriptable stand-in for the Dovrel service, as a program for end-to-end tests.
//
// Usage: fake_service [--port N] [--https] [--script FILE]
//   --port N       listen on 127.0.0.1:N; 0 (the default) picks a free port
//   --https        serve HTTPS with a throw-away self-signed certificate (clients that verify refuse it)
//   --script FILE  a JSON array of replies to script before serving (same objects as /__fake/enqueue)
// Once listening it prints the port on its own line on standard output (then flushes) and serves until it
// gets SIGINT or SIGTERM, or standard input reaches its end when started with --until-eof.
//
// Scripting over HTTP (these routes are never recorded):
//   POST /__fake/enqueue   body: one reply object or an array of them:
//       {"method": "POST", "path": "/api/v1/workstations/pair", "status": 200,
//        "body": "{\"token\":\"t\",...}", "headers": {"Content-Type": "application/json"},
//        "delay_ms": 0, "drop": false, "default": false}
//     "path" is the raw path without query; "default": true makes it the route's reply whenever its queue
//     is empty. A request without a scripted reply gets 404 {"detail":"not scripted"}.
//   GET  /__fake/requests  every recorded request, in order:
//       [{"method", "target" (with query), "path", "headers": ["Name: value", ...], "body"}]
//   POST /__fake/reset     forgets the recorded requests and every scripted reply
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "fake_service.h"
#include "temp_env.h"

int main(int argc, char** argv) {
    support::FakeService::Options options;
    std::string script;
    bool until_eof = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--https") {
            options.https = true;
        } else if (arg == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (arg == "--until-eof") {
            until_eof = true;
        } else {
            std::fprintf(stderr, "usage: fake_service [--port N] [--https] [--script FILE] [--until-eof]\n");
            return 2;
        }
    }

    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    support::FakeService fake(options);
    if (!fake.running()) {
        std::fprintf(stderr, "fake_service: cannot listen on port %u\n", options.port);
        return 1;
    }
    if (!script.empty()) {
        auto text = support::read_file(script);
        auto items = common::json::parse_strict(text);
        if (!items || !items->is_array()) {
            std::fprintf(stderr, "fake_service: %s is not a JSON array\n", script.c_str());
            return 1;
        }
        if (auto done = fake.script(*items); !done) {
            std::fprintf(stderr, "fake_service: %s: %s\n", script.c_str(), done.error().c_str());
            return 1;
        }
    }
    std::printf("%u\n", fake.port());
    std::fflush(stdout);

    if (until_eof) {
        // A helper thread turns the end of standard input into a stop signal.
        std::thread([] {
            char buffer[256];
            while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }
    int signal = 0;
    sigwait(&stop_signals, &signal);
    fake.stop();
    return 0;
}
