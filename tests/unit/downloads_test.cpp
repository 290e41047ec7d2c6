// Saved downloads and the web view's own downloads: the names files get, their creation without
// overwriting, writes that fail, and the end of a web-view download.
#include "bridge/downloads.h"
#include "windows/downloads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "bridge/events.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, SafeDownloadName) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Report.PDF", "Report.pdf"},
        {"../x/Report.pdf", "Report.pdf"},
        {"C:\\Users\\me\\Report.pdf", "Report.pdf"},
        {"a/b\\c.csv", "c.csv"},
        {"folder/", std::nullopt},
        {"Re<p>o:r\"t|?*.txt", "Report.txt"},
        {std::string("a\x01\x1f\x7f" "b.txt"), "ab.txt"},
        {"a\u0085\u009fb.txt", "ab.txt"},  // C1 controls
        {"  Report.pdf..  ", "Report.pdf"},
        {"Report.pdf. .", std::nullopt},  // dots, a blank, dots: the blank ends the name
        {"Report .pdf", "Report.pdf"},
        {"Report. pdf", std::nullopt},   // the blank stays in the extension
        {"\u00a0Caf\u00e9 \u2003.json\u3000", "Caf\u00e9.json"},  // Unicode blanks, letters kept
        {".pdf", std::nullopt},
        {".hidden.pdf", "hidden.pdf"},
        {"...pdf", std::nullopt},
        {"Report", std::nullopt},
        {"", std::nullopt},
        {"tool.exe", std::nullopt},
        {"page.html", std::nullopt},
        {"letter.docx", std::nullopt},
        {"archive.tar.gz", std::nullopt},
        {"a.b.XLSX", "a.b.xlsx"},
        {std::string("bad\xff.pdf"), "bad\ufffd.pdf"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(bridge::safe_download_name(in), out) << in;
    for (auto ext : bridge::DOWNLOAD_EXTENSIONS) {
        std::string upper(ext);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(bridge::safe_download_name("x." + upper), "x." + std::string(ext));
    }
}

// The web view's own downloads keep every type: only the safe form of the name is theirs.
TEST(DownloadNames, WebViewDownloadsKeepAnyExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"letter.docx", "letter.docx"},
        {"invite.ics", "invite.ics"},
        {"notes", "notes"},
        {"Report.PDF", "Report.PDF"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"../../.config/autostart/x.desktop", "x.desktop"},
        {"C:\\Users\\me\\tool.exe", "tool.exe"},
        {".bashrc", "bashrc"},
        {". .hidden", "hidden"},
        {std::string("a\x01" "b\x7f<c>.ics"), "abc.ics"},
        {"  name..  ", "name"},
        {"", "download"},
        {"...", "download"},
        {"folder/", "download"},
        {"\x01\x02", "download"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(windows::download_name(in), out) << in;
}

TEST(DownloadNames, HeaderIsPercentDecodedVisibleAscii) {
    EXPECT_EQ(bridge::name_from_header(std::nullopt), "");
    EXPECT_EQ(bridge::name_from_header("Caf%C3%A9%20x.pdf"), "Caf\u00e9 x.pdf");
    EXPECT_EQ(bridge::name_from_header("100%.pdf%2"), "100%.pdf%2");
    EXPECT_EQ(bridge::name_from_header("%FF.pdf"), "\ufffd.pdf");
    EXPECT_EQ(bridge::name_from_header("Caf\u00e9.pdf"), "");  // raw bytes instead of escapes
    EXPECT_EQ(bridge::name_from_header("a\nb.pdf"), "");
    testing::FakeApp app;
    for (std::optional<std::string> header : {std::optional<std::string>(), std::optional<std::string>("R\u00e9.pdf"),
                                              std::optional<std::string>("x.exe")}) {
        auto saved = bridge::save_download(app, "main", header, "bytes");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "not a document the app saves");
    }
}

