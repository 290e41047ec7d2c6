// The application menu and the tray as the desktop sees them: the menu bar and its actions that the app
// exports on the session bus, and the tray's registration with a tray host's watcher and its menu
// (com.canonical.dbusmenu), read and clicked as a panel would.
#include <gtest/gtest.h>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/config.h"
#include "gui/rig.h"
#include "menu/menu.h"
#include "platform/i18n.h"
#include "platform/keychain.h"
#include "support/desktop_bus.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/virtual_card.h"
#include "usb/emulated_bus.h"
#include "support/process.h"
#include "support/spawn.h"
#include "support/temp_env.h"
#include "workstation/strings.h"

using namespace gui;
namespace desktop = support::desktop;
using nlohmann::json;

namespace {

const std::string BUS = common::config::IDENTIFIER;  // the GApplication's name
// GApplication derives its object path from the application's identifier, with dots turned into
// slashes. BUS comes from the config while this path is written out, so a changed identifier needs
// a matching change here.
const std::string PATH = "/be/dovrel/desktop";

// The site's page reports its width in CSS pixels, which follows the zoom.
const char* const WIDTH_SCRIPT = R"(
window.addEventListener('resize', function () { report({ kind: 'width', w: window.innerWidth }); });
)";

// Polls until the bar has exactly `menus` top-level menus; the default 5 stands for File, Edit,
// View, Window and Help. The outcome of the wait is dropped and the last bar read is returned even
// after a timeout, so a test that depends on the full bar must check its size itself.
json wait_menubar(size_t menus = 5) {
    json bar;
    x11::wait_until([&] { return (bar = desktop::read_menubar(BUS, PATH)).size() == menus; });
    return bar;
}

// Builds the expected form of an item that goes through the shared "app.menu" action, where the
// target string tells one command from another. Without an accelerator the key is left out rather
// than set to null, because JSON equality also compares which keys are present.
json own(const char* label_key_text, const char* id, const char* accel = nullptr) {
    json j = {{"label", label_key_text}, {"action", "app.menu"}, {"target", id}};
    if (accel) j["accel"] = accel;
    return j;
}

const json SEP = {{"separator", true}};

TEST(AppMenu, MenuBarOverTheBusInEnglishAndFrench) {
    using platform::i18n::Key;
    using platform::i18n::Lang;
    // Env and the app live inside the loop body, so each language gets its own home, site and
    // process, and the app is destroyed before the Env it ran in.
    for (Lang lang : {Lang::En, Lang::Fr}) {
        SCOPED_TRACE(lang == Lang::En ? "en" : "fr");
        auto t = [lang](Key k) { return platform::i18n::t(lang, k); };
        Env env;
        env.site.start();
        auto app = env.launch({}, {{"LANGUAGE", lang == Lang::En ? "en" : "fr"}});
        json bar = wait_menubar();
        // Stops here if the wait ran out, since the lookups below need the whole bar.
        ASSERT_EQ(bar.size(), 5u) << bar << app->output();
        std::vector<std::string> titles;
        for (const auto& m : bar) titles.push_back(m["label"]);
        EXPECT_EQ(titles, (std::vector<std::string>{t(Key::File), t(Key::Edit), t(Key::View), t(Key::Window), t(Key::Help)}));

        // Compares the whole menu at once, so order, separators and accelerators all count. Close
        // goes to "win.close" with no target, as it belongs to one window, while the other three
        // are targets of the application-wide action.
        EXPECT_EQ(find_menu(bar, t(Key::File)),
                  json({own(t(Key::NewWindow), "new_window", "<Primary>n"), SEP, own(t(Key::Print), "print", "<Primary>p"),
                        SEP, {{"label", t(Key::CloseWindow)}, {"action", "win.close"}, {"accel", "<Primary>w"}}, SEP,
                        own(t(Key::QuitApp), "quit", "<Primary>q")}));
        EXPECT_EQ(find_menu(bar, t(Key::View)),
                  json({own(t(Key::ReloadPage), "reload", "<Primary>r"), own(t(Key::Back), "back", "<Primary>bracketleft"),
                        own(t(Key::Forward), "forward", "<Primary>bracketright"), SEP,
                        own(t(Key::ActualSize), "zoom_reset", "<Primary>0"), own(t(Key::ZoomIn), "zoom_in", "<Primary>equal"),
                        own(t(Key::ZoomOut), "zoom_out", "<Primary>minus"), SEP,
                        {{"label", t(Key::FullScreen)}, {"action", "win.fullscreen"}, {"accel", "F11"}}}));
        json edit = find_menu(bar, t(Key::Edit));
        // Edit is checked at its ends only: the first item, then the separator and the spelling
        // submenu that close it. Three is the smallest size at which these are distinct items, and
        // it keeps size() - 2 from wrapping round on an empty menu.
        ASSERT_GE(edit.size(), 3u) << edit;
        EXPECT_EQ(edit[0], json({{"label", t(Key::Undo)}, {"action", "win.undo"}, {"accel", "<Primary>z"}}));
        EXPECT_EQ(edit[edit.size() - 2], SEP);
        EXPECT_EQ(edit.back(), json({{"label", t(Key::SpellingAndGrammar)},
                                     {"submenu", {{{"label", t(Key::CheckWhileTyping)}, {"action", "app.spell-checking"}}}}}));
        json window = find_menu(bar, t(Key::Window));
        // Only items 0 and 2 are compared exactly; the entries for open windows vary and are
        // covered by the window list tests.
        ASSERT_GE(window.size(), 4u);
        EXPECT_EQ(window[0], json({{"label", t(Key::Minimize)}, {"action", "win.minimize"}}));
        EXPECT_EQ(window[2], json({{"label", t(Key::BringAllToFront)}, {"action", "app.bring-all-to-front"}}));
        EXPECT_EQ(find_menu(bar, t(Key::Help)),
                  json({own(t(Key::AppHelp), "help"), SEP, {{"label", t(Key::AboutApp)}, {"action", "app.about"}}}));
        // The spelling item is a toggle, so its action carries a state; on a fresh home it must
        // start switched on.
        EXPECT_EQ(desktop::action_state(BUS, PATH, "spell-checking"), json(true));
    }
}

