// Files, zoom, capture and badge in the real app: a loopback site whose page drives the page object
// and reports back, a Downloads folder of the test's own (XDG user dirs), and the session bus watched
// by the test.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <httplib.h>

#include <filesystem>

#include "common/base64.h"

#include "gui/rig.h"
#include "support/temp_env.h"

using namespace gui;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// A loopback site: the page "/" runs `script` (with `report` in scope), "/files/<name>" serves fixed bytes.
class Origin {
public:
    // Returns only once the server is running, so url() names a live port and an app launched
    // afterwards can load the page.
    Origin(const std::string& script, std::map<std::string, std::string> files = {}) {
        // `script` runs only where window.dovrelDesktop exists. The reporting listener is added
        // before it, so a download event is reported before any listener that the script adds for
        // itself. settle() turns a refused promise into a report with ok false, so a chain of
        // calls goes on past a refusal.
        const std::string page = std::string(R"(<!doctype html><meta charset=utf-8><title>Site</title>
<style>html, body { margin: 0; height: 100%; background: rgb(0, 128, 255); }</style><body>
<script>
function report(o) { return fetch('/report', { method: 'POST', body: JSON.stringify(o) }); }
function settle(name, promise) {
  return promise.then(function (v) { return report({ kind: 'call', name: name, ok: true, value: v }); },
                      function (e) { return report({ kind: 'call', name: name, ok: false, error: String(e && e.message) }); });
}
window.addEventListener('dovrel-desktop:download', function (e) { report({ kind: 'download', detail: e.detail }); });
if (window.dovrelDesktop) {
)") + script + "\n}\n</script></body>";
        server_.Get("/", [page](const httplib::Request&, httplib::Response& res) { res.set_content(page, "text/html"); });
        for (const auto& [name, bytes] : files) {
            // The handler keeps its own copy of the bytes: `files` is gone when the constructor
            // returns, while requests come later on the server's threads.
            server_.Get("/files/" + name, [bytes = bytes](const httplib::Request&, httplib::Response& res) {
                res.set_content(bytes, "application/octet-stream");
            });
        }
        server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // Handlers run on the server's threads, so reports_ is touched only under mutex_.
                // A body that is not JSON is stored as a discarded value instead of throwing, and
                // wait_for passes over it because it is no object.
                std::lock_guard lock(mutex_);
                reports_.push_back(json::parse(req.body, nullptr, false));
            }
            changed_.notify_all();
            res.set_content("ok", "text/plain");
        });
        // Binding comes before the thread starts, so port_ is set once and is known before
        // anything reads it.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(5ms);
    }
    ~Origin() {
        // Stopping makes listen_after_bind return, which lets the join end. Both must happen
        // before the members that the handlers use are destroyed.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // The next report of that kind, in the order they came.
    std::optional<json> wait_for(const std::string& kind, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        // The predicate also consumes: it takes the oldest untaken report of the kind and leaves
        // other kinds for later calls. It is tested before any waiting, so a report that came
        // early is found at once; on a timeout the result is empty.
        changed_.wait_for(lock, timeout, [&] {
            for (auto& r : reports_) {
                if (r.is_object() && r.value("kind", "") == kind && !r.contains("taken")) {
                    // Copied before the mark is set, so the caller never sees the "taken" key.
                    found = r;
                    r["taken"] = true;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> reports_;
};

// A home whose XDG user dirs name a Downloads folder.
struct Home {
    Home() {
        fs::create_directories(downloads);
        fs::create_directories(home / ".config");
        // $HOME is written literally, for the reader of user-dirs.dirs to expand to the home it
        // runs with.
        EXPECT_TRUE(support::write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"));
    }
    std::unique_ptr<AppProcess> launch(const Origin& site) {
        return launch_app(home.path(), {}, {{"DOVREL_SITE_URL", site.url()}});
    }
    // Must stay declared before `downloads`, whose initialiser uses it.
    support::TempDir home;
    const std::string downloads = home / "Downloads";
};

// On the test's session bus: records the launcher entry's "Update" signals and serves a file manager
// (org.freedesktop.FileManager1) that records the items it is asked to show.
class Bus {
public:
    Bus() {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // GDBus delivers signals and method calls to the context that is the thread's default at
        // the time of subscribing or registering. With context_ pushed here, the callbacks later
        // run in loop_ on thread_.
        g_main_context_push_thread_default(context_);
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // A private connection rather than the process-wide shared one, so the destructor may
        // close it. The message bus flag makes GDBus introduce itself to the bus, which is needed
        // before it can own a name or receive signals.
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        EXPECT_TRUE(bus_);
        // No sender or object path is given, so an Update from any connection on the bus is
        // recorded.
        g_dbus_connection_signal_subscribe(bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr,
                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr);
        static const char XML[] =
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
        static const GDBusInterfaceVTable vtable{&Bus::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // The registration holds its own reference to the interface description, so this one can
        // go.
        g_dbus_node_info_unref(info);
        // The name is requested after the object is registered, so whoever finds the name finds
        // the object behind it. The call blocks without needing loop_, which is not running yet.
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, nullptr);
        EXPECT_TRUE(owned);
        if (owned) g_variant_unref(owned);
        // Pushing a context also acquires it for the thread, so it is released here before thread_
        // pushes it in its turn.
        g_main_context_pop_thread_default(context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
    }
    ~Bus() {
        // The order matters: once the loop has quit and the thread is joined, no callback can use
        // this object, and only then are the connection, loop and context released.
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    // The n-th record ("badge <entry> <count> <visible>", "show <uris...>"), waiting for it.
    std::optional<std::string> record(size_t n, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        // Reading does not consume, unlike Origin::wait_for: the same n gives the same record
        // again. Record 1 needs two records to have come. A timeout gives nullopt, which compares
        // unequal to any expected text.
        if (!changed_.wait_for(lock, timeout, [&] { return records_.size() > n; })) return std::nullopt;
        return records_[n];
    }

private:
    // Called from the D-Bus callbacks on thread_, while record() waits on the test's thread.
    void add(std::string record) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
        changed_.notify_all();
    }
    static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                          gpointer self) {
        const char* entry = nullptr;
        GVariant* props = nullptr;
        // "&s" borrows the text from params, but the dictionary comes with a reference of its own,
        // released below.
        g_variant_get(params, "(&s@a{sv})", &entry, &props);
        // A lookup leaves its variable alone when the key is absent or of another type, so a
        // signal without a count is recorded as -1 and one without "count-visible" as false.
        gint64 count = -1;
        gboolean visible = FALSE;
        g_variant_lookup(props, "count", "x", &count);
        g_variant_lookup(props, "count-visible", "b", &visible);
        static_cast<Bus*>(self)->add("badge " + std::string(entry) + " " + std::to_string(count) +
                                     (visible ? " true" : " false"));
        g_variant_unref(props);
    }
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self) {
        GVariantIter* uris = nullptr;
        const char* startup = nullptr;
        // The iterator is owned here and must be freed; the strings are borrowed from params. The
        // startup id is read but not recorded.
        g_variant_get(params, "(as&s)", &uris, &startup);
        std::string record = "show";
        const char* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri)) record += std::string(" ") + uri;
        g_variant_iter_free(uris);
        static_cast<Bus*>(self)->add(record);
        // ShowItems has no out arguments, so the reply is empty. It also ends the invocation,
        // which must not be used afterwards.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> records_;
};

// Every type is downloaded (the allowed types are saveDownload's alone), under a name without a folder, in
// the Downloads folder, numbered when taken.
TEST(Downloads, DownloadLinksOfAnyTypeLandUnderCleanNumberedNames) {
    // The explicit length keeps the \0 inside the text from ending it: 18 characters are written,
    // and the 19th byte is the literal's closing null.
    const std::string bytes = std::string("%PDF-1.4\n\0\xff binary", 19);
    // Each download event triggers the next click, so downloads run one at a time and both ids and
    // numbered names come in a fixed order.
    Origin site(R"(
var names = ['Report.PDF', 'Report.PDF', 'letter.docx', 'invite.ics', '../notes', '.'];
var a = document.createElement('a');
a.href = '/files/report';
document.body.appendChild(a);
var next = 0;
function click() { if (next < names.length) { a.download = names[next++]; a.click(); } }
window.addEventListener('dovrel-desktop:download', click);
click();
)", {{"report", bytes}});
    Home home;
    auto app = home.launch(site);
    // The second 'Report.PDF' gets its number before the extension, '../notes' loses its folder,
    // and '.' leaves no usable name, so the last part of the URL, "report", is taken.
    const char* expected[] = {"Report.PDF", "Report (1).PDF", "letter.docx", "invite.ics", "notes", "report"};
    int id = 0;
    for (const char* name : expected) {
        auto event = site.wait_for("download");
        ASSERT_TRUE(event) << name << "\n" << app->output();
        EXPECT_EQ((*event)["detail"], json({{"id", ++id}, {"name", name}}));
        EXPECT_EQ(support::read_file(home.downloads + "/" + name), bytes) << name;
    }
    // One file for each of the six clicks, and nothing else left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.downloads), fs::directory_iterator()), 6);
    EXPECT_TRUE(app->wait_output("download finished: " + site.url() + "files/report -> Some(\"" + home.downloads +
                                 "/Report (1).PDF\"), success=true"))
        << app->output();
}

TEST(Downloads, SavedDownloadsKeepTheirBytesTakeNumberedNamesAndShowInTheFileManager) {
    // Declared before the app is launched, so the file manager's name is already owned when
    // showDownload needs it.
    Bus bus;
    Origin site(R"(
var d = window.dovrelDesktop, ids = [];
window.addEventListener('dovrel-desktop:download', function (e) { ids.push(e.detail.id); });
var bytes = new Uint8Array(300);
for (var i = 0; i < bytes.length; i++) bytes[i] = (i * 7) & 255;
settle('path', d.saveDownload('../x/Report.pdf', bytes))
  .then(function () { return settle('buffer', d.saveDownload('Report.pdf', bytes.buffer)); })
  .then(function () { return settle('wide', d.saveDownload('wide.pdf', new Uint16Array([0x0102, 0x0304]))); })
  .then(function () { return settle('view', d.saveDownload('view.pdf', new DataView(bytes.buffer, 10, 5))); })
  .then(function () { return settle('object', d.saveDownload('x.pdf', {})); })
  .then(function () { return settle('text', d.saveDownload('x.pdf', '5')); })
  .then(function () { return settle('array', d.saveDownload('x.pdf', [1, 2, 300])); })
  .then(function () { return settle('surrogate', d.saveDownload('\uD800.pdf', bytes)); })
  .then(function () { return settle('exe', d.saveDownload('tool.exe', bytes)); })
  .then(function () { return settle('show', d.showDownload(ids[0])); })
  .then(function () { return settle('unknown', d.showDownload(99)); });
)");
    Home home;
    auto app = home.launch(site);
    std::map<std::string, json> calls;
    // The page makes eleven calls, one after the other. Download events that arrive in between
    // stay queued in `site` and are read further down.
    for (int i = 0; i < 11; ++i) {
        auto call = site.wait_for("call");
        ASSERT_TRUE(call) << app->output();
        calls[(*call)["name"]] = *call;
    }
    // The page's formula again, wrapping at 256: byte 36 is 252 and byte 37 is 259 & 255 = 3.
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 7) & 255));
    for (auto name : {"path", "buffer", "wide", "view", "show"}) EXPECT_EQ(calls[name]["ok"], true) << calls[name];
    EXPECT_EQ(support::read_file(home.downloads + "/Report.pdf"), bytes);
    EXPECT_EQ(support::read_file(home.downloads + "/Report (1).pdf"), bytes);
    // The array's memory is saved as it lies, low byte first: 0x0102 becomes 02 01. A conversion
    // element by element would give two bytes instead of four.
    EXPECT_EQ(support::read_file(home.downloads + "/wide.pdf"), std::string("\x02\x01\x04\x03"));
    // A view saves only its own window on the buffer: five bytes from offset 10, which are 70, 77,
    // 84, 91 and 98.
    EXPECT_EQ(support::read_file(home.downloads + "/view.pdf"), bytes.substr(10, 5));
    for (auto name : {"object", "text", "array"}) EXPECT_EQ(calls[name]["error"], "expected the file's bytes") << name;
    EXPECT_EQ(calls["surrogate"]["ok"], false);
    EXPECT_EQ(calls["exe"]["error"], "not a document the app saves");
    EXPECT_EQ(calls["unknown"]["error"], "unknown download");
    // Four saves succeeded; the refused ones must leave no file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.downloads), fs::directory_iterator()), 4);
    for (auto [id, name] : {std::pair{1, "Report.pdf"}, std::pair{2, "Report (1).pdf"}}) {
        auto event = site.wait_for("download");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["detail"], json({{"id", id}, {"name", name}}));
    }
    EXPECT_EQ(bus.record(0), "show file://" + home.downloads + "/Report.pdf");
    EXPECT_TRUE(app->wait_output("saved download: " + home.downloads + "/Report (1).pdf"));
}