TEST(DownloadFiles, CreateUniqueNumbersAndNeverOverwrites) {
    // Saves are linked in from an unnamed file, or renamed in from a hidden one where the file system has
    // no unnamed files: neither replaces what is there.
    for (bool unnamed : {true, false}) {
        support::TempDir dir;
        ASSERT_TRUE(support::write_file(dir / "Report.pdf", "old"));
        // A link at a name counts as taken and is not followed.
        ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "Report (1).pdf").c_str()), 0);

        // Several savers of one name at the same moment each get a file of their own.
        constexpr int SAVERS = 8;
        std::vector<std::string> paths(SAVERS);
        std::vector<std::thread> threads;
        for (int i = 0; i < SAVERS; ++i) {
            threads.emplace_back([&, i] {
                auto path = bridge::save_file(dir.path(), "Report.pdf", "content " + std::to_string(i), unnamed);
                paths[i] = path ? *path : path.error();
            });
        }
        for (auto& t : threads) t.join();
        std::set<std::string> distinct(paths.begin(), paths.end());
        EXPECT_EQ(distinct.size(), static_cast<size_t>(SAVERS));
        for (int i = 0; i < SAVERS; ++i) EXPECT_EQ(support::read_file(paths[i]), "content " + std::to_string(i)) << paths[i];
        EXPECT_EQ(support::read_file(dir / "Report.pdf"), "old");
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
        EXPECT_EQ(distinct.count(dir / "Report (2).pdf"), 1u);
        // Nothing else is left in the folder: the plain file, the link and the eight saves.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), SAVERS + 2) << unnamed;
    }

    support::TempDir dir;
    // A name without an extension (a web-view download's) is numbered without one.
    auto plain = bridge::create_unique(dir.path(), "notes");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->path(), dir / "notes");
    EXPECT_EQ(bridge::create_unique(dir.path(), "notes")->path(), dir / "notes (1)");
}

TEST(DownloadFiles, AllNumberedNamesTaken) {
    support::TempDir dir;
    ASSERT_TRUE(support::write_file(dir / "a.txt", ""));
    for (int n = 1; n <= 998; ++n) ASSERT_TRUE(support::write_file(dir / ("a (" + std::to_string(n) + ").txt"), ""));
    auto last = bridge::create_unique(dir.path(), "a.txt");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path(), dir / "a (999).txt");
    auto none = bridge::create_unique(dir.path(), "a.txt");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "too many files with that name");
    EXPECT_EQ(bridge::create_unique(dir / "missing", "a.txt").error(), "No such file or directory");
}

// A page's bytes arrive in a sealed memory file; one that could still change is refused.
TEST(DownloadFiles, PageBytesComeInASealedMemoryFile) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    EXPECT_FALSE(shell::Body::adopt(fds[0]));
    EXPECT_FALSE(shell::Body::adopt(support::memory_file("x", false)));
    EXPECT_FALSE(shell::Body::adopt(-1));

    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 12));
    auto body = shell::Body::adopt(support::memory_file(bytes));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), bytes.size());
    support::TempDir dir;
    // Read from its start each time: the same body saved twice gives two whole files.
    for (const char* name : {"a.pdf", "a (1).pdf"}) {
        auto saved = bridge::save_file(dir.path(), "a.pdf", body);
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(*saved, dir / name);
        EXPECT_TRUE(support::read_file(*saved) == bytes) << name;
    }
}