TEST(AppMenu, NewWindowWindowListZoomAndQuit) {
    Env env;
    // The script makes the page report its width on every resize, which is how the test sees from
    // outside that a zoom took effect.
    env.site.start(WIDTH_SCRIPT);
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    const auto lang = platform::i18n::Lang::En;
    json bar = wait_menubar();
    // Each entry reads id=title. It is polled because the title comes from the page and may reach
    // the menu some time after the load report.
    EXPECT_TRUE(x11::wait_until([&] { return window_list(desktop::read_menubar(BUS, PATH), lang) ==
                                             std::vector<std::string>{"main=Site"}; }))
        << desktop::read_menubar(BUS, PATH);

    // Ctrl+N as the menu sends it: a new window "w1" on the site, listed after "main" and checked.
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "new_window"));
    // Kept outside the lambda because the same window is closed near the end of the test.
    // find_window gives 0 while there is no such window, and a window can exist before it is
    // mapped, hence the two conditions.
    unsigned long w1 = 0;
    ASSERT_TRUE(x11::wait_until([&] { return (w1 = x11::find_window(app->pid(), "w1")) != 0 && x11::viewable(w1); }))
        << app->output();
    // Waits for another "load", the one from w1's page: a wait takes the report it returns, so the
    // first window's load is already used up.
    ASSERT_TRUE(env.site.wait_for("load"));
    EXPECT_TRUE(x11::wait_until([&] { return window_list(desktop::read_menubar(BUS, PATH), lang) ==
                                             std::vector<std::string>{"main=Site", "w1=Site"}; }))
        << desktop::read_menubar(BUS, PATH);
    // The "window" action holds the id of the current window as its state, which is what puts the
    // check mark on one entry of the list.
    EXPECT_TRUE(x11::wait_until([&] { return desktop::action_state(BUS, PATH, "window") == json("w1"); }))
        << *desktop::action_state(BUS, PATH, "window");

    // Choosing "main" in the list focuses it.
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "window", "main"));
    EXPECT_TRUE(x11::wait_until([&] { return desktop::action_state(BUS, PATH, "window") == json("main"); }));

    // Zoom in and out act on the focused window and the setting. The width the pages reported last: a
    // page may report a resize of its own before the zoom's. Zoomed, the page's 1280 pixels wide view holds
    // that many CSS pixels divided by the factor, cut to a whole one.
    const int zoomed = static_cast<int>(1280 / (1.0 + menu::ZOOM_STEP));
    int width = 0;
    // Takes all waiting width reports without blocking and keeps the newest. `width` lives outside
    // the lambda, so a poll that finds nothing new returns the earlier value instead of 0.
    auto last_width = [&] {
        while (auto r = env.site.wait_for("width", 0ms)) width = (*r)["w"].get<int>();
        return width;
    };
    const std::string settings = env.home / ".config/Dovrel/desktop-settings.json";
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "zoom_in"));
    EXPECT_TRUE(support::eventually_equals(last_width, zoomed)) << app->output();
    // Polled apart from the width, since the page's resize and the write of the file are separate
    // effects. The search is on literal text, so it depends on the space after the colon and on
    // the number being written as 1.1.
    EXPECT_TRUE(x11::wait_until([&] { return support::read_file(settings).find("\"zoom\": 1.1") != std::string::npos; }))
        << support::read_file(settings);
    // The reset must return to the full 1280 and store 1.0, so going back to the default is also
    // written to the file.
    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "zoom_reset"));
    EXPECT_TRUE(support::eventually_equals(last_width, 1280));
    EXPECT_TRUE(x11::wait_until([&] { return support::read_file(settings).find("\"zoom\": 1.0") != std::string::npos; }));

    // Closing "w1" takes it out of the list.
    x11::request_close(w1);
    EXPECT_TRUE(x11::wait_until([&] { return window_list(desktop::read_menubar(BUS, PATH), lang) ==
                                             std::vector<std::string>{"main=Site"}; }));

    ASSERT_TRUE(desktop::activate_action(BUS, PATH, "menu", "quit"));
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
}

