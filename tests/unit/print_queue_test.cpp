// Handing a job to the print queue's program, with small shell scripts standing in for `lp`: the exact
// argument vector and bytes, its error text, a child that stops reading, floods its standard error, dies
// or hangs. The real `lp` against a private cupsd is in the integration tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include <cerrno>
#include <chrono>

#include "support/log_capture.h"
#include "support/temp_env.h"
#include "workstation/printing/lp.h"

namespace {

using namespace std::chrono_literals;
namespace lp = workstation::printing::lp;

struct Script {
    support::TempDir dir;
    std::string path = dir / "lp";
    explicit Script(const std::string& body) {
        EXPECT_TRUE(support::write_file(path, "#!/bin/sh\n" + body));
        chmod(path.c_str(), 0700);
    }
};

std::span<const unsigned char> bytes_of(const std::string& s) {
    return std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string outcome(const common::Expected<void, workstation::printing::PrintError>& r) {
    return r ? "ok" : r.error().text();
}

// No child of this process is left behind, running or unreaped.
void expect_no_child() {
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(PrintQueue, PassesTheArgumentsAsAVectorAndEveryByte) {
    support::TempDir out;
    Script lp("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out.path() + "/args'\ncat > '" + out.path() +
              "/data'\necho ignored on standard output\n");
    std::string job(300000, '\0');
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<char>(i * 31 + i / 7);
    EXPECT_EQ(outcome(lp::submit("queue; rm -rf / $HOME", bytes_of(job), {lp.path})), "ok");
    EXPECT_EQ(support::read_file(out / "args"), "-d\nqueue; rm -rf / $HOME\n-o\nraw\n-t\nDovrel attest\n");
    EXPECT_EQ(support::read_file(out / "data"), job);
    expect_no_child();
}

TEST(PrintQueue, FailuresCarryTheProgramsOwnText) {
    struct Case {
        const char* what;
        std::string script;
        size_t bytes;
        std::string text;
    };
    const std::vector<Case> cases{
        {"status 1 with its error text, trimmed", "cat >/dev/null\nprintf '  lp: Error - no such queue \\n\\n' >&2\nexit 1\n",
         10, "lp: lp: Error - no such queue"},
        {"invalid UTF-8 replaced", "printf 'bad \\377 byte' >&2\nexit 2\n", 10, "lp: bad \xEF\xBF\xBD byte"},
        // It reads nothing and exits while far more than a pipe holds is still to be written: the closed
        // pipe is an error of the write, not a signal, and its own text wins.
        {"closes its input early", "exec 0<&-\necho 'not accepting jobs' >&2\nexit 1\n", 1 << 20,
         "lp: not accepting jobs"},
        {"ends by a signal", "kill -9 $$\n", 10, "lp: "},
        {"status 0 without reading it all", "exec 0<&-\nexit 0\n", 1 << 20, "lp: Broken pipe"},
    };
    for (const auto& c : cases) {
        Script lp(c.script);
        EXPECT_EQ(outcome(lp::submit("q", bytes_of(std::string(c.bytes, 'x')), {lp.path})), c.text) << c.what;
    }
    expect_no_child();
}

TEST(PrintQueue, AFloodOnStandardErrorDoesNotBlockTheInput) {
    // The child writes 1 MiB of errors before it reads: both pipes must be served together.
    Script lp("head -c 1048576 /dev/zero | tr '\\0' e >&2\ncat >/dev/null\nexit 1\n");
    auto r = lp::submit("q", bytes_of(std::string(1 << 20, 'x')), {lp.path, 20s});
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_EQ(text.size(), 4 + lp::ERROR_KEPT);  // "lp: " and what is kept
    EXPECT_EQ(text.substr(0, 8), "lp: eeee");
    expect_no_child();
}

TEST(PrintQueue, AHungProgramIsStoppedAfterTheLimit) {
    support::LogCapture log;
    // Left alone, each would hold the call for an hour: that it returns at all is the limit at work.
    for (const char* script : {"exec sleep 3600\n", "cat >/dev/null\nexec 2>&-\nexec sleep 3600\n"}) {
        Script lp(script);
        EXPECT_EQ(outcome(lp::submit("q", bytes_of("data"), {lp.path, 300ms})), "lp: no progress for 0.3 s") << script;
    }
    EXPECT_EQ(log.count("lp made no progress for 0.3 s; stopped it"), 2u);
    expect_no_child();
}

// Talk on the standard error is no progress: a program that keeps writing there, after taking the job or
// instead of taking it, is stopped a limit after the last byte it took.
TEST(PrintQueue, TalkOnStandardErrorIsNoProgress) {
    support::LogCapture log;
    const char* scripts[] = {
        "cat >/dev/null\nwhile :; do echo still working >&2; sleep 0.05; done\n",
        "cat >/dev/null\nexec yes >&2\n",
        "exec yes >&2\n",
    };
    for (const char* script : scripts) {
        Script lp(script);
        EXPECT_EQ(outcome(lp::submit("q", bytes_of(std::string(1 << 20, 'x')), {lp.path, 300ms})),
                  "lp: no progress for 0.3 s")
            << script;
    }
    EXPECT_EQ(log.count("lp made no progress for 0.3 s; stopped it"), std::size(scripts));
    expect_no_child();
}

// The wait ends when the program itself ends, and its status decides, while a child it started keeps the
// standard error open (and would for an hour).
TEST(PrintQueue, TheProgramsOwnEndEndsTheWait) {
    const std::pair<std::string, std::string> cases[] = {
        {"exit 0\n", "ok"},
        {"echo 'queue gone' >&2\nexit 1\n", "lp: queue gone"},
        {"exec 0<&-\nexit 0\n", "lp: Broken pipe"},  // ended before taking the job
    };
    for (const auto& [tail, text] : cases) {
        support::TempDir out;
        const bool reads = tail.find("exec 0<&-") == std::string::npos;
        Script lp(std::string(reads ? "cat >/dev/null\n" : "") + "sleep 3600 0<&- &\necho $! > '" + (out / "child") + "'\n" + tail);
        EXPECT_EQ(outcome(lp::submit("q", bytes_of(std::string(1 << 20, 'x')), {lp.path, 10s})), text) << tail;
        const int child = std::atoi(support::read_file(out / "child").c_str());
        if (child > 1) kill(child, SIGKILL);
    }
    expect_no_child();
}

TEST(PrintQueue, AProgramThatCannotStart) {
    EXPECT_EQ(outcome(lp::submit("q", bytes_of("x"), {"/nonexistent/lp"})), "lp: No such file or directory");
}

}  // namespace