TEST(Capture, SolidPageGivesAJpegOfTheViewInItsColour) {
    // The capture waits half a second after the size report, which gives the page time to be
    // painted.
    Origin site(R"(
report({ kind: 'size', width: innerWidth, height: innerHeight });
setTimeout(function () { settle('capture', dovrelDesktop.captureWindow()); }, 500);
)");
    Home home;
    auto app = home.launch(site);
    auto size = site.wait_for("size");
    auto call = site.wait_for("call");
    ASSERT_TRUE(size && call) << app->output();
    ASSERT_EQ((*call)["ok"], true) << *call;
    const std::string url = (*call)["value"];
    const std::string prefix = "data:image/jpeg;base64,";
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix.
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    auto jpeg = common::base64::decode(url.substr(prefix.size()));
    ASSERT_TRUE(jpeg);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(jpeg->data()), jpeg->size(), nullptr));
    // Closing tells the loader that the data is complete and reports a truncated picture as an
    // error.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The loader owns the picture, so it is released only after the last pixel has been read.
    GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_TRUE(picture);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), (*size)["width"].get<int>());
    EXPECT_EQ(gdk_pixbuf_get_height(picture), (*size)["height"].get<int>());
    // Rows are stepped by rowstride because they may be padded beyond width times channels. With
    // three channels and a width of 1280, the middle column starts 640 * 3 = 1920 bytes into its
    // row.
    const guchar* middle = gdk_pixbuf_get_pixels(picture) +
                           gdk_pixbuf_get_rowstride(picture) * (gdk_pixbuf_get_height(picture) / 2) +
                           gdk_pixbuf_get_n_channels(picture) * (gdk_pixbuf_get_width(picture) / 2);
    // JPEG is lossy, so each channel may be up to 8 off the page's background of rgb(0, 128, 255).
    EXPECT_NEAR(middle[0], 0, 8);
    EXPECT_NEAR(middle[1], 128, 8);
    EXPECT_NEAR(middle[2], 255, 8);
    g_object_unref(loader);
    EXPECT_TRUE(app->wait_output("captured "));
}

