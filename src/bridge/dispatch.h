// The one handler of page commands: matches the name, decodes the arguments by key, runs the command at
// once, as a task, or as a task whose work runs on the pool for blocking work, and answers exactly once
// through the reply (an exception or a failed pool job answers with its error text).
#pragma once

#include <string>

#include "common/expected.h"
#include "common/url.h"
#include "shell/app.h"

namespace bridge {

// True when the name is one of the nineteen commands (the reply is then answered, now or when its task
// ends); false for every other name, which is left unanswered to the shell.
bool dispatch(shell::App& app, const shell::Call& call, const shell::Reply& reply);

// The bodies of the two window commands.
// Opens a site-relative path in a new window: "a path on the site only", or the window's error text.
common::Status open_window(shell::App& app, const std::string& path);
// Closes every window but "main"; when called from another window, reloads and shows "main".
void signed_out(shell::App& app, const std::string& caller);

// Installs the page script and the dispatcher on the shell, before the first window is built.
void install(shell::App& app, const common::url::Url& site);

}  // namespace bridge