TEST(AppMenu, TheWindowListShowsTitlesAsWritten) {
    Env env;
    // GTK reads a single underscore in a menu label as a mnemonic mark and a double one as a
    // literal underscore. The title has both forms and an ampersand, so a label passed on without
    // escaping would come back changed.
    env.site.start("document.title = 'Verslag_2024 & __x_';");
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();
    EXPECT_TRUE(x11::wait_until([&] {
        return window_list(desktop::read_menubar(BUS, PATH), platform::i18n::Lang::En) ==
               std::vector<std::string>{"main=Verslag_2024 & __x_"};
    })) << desktop::read_menubar(BUS, PATH);
}

// Starts the app on the site and presses `keys` in its main window, as the user does, once the menu is there.
void press_in_main(Env& env, AppProcess& app, const std::string& keys) {
    // An ASSERT in a helper returns from the helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(env.site.wait_for("load")) << app.output();
    unsigned long main = x11::find_window(app.pid(), "main");
    ASSERT_NE(main, 0u);
    wait_menubar();
    // One xdotool run does both steps: --sync waits until the window really has the focus, and
    // only then is the key sent. The key goes to whichever window is focused, so without that wait
    // it could miss the app.
    auto sent = support::run({"xdotool", "windowfocus", "--sync", std::to_string(main), "key", keys});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
}

TEST(AppMenu, CtrlNFromTheKeyboardOpensAWindow) {
    Env env;
    env.site.start();
    auto app = env.launch();
    ASSERT_NO_FATAL_FAILURE(press_in_main(env, *app, "ctrl+n"));
    EXPECT_TRUE(x11::wait_until([&] { return x11::find_window(app->pid(), "w1") != 0; })) << app->output();
}

// File > Print and Ctrl+P open the shell's print dialog: a page that redefines window.print neither
// silences it nor is called.
TEST(AppMenu, CtrlPOpensThePrintDialogWhateverThePageDidToWindowPrint) {
    Env env;
    // The replaced function reports instead of printing, so a call to it leaves a trace the test
    // can look for.
    env.site.start("window.print = function () { report({ kind: 'page-print' }); };");
    auto app = env.launch();
    ASSERT_NO_FATAL_FAILURE(press_in_main(env, *app, "ctrl+p"));
    EXPECT_TRUE(close_print_dialog(app->pid())) << app->output();
    // A zero wait looks only at what has already arrived. It comes after the dialog was handled,
    // when a call made by the print command would already have happened.
    EXPECT_FALSE(env.site.wait_for("page-print", 0ms)) << "the page's own window.print was called";
    EXPECT_EQ(app->output().find("print failed"), std::string::npos) << app->output();
    EXPECT_TRUE(app->running());
}

