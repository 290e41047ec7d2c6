// The UI process's end of the print line. A page's window.print() or document.execCommand('print') asks
// over it, from the web process and before anything reaches WebKit, whether the document whose script made
// the call may print, and says when the call has returned. WebKit's print request names no frame
// (`take_request`): during an allowed call it is that call's; outside any call it is the site's own (a print
// WebKit held until a document's loads ended, or a site script's print of a frame that runs no script) only
// while no document of an origin that may not print runs script where it could have made it. So each document
// that runs script is announced here before its first script, and those of such an origin are counted until
// they go. A connection that goes takes its calls with it; a counted document stays counted until its
// process says it is gone or its page is forgotten.
//
// The line is a Unix socket in a folder of its own that only this user can enter (made afresh, of a random
// name, in the user's runtime folder, else the system's temporary one), so no other user's process can even
// connect. A web process connects, presents the token it was handed at start ("hello <token>") at once,
// then asks one line at a time, each answered by one byte:
//   "begin <page id> <origin>"  '1': the call goes on to WebKit, and is under way; '0': it goes no further
//   "end <page id>"             the call that began last there has returned: '1' a request came during it
//   "open <page id> <document> <origin>"  a document that runs script appears (numbered by its process): '1'
//                               its origin may not print, and it is counted; '0' it may
//   "close <page id> <document>"  the counted document is gone: '1'; '0' it was not counted
// Only a process of this user that presented the token within HELLO_WAIT_MS is heard; anything else closes
// its connection. The web process waits for each answer without running its loop, so none of the page's
// tasks can run inside its call, and each line is heard here before any later request of WebKit's. Everything
// here runs in the main context that `listen` was called in.
#pragma once

#include <glib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace shell {

class PrintLine {
public:
    // Whether the document of that origin (the serialised origin, "null" when opaque), in the page of that
    // id, may print.
    using Judge = std::function<bool(std::uint64_t page, const std::string& origin)>;

    // A longer line closes its connection.
    static constexpr std::size_t LONGEST_LINE = 4096;
    // Connections beyond these are closed at once.
    static constexpr std::size_t CONNECTIONS_MAX = 64;
    // A connection that has not presented the token by then is closed.
    static constexpr unsigned HELLO_WAIT_MS = 1000;

    explicit PrintLine(Judge judge);
    ~PrintLine();
    PrintLine(const PrintLine&) = delete;
    PrintLine& operator=(const PrintLine&) = delete;

    // Opens the socket in a fresh folder, with a fresh token, heard in the thread-default main context. The
    // folder is made in the user's runtime folder when that is usable (the user's own, closed to others'
    // writes, writable), else in the system's temporary one. Beside the socket it holds a lock file, locked
    // (flock) while the line is open: the kernel lets the lock go when the process ends, however it ends, and
    // when it replaces itself by exec. First the folders of this user's lines whose lock is free are removed
    // from both places; a line that still runs, in whatever session, keeps its own.
    common::Status listen();
    // Closes every connection and the socket and removes the folder, as the destructor does: for a process
    // that ends without running destructors (std::_Exit).
    void stop();
    // Has the folder removed also when the process ends abruptly: by SIGTERM, SIGINT or SIGHUP left at their
    // default action (which then still ends it), or by `fatal`. One line per process: the last one marked.
    void remove_at_abrupt_end();
    // Removes the marked line's folder, if any (async-signal-safe); its process is ending.
    static void remove_marked() noexcept;
    const std::string& folder() const { return folder_; }    // what a web process's sandbox must show it
    const std::string& address() const { return address_; }  // the socket's path, in that folder
    const std::string& token() const { return token_; }

    // A print request of WebKit's from the page of that id: with a call under way there, true when the
    // innermost one has had no request yet; outside any call, when the page was announced on a connection
    // still open and no counted document is alive in `reachable` (the pages that could have made it, itself too).
    bool take_request(std::uint64_t page, const std::vector<std::uint64_t>& reachable);
    // The page is gone, or its web process has ended: its counted documents with it.
    void forget(std::uint64_t page);

private:
    struct Connection {
        PrintLine* line = nullptr;
        int fd = -1;
        GSource* source = nullptr;
        GSource* hello_timer = nullptr;  // until the token is presented
        std::string pending;  // what has come of the next line
        bool heard = false;   // the token was presented
        pid_t process = 0;    // the peer's: the numbers of its documents are its own
        // The allowed calls under way, per page, innermost last: whether a request came during each.
        std::map<std::uint64_t, std::vector<bool>> calls;
        std::set<std::uint64_t> pages;  // of the documents announced
    };

    static gboolean on_listener(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer connection);
    static gboolean on_hello_late(gpointer connection);
    void accept_all();
    // Reads what has come; false when the connection is to be closed.
    bool read_from(Connection& c);
    bool answer(Connection& c, std::string_view line);
    void close(Connection* c);
    common::Status open_in(const std::string& base, const std::string& token);

    Judge judge_;
    int listener_ = -1;
    int lock_ = -1;  // the folder's lock, held while the line is open
    GSource* listen_source_ = nullptr;
    GMainContext* context_ = nullptr;
    std::string folder_;
    std::string address_;
    std::string token_;
    std::vector<std::unique_ptr<Connection>> connections_;
    // The counted documents alive, per page: their process and number (it may say one is gone on a later connection).
    std::map<std::uint64_t, std::set<std::pair<pid_t, std::uint64_t>>> others_;
};

}  // namespace shell
