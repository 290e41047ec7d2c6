/*
 * Runs a program under strace and turns the trace into facts a test can check. file_calls parses
 * one traced run into lines and indexes, and unsynced_steps compares those indexes to judge the
 * order of syncs and renames. entry_changes lists the calls of an undisturbed run as points that
 * run_killed_at can then take one by one. The traces go to a temporary folder or to /dev/null,
 * apart from the program's own output.
 */
#include "syscall_trace.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "temp_env.h"

namespace support {
namespace {

const char* const ENTRY_CHANGES =
    "rename,renameat,renameat2,unlink,unlinkat,rmdir,symlink,symlinkat,link,linkat,fork,vfork,clone,clone3";

// The -f follows child processes too, and the -- keeps strace from taking the program's own
// arguments as options.
std::vector<std::string> strace_argv(std::vector<std::string> options, const std::vector<std::string>& argv) {
    options.insert(options.begin(), {"strace", "-f", "-qq", "-e", "signal=none"});
    options.push_back("--");
    options.insert(options.end(), argv.begin(), argv.end());
    return options;
}

// The lines of a trace file without their process ids.
std::vector<std::string> trace_lines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        size_t i = 0;
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        while (i < line.size() && line[i] == ' ') ++i;
        lines.push_back(line.substr(i));
    }
    return lines;
}

// The path strace shows for a descriptor ("5</a/b>" with -y), or the text of a quoted argument.
std::string path_of(const std::string& arg) {
    auto open = arg.find_first_of("<\"");
    if (open == std::string::npos) return {};
    auto close = arg.find(arg[open] == '<' ? '>' : '"', open + 1);
    return arg.substr(open + 1, close - open - 1);
}

}  // namespace

bool FileCalls::synced_between(const std::string& path, size_t after, size_t before) const {
    return std::any_of(synced.begin(), synced.end(),
                       [&](const auto& s) { return s.first == path && s.second > after && s.second < before; });
}

size_t FileCalls::rename_with(const std::string& text) const {
    for (size_t i : renames) {
        if (lines[i].find(text) != std::string::npos) return i;
    }
    return lines.size();
}

FileCalls file_calls(const std::vector<std::string>& argv, const Environment& env) {
    TempDir dir;
    run(strace_argv({"-s", "4096", "-y", "-o", dir / "trace", "-e",
                     "trace=open,openat,creat,mkdir,mkdirat,fsync,fdatasync,rename,renameat,renameat2"},
                    argv),
        env);
    FileCalls calls;
    calls.lines = trace_lines(dir / "trace");
    for (size_t i = 0; i < calls.lines.size(); ++i) {
        const std::string& line = calls.lines[i];
        const auto paren = line.find('(');
        // The last " = " is taken, because a path among the arguments may hold the same text.
        const auto equals = line.rfind(" = ");
        if (paren == std::string::npos || equals == std::string::npos) continue;
        const std::string call = line.substr(0, paren);
        const std::string args = line.substr(paren + 1, equals - paren - 1);
        const std::string result = line.substr(equals + 3);
        // With -y a successful open shows its result as 5</a/b>, while a failed one shows -1 and
        // no path. An open with O_CREAT counts as made even when the file was there before.
        if ((call == "open" || call == "openat" || call == "creat") &&
            (call == "creat" || args.find("O_CREAT") != std::string::npos) && result.find('<') != std::string::npos) {
            calls.made.push_back(path_of(result));
        } else if ((call == "mkdir" || call == "mkdirat") && result == "0") {
            // mkdirat(5</a>, "b", 0755) gives /a/b from its descriptor and name; mkdir("/a/b",
            // 0755) has no descriptor, so the quoted path is used alone.
            const std::string first = args.substr(0, args.find(", "));
            const std::string name = path_of(args.substr(args.find('"')));
            calls.made.push_back(first.find('<') != std::string::npos ? path_of(first) + "/" + name : name);
        } else if ((call == "fsync" || call == "fdatasync") && result == "0") {
            calls.synced.emplace_back(path_of(args), i);
        } else if (call.rfind("rename", 0) == 0 && result == "0") {
            calls.renames.push_back(i);
        }
    }
    return calls;
}