TEST(Tray, RegistersAndItsItemsWork) {
    using platform::i18n::Key;
    using workstation::strings::Text;
    const auto lang = platform::i18n::Lang::En;
    auto t = [&](Key k) { return std::string(platform::i18n::t(lang, k)); };
    auto w = [&](Text k) { return std::string(workstation::strings::t(lang, k)); };

    // Built before the app is launched and, as locals go in reverse order, destroyed after it.
    // attach() has to succeed before labels, clicks or properties of the item are used.
    TrayRig tray;
    Env env;
    env.site.start();
    auto app = env.launch();
    ASSERT_TRUE(tray.attach()) << app->output();
    ASSERT_TRUE(env.site.wait_for("load")) << app->output();

    // The rows by index: 0 to 3 are status lines, 4, 7 and 10 separators, 5 and 6 open and
    // connect, 8 and 9 the login toggle and the log, 11 the version and 12 quit. The checks below
    // use these numbers, so a moved row changes them too. The version is written out and must
    // follow the app's.
    const std::vector<std::string> expected = {w(Text::NotPairedYet), w(Text::NoReader), w(Text::NoPrinter),
                                               w(Text::NoCardYet), "-", t(Key::OpenApp), w(Text::ConnectItem), "-",
                                               t(Key::OpenWindowAtLogin), w(Text::OpenLog), "-", "Dovrel 0.1.0",
                                               t(Key::QuitApp)};
    EXPECT_TRUE(x11::wait_until([&] { return tray.labels() == expected; })) << tray.layout();
    json layout = tray.layout();
    ASSERT_EQ(layout.size(), 13u);
    // The status lines and the version only inform, so they cannot be clicked; the remaining rows,
    // separators aside, can.
    for (int i : {0, 1, 2, 3, 11}) EXPECT_EQ(layout[i]["enabled"], false) << i;
    for (int i : {5, 6, 8, 9, 12}) EXPECT_EQ(layout[i]["enabled"], true) << i;
    EXPECT_EQ(layout[8]["toggle-type"], "checkmark");
    // In dbusmenu a toggle state of 1 means checked: the setting starts on, which is why the click
    // further down must write false.
    EXPECT_EQ(layout[8]["toggle-state"], 1);
    EXPECT_EQ(desktop::item_property(tray.bus, tray.item, "Title"), "Dovrel · " + w(Text::NotPairedYet));

    // Open: the hidden main window comes back.
    unsigned long main = x11::find_window(app->pid(), "main");
    x11::request_close(main);
    // The window must be seen to disappear first; otherwise the check after the click could pass
    // on a window that had not closed yet. The same X id is used throughout, so it must be hidden
    // and shown again, not replaced.
    ASSERT_TRUE(x11::wait_until([&] { return !x11::viewable(main); }));
    ASSERT_TRUE(tray.click(t(Key::OpenApp)));
    EXPECT_TRUE(x11::wait_until([&] { return x11::viewable(main); }));

    // Open at login: the setting flips in the file.
    const std::string settings = env.home / ".config/Dovrel/desktop-settings.json";
    ASSERT_TRUE(tray.click(t(Key::OpenWindowAtLogin)));
    EXPECT_TRUE(x11::wait_until([&] {
        return support::read_file(settings).find("\"open_window_at_login\": false") != std::string::npos;
    })) << support::read_file(settings);

    // The log, selected in the file manager.
    ASSERT_TRUE(tray.click(w(Text::OpenLog)));
    // The rig's panel also receives the request to show a file, so no real file manager is needed.
    // One request is expected, carrying a single file URI under this test's home.
    auto shown = tray.panel.wait_show_items(1);
    ASSERT_EQ(shown.size(), 1u) << app->output();
    EXPECT_EQ(shown[0], std::vector<std::string>{"file://" + env.home.path() + "/.local/state/Dovrel/dovrel.log"});

    // Quit from the tray reaches the menu's listener too, and the app ends once with 0.
    ASSERT_TRUE(tray.click(t(Key::QuitApp)));
    EXPECT_EQ(app->wait_exit(), 0) << app->output();
    EXPECT_EQ(app->output().find("menu quit: no focused window"), std::string::npos);
}

