// The tray: its status lines, the update item, its entries at creation and its item handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/keychain.h"
#include "platform/logging.h"
#include "platform/settings.h"
#include "shell/state.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/temp_env.h"
#include "support/threads.h"
#include "tray/tray.h"
#include "windows/windows.h"
#include "workstation/strings.h"

namespace {

using platform::i18n::Lang;
using workstation::strings::Text;
namespace strings = workstation::strings;

std::string t(Text key) { return strings::t(Lang::En, key); }

TEST(TrayLines, FollowTheStatus) {
    struct Case {
        const char* what;
        workstation::Status status;
        std::string title, reader, printer, card, pairing;
    };
    workstation::Status paired_nameless;
    paired_nameless.paired = true;
    paired_nameless.revoked = true;  // paired wins over the revoked mark
    workstation::Status named = paired_nameless;
    named.name = "Desk 2";
    named.readers = 2;
    named.printers = {"A", "B"};
    named.last = "12:01 Card read";
    workstation::Status revoked;
    revoked.revoked = true;
    const std::vector<Case> cases = {
        {"fresh", {}, t(Text::NotPairedYet), t(Text::NoReader), t(Text::NoPrinter), t(Text::NoCardYet), t(Text::ConnectItem)},
        {"revoked", revoked, t(Text::Revoked), t(Text::NoReader), t(Text::NoPrinter), t(Text::NoCardYet), t(Text::ConnectItem)},
        {"paired without name", paired_nameless, strings::fill(t(Text::PairedAs), {{"name", ""}}), t(Text::NoReader),
         t(Text::NoPrinter), t(Text::NoCardYet), t(Text::UnpairItem)},
        {"paired", named, "Paired as “Desk 2”", t(Text::ReaderReady), "Printer: A, B", "12:01 Card read", t(Text::UnpairItem)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = tray::lines(Lang::En, c.status);
        EXPECT_EQ(l.title, c.title);
        EXPECT_EQ(l.reader, c.reader);
        EXPECT_EQ(l.printer, c.printer);
        EXPECT_EQ(l.card, c.card);
        EXPECT_EQ(l.pairing, c.pairing);
        EXPECT_EQ(l.tooltip, "Dovrel · " + c.title);
    }
    EXPECT_EQ(tray::lines(Lang::Fr, named).printer, "Imprimante : A, B");
}

TEST(TrayUpdate, TextForEveryPhase) {
    using K = platform::i18n::Key;
    auto filled = [](K key, const char* version) {
        return strings::fill(platform::i18n::t(Lang::Nl, key), {{"version", version}});
    };
    const std::vector<std::pair<tray::UpdateStatus, std::string>> cases = {
        {{"downloading", "0.2.0", "0.1.0"}, filled(K::Downloading, "0.2.0")},
        {{"ready", std::nullopt, "0.1.0"}, filled(K::RestartToUpdate, "")},
        {{"installing", "0.2.0", "0.1.0"}, filled(K::Installing, "0.2.0")},
        {{"unavailable", std::nullopt, "0.1.0"}, "Dovrel 0.1.0"},
        {{"idle", "0.2.0", "0.1.0"}, "Dovrel 0.1.0"},
        {{"checking", std::nullopt, "0.1.0"}, "Dovrel 0.1.0"},
        {{"failed", "0.2.0", "0.1.0"}, "Dovrel 0.1.0"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(tray::update_text(Lang::Nl, status), text) << status.phase;
    EXPECT_NE(filled(K::Downloading, "0.2.0").find("0.2.0"), std::string::npos);
}

struct TrayFixture : ::testing::Test {
    support::TempDir dir;
    support::ScopedEnv env;
    testing::FakeApp app;
    std::shared_ptr<SettingsState> settings;
    void SetUp() override {
        env.set("XDG_CONFIG_HOME", dir / "config");
        platform::settings::Settings initial;
        initial.open_window_at_login = false;
        settings = std::make_shared<SettingsState>(initial);
        app.state().manage(settings);
        app.state().manage(std::make_shared<Lang>(Lang::En));
    }
};

TEST_F(TrayFixture, CreatedWithThirteenEntriesAndUpdatesAppliedOnTheMainThread) {
    tray::show_workstation(app, workstation::Status{});  // before the tray: dropped
    app.drain();
    ASSERT_TRUE(tray::create(app));
    ASSERT_TRUE(app.tray);
    EXPECT_EQ(app.tray->id, "dovrel");
    EXPECT_EQ(app.tray->title, "Dovrel");  // no workstation registered: stays
    std::vector<std::string> ids;
    for (const auto& e : app.tray->entries) ids.push_back(e.kind == shell::TrayEntry::Kind::Separator ? "-" : e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"", "", "", "", "-", "tray_open", "tray_pairing", "-", "tray_open_at_login",
                                             "tray_log", "-", "tray_update", "quit"}));
    for (size_t i : {0, 1, 2, 3, 11}) EXPECT_FALSE(app.tray->entries[i].enabled) << i;
    EXPECT_FALSE(app.tray->entries[8].checked);  // from the settings
    EXPECT_EQ(app.tray->entries[11].text, "Dovrel 0.1.0");
    EXPECT_EQ(app.menu_listeners.size(), 1u);

    workstation::Status paired;
    paired.paired = true;
    paired.name = "Desk";
    app.main_thread = false;
    tray::show_workstation(app, paired);
    tray::show_update(app, {"ready", "0.2.0", "0.1.0"});
    EXPECT_EQ(app.tray->title, "Dovrel");  // nothing before the main thread runs the task
    app.main_thread = true;
    app.drain();
    EXPECT_EQ(app.tray->entries[0].text, "Paired as “Desk”");
    EXPECT_EQ(app.tray->entries[6].text, t(Text::UnpairItem));
    EXPECT_EQ(app.tray->title, "Dovrel · Paired as “Desk”");
    EXPECT_TRUE(app.tray->entries[11].enabled);
    tray::show_update(app, {"failed", "0.2.0", "0.1.0"});
    app.drain();
    EXPECT_FALSE(app.tray->entries[11].enabled);
    EXPECT_EQ(app.tray->entries[11].text, "Dovrel 0.1.0");
}

TEST_F(TrayFixture, AFailedTrayRegistersNothing) {
    app.fail_tray = "no icon";
    auto made = tray::create(app);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "no icon");
    EXPECT_FALSE(app.state().try_get<tray::Items>());
    EXPECT_TRUE(app.menu_listeners.empty());
}

TEST_F(TrayFixture, ItemHandlers) {
    ASSERT_TRUE(tray::create(app));
    app.build_window({.label = "main", .url = "x", .visible = false});
    app.calls.clear();

    app.menu_event("tray_open");
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

    // Open at login: inverted and saved.
    app.menu_event("tray_open_at_login");
    EXPECT_TRUE(settings->get().open_window_at_login);
    EXPECT_NE(support::read_file(platform::settings::file()).find("\"open_window_at_login\": true"), std::string::npos);

    // The log: revealed; a failure is logged.
    std::vector<std::string> revealed;
    app.state().manage(std::make_shared<windows::Opener>(windows::Opener{{}, [&](const std::string& path) {
        revealed.push_back(path);
        return common::Status(common::unexpected("no file manager"));
    }}));
    support::LogCapture log;
    app.menu_event("tray_log");
    app.drain();
    EXPECT_EQ(revealed, std::vector<std::string>{platform::logging::log_file()});
    EXPECT_EQ(log.count("log folder not opened: no file manager"), 1u);

    // Without a workstation the pairing item does nothing; ids of others do nothing here.
    app.calls.clear();
    for (const char* id : {"tray_pairing", "tray_update", "new_window", "Tray_open"}) app.menu_event(id);
    EXPECT_TRUE(app.calls.empty());
    EXPECT_TRUE(app.questions.empty());
    EXPECT_FALSE(app.exit_code);
    app.menu_event("quit");
    EXPECT_EQ(app.exit_code, 0);
}

TEST_F(TrayFixture, OpenAtLoginThatCannotBeSavedStaysInvertedInMemory) {
    ASSERT_TRUE(tray::create(app));
    // A file where the settings folder should be: the save fails.
    ASSERT_TRUE(support::write_file(dir / "config", "x"));
    support::LogCapture log;
    app.menu_event("tray_open_at_login");
    EXPECT_TRUE(settings->get().open_window_at_login);
    EXPECT_EQ(log.count("settings not saved: "), 1u) << log.text();
}

TEST_F(TrayFixture, PairingItemReallowsPairingOrAsksBeforeUnpairing) {
    auto keychain = std::make_shared<platform::keychain::MemoryStore>();
    workstation::Options options;
    options.keychain = keychain;
    options.outlets.tray = tray::show_workstation;
    const char* base = "http://127.0.0.1:9";  // nobody listens: the service call fails at once
    auto ws = workstation::Workstation::create(base, false, options);
    ASSERT_TRUE(ws);
    app.state().manage(*ws);
    ASSERT_TRUE(tray::create(app));
    app.build_window({.label = "main", .url = "x", .visible = false});
    app.calls.clear();

    app.menu_event("tray_pairing");  // not paired: no question
    EXPECT_TRUE(app.questions.empty());
    EXPECT_TRUE((*ws)->status().auto_pair);
    EXPECT_EQ(app.calls, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));

    (void)keychain->save(base, "tok");
    auto paired = workstation::Workstation::create(base, true, options);
    ASSERT_TRUE(paired);
    testing::FakeApp other;
    other.state().manage(std::make_shared<Lang>(Lang::En));
    other.state().manage(*paired);
    tray::pairing(other);
    ASSERT_EQ(other.questions.size(), 1u);
    const auto& q = other.questions[0].first;
    EXPECT_EQ(q.title, "Dovrel");
    EXPECT_EQ(q.message,
              "Unpair this computer from Dovrel? It stops recording eID reads. You can connect it again from this menu.");
    EXPECT_EQ(q.cancel, "Cancel");
    EXPECT_EQ(q.confirm, "Unpair this computer");  // the item's text without its ellipsis
    other.questions[0].second(false);  // cancel: still paired
    EXPECT_TRUE((*paired)->status().paired);
    const auto threads = support::thread_ids();
    other.questions[0].second(true);  // confirm: unpaired on a thread of its own
    ASSERT_TRUE(support::wait_until_threads_end(threads));
    EXPECT_FALSE((*paired)->status().paired);
    // The change reaches the tray (posted by the unpair thread as its last use of the app).
    EXPECT_GT(other.drain(), 0);
}

}  // namespace