std::vector<std::string> unsynced_steps(const FileCalls& calls, const std::string& root, const std::string& version) {
    const std::string partial = root + "/versions/" + version + ".partial";
    // The quotes make the whole path match, so a rename of something inside the partial folder is
    // not taken for this one.
    const size_t renamed_in = calls.rename_with("\"" + partial + "\"");
    const size_t swapped = calls.rename_with("\"" + root + "/current\"");
    if (renamed_in == calls.lines.size() || swapped == calls.lines.size()) return {"no rename of the tree or of current"};
    std::vector<std::string> steps;
    size_t in_tree = 0;
    for (const auto& path : calls.made) {
        if (path != partial && path.rfind(partial + "/", 0) != 0) continue;
        ++in_tree;
        if (!calls.synced_between(path, 0, renamed_in)) steps.push_back(path + " renamed in before it was synced");
    }
    // Without this check, a trace with nothing made in the tree would pass the loop above
    // unnoticed.
    if (in_tree == 0) steps.push_back("nothing made in " + partial);
    // If the swap came before the rename, no line lies between the two and the step is reported.
    if (!calls.synced_between(root + "/versions", renamed_in, swapped)) steps.push_back("current swapped before versions/ was synced");
    if (!calls.synced_between(root, swapped, calls.lines.size())) steps.push_back("the swap of current not synced");
    return steps;
}

std::vector<KillPoint> entry_changes(const std::vector<std::string>& argv, const Environment& env) {
    TempDir dir;
    run(strace_argv({"-e", std::string("trace=") + ENTRY_CHANGES, "-o", dir / "trace"}, argv), env);
    std::map<std::pair<std::string, std::string>, int> counts;  // (process, call) -> calls made
    std::istringstream in(read_file(dir / "trace"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pid, rest;
        // Only the first word after the process id is needed. When strace splits a call in two,
        // the resumed half begins with "<..." and has no bracket in that word, so the call counts
        // once.
        fields >> pid >> rest;
        auto paren = rest.find('(');
        if (paren == std::string::npos) continue;
        ++counts[{pid, rest.substr(0, paren)}];
    }
    std::map<std::string, int> most;
    // strace counts when= in each process on its own, so the highest count matters and not the
    // sum: processes with 3 and 2 renames give points 1 to 3.
    for (const auto& [key, n] : counts) most[key.second] = std::max(most[key.second], n);
    std::vector<KillPoint> points;
    for (const auto& [call, n] : most) {
        for (int i = 1; i <= n; ++i) points.push_back({call, i});
    }
    return points;
}

// The trace goes to /dev/null so that it does not mix with the program's error output. Each
// process that reaches its own nth call is killed, not just the first.
RunResult run_killed_at(const KillPoint& point, const std::vector<std::string>& argv, const Environment& env) {
    return run(strace_argv({"-e", "trace=" + point.call, "-o", "/dev/null", "-e",
                            "inject=" + point.call + ":signal=KILL:when=" + std::to_string(point.nth)},
                           argv),
               env);
}

RunResult run_failing(const std::vector<Failure>& failing, const std::vector<std::string>& argv, const Environment& env) {
    // strace injects only into the calls it traces.
    std::vector<std::string> options = {"-o", "/dev/null"};
    std::string traced;
    for (const auto& f : failing) {
        // Failures of fsync and rename, for example, become trace=fsync,rename, with one inject
        // option for each.
        traced += (traced.empty() ? "" : ",") + f.call;
        options.insert(options.end(), {"-e", "inject=" + f.call + ":error=" + f.error});
    }
    options.insert(options.end(), {"-e", "trace=" + traced});
    return run(strace_argv(options, argv), env);
}

}  // namespace support