TEST(Badge, SetBadgeEmitsTheLauncherEntrysUpdate) {
    Bus bus;
    // The second call waits for the first one's answer, so the two updates have a fixed order.
    Origin site("dovrelDesktop.setBadge(5).then(function () { return dovrelDesktop.setBadge(0); });");
    Home home;
    auto app = home.launch(site);
    EXPECT_EQ(bus.record(0), "badge application://be.dovrel.desktop.desktop 5 true") << app->output();
    // A count of 0 is sent as an update that hides the badge.
    EXPECT_EQ(bus.record(1), "badge application://be.dovrel.desktop.desktop 0 false");
}

TEST(Zoom, StoredZoomIsClampedAppliedAndKeptOverARestart) {
    Origin site("report({ kind: 'width', width: window.innerWidth });");
    Home home;
    fs::create_directories(home.home / ".config/Dovrel");
    // Written before the first launch, with a zoom above the maximum of 3 that the checks below
    // expect.
    ASSERT_TRUE(support::write_file(home.home / ".config/Dovrel/desktop-settings.json", R"({"zoom": 7})"));
    // Both runs share one home: the first starts from the stored 7, the second from what the first
    // left behind.
    for (int run = 0; run < 2; ++run) {
        auto app = home.launch(site);
        auto width = site.wait_for("width");
        // innerWidth counts CSS pixels, so it shrinks as the zoom grows: 1280 / 3 is about 426.7,
        // and the tolerance of 2 covers rounding.
        ASSERT_TRUE(width) << app->output();
        // 1280 pixels at 300 %.
        EXPECT_NEAR((*width)["width"].get<double>(), 1280 / 3.0, 2) << run;
        auto saved = json::parse(support::read_file(home.home / ".config/Dovrel/desktop-settings.json"), nullptr, false);
        // The file must hold the clamped value, not the 7 it began with.
        EXPECT_EQ(saved.value("zoom", 0.0), 3.0) << saved;
    }
}

}  // namespace