TEST(DownloadFiles, FailedWriteLeavesNoFile) {
    const std::string big(100000, 'x');
    const bridge::FileBytes sources[] = {big, shell::Body::adopt(support::memory_file(big))};
    for (const auto& bytes : sources) {
        support::TempDir dir;
        // A file-size limit makes the write stop part-way, as a full disk does.
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        auto saved = bridge::save_file(dir.path(), "big.pdf", bytes);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "File too large");
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// A save killed part-way leaves nothing under the document's name, so the next save takes that name
// again. The moment: a file-size limit in a child process, whose signal kills the child inside its write
// once the first 64 KiB are on disk. A hidden temporary that such a kill leaves goes at the next start.
TEST(DownloadFiles, SaveKilledPartWayLeavesNothingUnderTheName) {
    const std::string big(1 << 20, 'x');
    for (bool unnamed : {true, false}) {
        support::TempDir dir;
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::signal(SIGXFSZ, SIG_DFL);
            rlimit limit{65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
            (void)bridge::save_file(dir.path(), "big.pdf", big, unnamed);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;

        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
        if (unnamed) {
            EXPECT_TRUE(left.empty()) << left.front();
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].substr(0, 21), ".download.dovrel-tmp-") << left[0];
        }
        EXPECT_EQ(bridge::remove_interrupted_saves(dir.path()), unnamed ? 0 : 1);
        EXPECT_TRUE(fs::is_empty(dir.path()));

        auto again = bridge::save_file(dir.path(), "big.pdf", big, unnamed);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, dir / "big.pdf");
        EXPECT_TRUE(support::read_file(*again) == big);
    }
}

struct WebViewDownloads : ::testing::Test {
    WebViewDownloads() {
        app.state().manage(std::make_shared<windows::PendingDownloads>());
        app.state().manage(std::make_shared<bridge::Downloads>());
        app.windows["main"] = {};
        app.order.push_back("main");
    }
    void pending(std::uint64_t id, const std::string& path) {
        app.state().try_get<windows::PendingDownloads>()->paths[id] = path;
    }
    std::vector<std::string> announced() {
        std::vector<std::string> out;
        for (const auto& [label, script] : app.evals) out.push_back(label + " " + script.substr(script.find("{\"id\"")));
        return out;
    }
    testing::FakeApp app;
    support::TempDir dir;
};

TEST_F(WebViewDownloads, EndsAreAnnouncedByDownloadNotByAddress) {
    support::LogCapture log;
    bridge::DOWNLOAD_COUNTER = 1;
    const std::string url = "https://app.example.test/export?token=secret";
    // Two downloads of one address: each reports its own file.
    pending(1, dir / "a.pdf");
    pending(2, dir / "a (1).pdf");
    windows::on_download(app, "main", shell::DownloadEnded{2, url, std::nullopt, true});
    windows::on_download(app, "main", shell::DownloadEnded{1, url, dir / "x\"y.pdf", true});
    // Not announced: a failure, and an end of a download never seen that names no file.
    windows::on_download(app, "main", shell::DownloadEnded{3, url, std::nullopt, true});
    ASSERT_TRUE(support::write_file(dir / "empty.pdf", ""));
    ASSERT_TRUE(support::write_file(dir / "partial.pdf", "x"));
    pending(4, dir / "empty.pdf");
    pending(5, dir / "partial.pdf");
    windows::on_download(app, "main", shell::DownloadEnded{4, url, dir / "empty.pdf", false});
    windows::on_download(app, "main", shell::DownloadEnded{5, url, std::nullopt, false});

    EXPECT_EQ(announced(), (std::vector<std::string>{"main {\"id\":1,\"name\":\"a (1).pdf\"} }))",
                                                     "main {\"id\":2,\"name\":\"x\\\"y.pdf\"} }))"}));
    EXPECT_FALSE(fs::exists(dir / "empty.pdf"));  // the name holder of a failed download
    EXPECT_TRUE(fs::exists(dir / "partial.pdf"));
    EXPECT_TRUE(app.state().try_get<windows::PendingDownloads>()->paths.empty());
    EXPECT_EQ(log.count("download finished: https://app.example.test/export -> None, success=true"), 2u);
    EXPECT_EQ(log.count("download finished: https://app.example.test/export -> Some(\"" + dir.path() + "/x\\\"y.pdf\"), success=true"), 1u);
    EXPECT_EQ(log.count("success=false"), 2u);
    EXPECT_EQ(windows::debug_path(std::string("a\\b\n")), "Some(\"a\\\\b\\n\")");
}

}  // namespace