TEST(Tray, PairedShowsItsNameAndUnpairsAfterConfirmation) {
    using workstation::strings::Text;
    const auto lang = platform::i18n::Lang::En;
    auto w = [&](Text k) { return std::string(workstation::strings::t(lang, k)); };

    support::TempDir scratch;
    const std::string script = scratch / "service.json";
    // The service runs as its own process and reads its replies from a file: the GET gives the
    // workstation its name, and the DELETE accepts the unpairing with an empty 204.
    const json replies = json::array({
        {{"method", "GET"}, {"path", "/api/v1/workstations/me"}, {"status", 200},
         {"headers", {{"Content-Type", "application/json"}}},
         {"body", json({{"id", "ws-42"}, {"name", "Reception"}, {"scopes", json::array()}}).dump()}},
        {{"method", "DELETE"}, {"path", "/api/v1/workstations/me"}, {"status", 204}},
    });
    ASSERT_TRUE(support::write_file(script, replies.dump()));
    // Filled in by the start call; a port still at 0 means the service did not come up.
    int port = 0;
    auto service = start_scripted_service(script, scratch.path(), port);
    ASSERT_NE(port, 0) << service->output();
    const std::string api = "http://127.0.0.1:" + std::to_string(port);
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    // A token stored before the launch makes the app start out paired. It is filed under the API
    // address, so this string must be the same one passed as DOVREL_API_URL.
    ASSERT_TRUE(keychain->save(api, "tok-tray"));

    TrayRig tray;
    Env env;
    env.site.start();
    auto app = env.launch({}, {{"DOVREL_API_URL", api}});
    ASSERT_TRUE(tray.attach()) << app->output();
    const std::string paired_as = workstation::strings::fill(w(Text::PairedAs), {{"name", "Reception"}});
    EXPECT_TRUE(x11::wait_until([&] {
        auto l = tray.labels();
        // The size is tested first so that indexes 0 and 6 are in range if the layout is read
        // before it is complete. Pairing keeps the 13 rows: only the texts change, with Unpair
        // taking the place of Connect.
        return l.size() == 13 && l[0] == paired_as && l[6] == w(Text::UnpairItem);
    })) << tray.layout() << app->output();
    // The property is read as an optional, so the expected title is wrapped to match and a missing
    // property counts as unequal.
    EXPECT_TRUE(support::eventually_equals([&] { return desktop::item_property(tray.bus, tray.item, "Title"); },
                                           std::make_optional("Dovrel · " + paired_as)));

    // The unpair item asks first; confirming unpairs at the service and the lines follow.
    ASSERT_TRUE(tray.click(w(Text::UnpairItem)));
    unsigned long question = 0;
    ASSERT_TRUE(x11::wait_until([&] { return (question = x11::find_window(app->pid(), "question")) != 0 &&
                                             x11::viewable(question); }))
        << app->output();
    // Return presses the dialog's default button, which here has to be the one that confirms.
    auto sent = support::run({"xdotool", "windowfocus", "--sync", std::to_string(question), "key", "Return"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_TRUE(x11::wait_until([&] {
        auto l = tray.labels();
        return l.size() == 13 && l[0] == w(Text::NotPairedYet) && l[6] == w(Text::ConnectItem);
    })) << tray.layout() << app->output();
    httplib::Client client("127.0.0.1", port);
    // The scripted service lists the requests it received at this path. That shows the unpairing
    // reached the service, which the changed tray lines alone would not prove.
    auto recorded = client.Get("/__fake/requests");
    ASSERT_TRUE(recorded);
    bool deleted = false;
    for (const auto& r : json::parse(recorded->body))
        deleted = deleted || (r["method"] == "DELETE" && r["path"] == "/api/v1/workstations/me");
    EXPECT_TRUE(deleted) << recorded->body;
    auto left = keychain->load(api);
    // The outer check is that the lookup itself worked, the next that it found nothing; without
    // the first, a failing keychain could not be told from a removed token.
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);  // the token is gone from the keychain
}

// A paired workstation with the virtual reader of a private pcscd and an emulated USB printer (umockdev,
// whose library the app loads through umockdev-wrapper): the status lines show the reader, the printer
// and, after a card is read and posted, the outcome; unplugging the printer changes its line.
TEST(Tray, StatusLinesOfAWorkstationWithAReaderAPrinterAndACardRead) {
    using workstation::strings::Text;
    const auto lang = platform::i18n::Lang::En;
    auto w = [&](Text k) { return std::string(workstation::strings::t(lang, k)); };

    support::PcscdRig pcscd;
    auto started = pcscd.start();
    ASSERT_TRUE(started) << started.error();
    usb_rig::EmulatedBus bus;  // sets UMOCKDEV_DIR, which the app inherits
    const auto printer = usb_rig::plain_printer();
    bus.add(printer);

    support::FakeService service;
    service.set_default("GET", "/api/v1/workstations/me",
                        support::FakeReply::json(200, json({{"id", "ws-7"}, {"name", "Desk 2"}, {"scopes", json::array()}}).dump()));
    service.set_default("PUT", "/api/v1/workstations/me/printers", support::FakeReply{204});
    support::FakeReply no_job{204};
    // The empty "no job" answer is held back for a second, so an app that asks again straight
    // after each answer does not flood the service with requests.
    no_job.delay = 1s;
    service.set_default("GET", "/api/v1/workstations/me/print-jobs/next", no_job);
    service.set_default("POST", "/api/v1/card-reads/chip",
                        support::FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
    auto keychain = platform::keychain::secret_service(common::config::IDENTIFIER);
    ASSERT_TRUE(keychain->save(service.base_url(), "tok-lines"));

    TrayRig tray;
    Env env;
    env.site.start();
    // Started through the wrapper rather than env.launch(), so the site and API addresses are
    // passed by hand; the home is still the one from env.
    auto app = launch_command(env.home.path(), {UMOCKDEV_WRAPPER, std::string(DOVREL_BINARY_DIR) + "/dovrel-desktop"},
                              {{"DOVREL_SITE_URL", env.site.url()}, {"DOVREL_API_URL", service.base_url()}});
    ASSERT_TRUE(tray.attach()) << app->output();
    const std::string paired_as = workstation::strings::fill(w(Text::PairedAs), {{"name", "Desk 2"}});
    const std::string printer_line = workstation::strings::fill(w(Text::PrinterName), {{"name", "EXA P1"}});
    auto lines = [&] {
        auto l = tray.labels();
        // Cuts the labels to the four status lines. If the menu is still shorter, resize pads with
        // empty strings, so lines()[3] stays in range during polling.
        l.resize(4);
        return l;
    };
    EXPECT_TRUE(x11::wait_until([&] {
        return lines() == std::vector<std::string>{paired_as, w(Text::ReaderReady), printer_line, w(Text::NoCardYet)};
    }, 30s)) << tray.layout() << app->output();

    // A card read and posted: the last line tells it, with the holder's name.
    auto card = support::VirtualCard::insert(support::CardEmulator::eid(support::sample_eid_files()), pcscd.port());
    ASSERT_TRUE(card) << card.error();
    // Kept beyond the wait, because the final check requires this exact line to survive the
    // unplugging of the printer.
    std::string last;
    EXPECT_TRUE(x11::wait_until([&] {
        last = lines()[3];
        return last.find("recorded on today's session") != std::string::npos;
    }, 30s)) << tray.layout() << app->output();
    EXPECT_NE(last.find(support::SAMPLE_HOLDER), std::string::npos) << last;
    // One copy is enough without polling: the line reports the outcome of the post, so the request
    // must have arrived before it. The token header ties the request to the pairing stored above.
    const auto requests = service.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
        return r.method == "POST" && r.path == "/api/v1/card-reads/chip" && r.header("X-Workstation-Token") == "tok-lines";
    }));

    // The printer unplugged: its line follows; the reader and the last read stay.
    bus.remove(printer);
    EXPECT_TRUE(x11::wait_until([&] {
        return lines() == std::vector<std::string>{paired_as, w(Text::ReaderReady), w(Text::NoPrinter), last};
    }, 30s)) << tray.layout() << app->output();
}

}  // namespace
