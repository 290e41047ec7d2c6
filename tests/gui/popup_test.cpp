// Pop-ups of the site's pages under Xvfb: WebKit loads the page's own request into the new window, so a
// posted form keeps its method and body, window.open gives the page its window, and the size it asked for
// is the window's.
#include <gtest/gtest.h>

#include "gui/rig.h"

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
        var w = window.open('/echo?x=1', '', 'left=40,top=50,width=520,height=640');
        report({ kind: 'opened', isNull: w === null });)");
    auto app = env.launch();
    auto opened = env.site.wait_for("opened");
    ASSERT_TRUE(opened) << app->output();
    EXPECT_EQ((*opened)["isNull"], false);
    auto request = env.site.wait_for("request");
    ASSERT_TRUE(request) << app->output();
    EXPECT_EQ((*request)["method"], "GET");
    auto echo = env.site.wait_for("echo");
    ASSERT_TRUE(echo) << app->output();
    EXPECT_EQ((*echo)["opener"], true);
    EXPECT_EQ((*echo)["width"], 520);
    // The window is 640 high; the menu bar shown in every window takes its share of that height.
    EXPECT_GT((*echo)["height"].get<int>(), 560);
    EXPECT_LE((*echo)["height"].get<int>(), 640);
    unsigned long popup = 0;
    ASSERT_TRUE(x11::wait_until([&] { return (popup = x11::find_window(app->pid(), "w1")) && x11::viewable(popup); }));
    EXPECT_EQ(x11::size(popup), std::make_pair(520, 640));
    EXPECT_EQ(x11::position(popup), std::make_pair(40, 50));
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
    EXPECT_FALSE(env.site.wait_for("page-print", 3s)) << "the page's own window.print was called";
    EXPECT_EQ(app->output().find("print failed"), std::string::npos) << app->output();
    EXPECT_TRUE(app->running());
}

}  // namespace
