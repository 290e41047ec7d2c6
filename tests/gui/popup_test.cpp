// Pop-ups of the site's pages under Xvfb: WebKit loads the page's own request into the new window, so a
// posted form keeps its method and body, window.open gives the page its window, and the size it asked for
// is the window's. Windows take their documents' titles, print-ready documents open the print dialog and
// a sign-out closes the other windows.
#include <gtest/gtest.h>

#include "gui/rig.h"
#include "support/eventually.h"

using namespace gui;

namespace {

TEST(Popups, AFormPostedIntoANewWindowArrivesAsAPostWithItsBody) {
    Env env;
    env.site.start(R"(
        var form = document.createElement('form');
        form.method = 'post';
        form.action = '/echo';
        form.target = '_blank';
        var field = document.createElement('input');
        field.name = 'note';
        field.value = 'a b&c';
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();)");
    auto app = env.launch();
    auto request = env.site.wait_for("request");
    ASSERT_TRUE(request) << app->output();
    EXPECT_EQ((*request)["method"], "POST");
    EXPECT_EQ((*request)["body"], "note=a+b%26c");
    auto echo = env.site.wait_for("echo");
    ASSERT_TRUE(echo) << app->output();
    unsigned long popup = 0;
    EXPECT_TRUE(x11::wait_until([&] { return (popup = x11::find_window(app->pid(), "w1")) && x11::viewable(popup); }));
}

TEST(Popups, WindowOpenGivesThePageItsWindowAtTheSizeAndPlaceItAsked) {
    Env env;
    env.site.start(R"(
        report({ kind: 'main-size', width: innerWidth, height: innerHeight });
        var w = window.open('/echo?x=1', '', 'left=40,top=50,width=520,height=640');
        report({ kind: 'opened', isNull: w === null });)");
    auto app = env.launch();
    auto main_size = env.site.wait_for("main-size");
    ASSERT_TRUE(main_size) << app->output();
    EXPECT_EQ(*main_size, nlohmann::json({{"kind", "main-size"}, {"width", 1280}, {"height", 820}}));
    auto opened = env.site.wait_for("opened");
    ASSERT_TRUE(opened) << app->output();
    EXPECT_EQ((*opened)["isNull"], false);
    auto request = env.site.wait_for("request");
    ASSERT_TRUE(request) << app->output();
    EXPECT_EQ((*request)["method"], "GET");
    auto echo = env.site.wait_for("echo");
    ASSERT_TRUE(echo) << app->output();
    EXPECT_EQ((*echo)["opener"], true);
    // The size asked is the page's: the menu bar shown in every window comes on top of it, as it does on
    // the main window's 1280 x 820.
    EXPECT_EQ((*echo)["width"], 520);
    EXPECT_EQ((*echo)["height"], 640);
    unsigned long popup = 0;
    ASSERT_TRUE(x11::wait_until([&] { return (popup = x11::find_window(app->pid(), "w1")) && x11::viewable(popup); }));
    EXPECT_TRUE(support::eventually([&] { return x11::size(popup); },
                                    [](const auto& size) { return size && size->first == 520 && size->second > 640; }));
    EXPECT_TRUE(support::eventually_equals([&] { return x11::position(popup); }, std::make_optional(std::make_pair(40, 50))));
}

TEST(Popups, APrintReadyDocumentOpensTheNativeDialogNotThePagesOwnPrint) {
    Env env;
    // The document redefines window.print; the app must not call it.
    const std::string report = env.site.url() + "report";
    env.site.start(R"(
        var doc = '<!doctype html><p>ticket</p><script>window.print = function () {' +
          'fetch(")" + report + R"(", { method: "POST", body: JSON.stringify({ kind: "page-print" }) }); };' +
          'fetch(")" + report + R"(", { method: "POST", body: JSON.stringify({ kind: "blob-loaded" }) });</' + 'script>';
        var url = URL.createObjectURL(new Blob([doc], { type: 'text/html' }));
        location.href = url + '#dovrel-print';)");
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("blob-loaded")) << app->output();
    // The shell's print dialog comes up over the app (the page's window.print, redefined, could not open it).
    EXPECT_TRUE(close_print_dialog(app->pid())) << app->output();
    EXPECT_FALSE(env.site.wait_for("page-print", 0ms)) << "the page's own window.print was called";
    EXPECT_EQ(app->output().find("print failed"), std::string::npos) << app->output();
    EXPECT_TRUE(app->running());
}

TEST(Windows, TitlesFollowTheDocumentsAndSignOutClosesTheOtherWindows) {
    Env env;
    env.site.start(R"(
        window.open('/echo');
        window.addEventListener('dovrel-desktop:social', function () {
          window.dovrelDesktop.signedOut().then(function (v) { report({ kind: 'signed-out', value: v }); },
            function (e) { report({ kind: 'signed-out', error: String(e.message || e) }); });
        });)");
    auto app = env.launch();
    ASSERT_TRUE(env.site.wait_for("echo")) << app->output();
    unsigned long main = 0, popup = 0;
    ASSERT_TRUE(x11::wait_until([&] {
        main = x11::find_window(app->pid(), "main");
        popup = x11::find_window(app->pid(), "w1");
        return main && popup && x11::viewable(popup);
    })) << app->output();
    EXPECT_TRUE(x11::wait_until([&] { return x11::title(main) == "Site" && x11::title(popup) == "Echo"; }))
        << x11::title(main) << " / " << x11::title(popup);

    // A sign-in return reaches the site's page, which signs out: the pop-up closes, main stays.
    auto second = env.launch({"be.dovrel.desktop://auth/social?code=out"});
    EXPECT_EQ(second->wait_exit(), 0) << second->output();
    auto out = env.site.wait_for("signed-out");
    ASSERT_TRUE(out) << app->output();
    EXPECT_EQ(*out, nlohmann::json({{"kind", "signed-out"}, {"value", nullptr}}));
    EXPECT_TRUE(x11::wait_until([&] { return x11::find_window(app->pid(), "w1") == 0; })) << app->output();
    EXPECT_TRUE(app->wait_output("signed out: 1 other window(s) closed"));
    EXPECT_TRUE(x11::viewable(main));
    EXPECT_TRUE(app->running());
}

}  // namespace
