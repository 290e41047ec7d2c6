// The demo of scripts/run --demo: the rig program as the script starts it, the app against it, and what the
// script tells a person to try.
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>

#include <sstream>

#include "gui/rig.h"
#include "support/pcscd_rig.h"
#include "support/process.h"
#include "support/temp_env.h"

using namespace gui;

namespace {

const std::string RIG = std::string(DOVREL_BINARY_DIR) + "/tests/demo_rig";

// The rig with its standard input held open (its end stops the rig), through a FIFO that this side keeps
// open for writing until the rig is gone.
struct DemoRig {
    support::TempDir dir;
    int hold = -1;
    std::unique_ptr<support::Process> process;
    std::map<std::string, std::string> values;  // NAME=value lines, and "site"

    explicit DemoRig(uint16_t port) {
        const std::string fifo = dir / "stdin";
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
        hold = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        process = std::make_unique<support::Process>(
            std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --port \"$1\" --vpcd-port \"$2\" < \"$3\"", RIG,
                                     std::to_string(port), std::to_string(support::free_reader_ports()), fifo},
            support::Process::current_environment(), dir.path());
    }
    ~DemoRig() {
        process.reset();
        if (hold >= 0) ::close(hold);
    }
    // Waits for "ready <site>" and reads what the rig printed before it.
    bool ready() {
        if (!process->wait_output("ready ", std::chrono::seconds(60))) return false;
        std::istringstream lines(process->output());
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("ready ")) values["site"] = line.substr(6);
            else if (auto eq = line.find('='); eq != std::string::npos && line.find(' ') == std::string::npos)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return values.count("site") && values["site"].ends_with("/");
    }
};

}  // namespace

TEST(Demo, PortTakenNamesTheSettingThatMovesIt) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    DemoRig rig(ntohs(addr.sin_port));
    EXPECT_EQ(rig.process->wait_exit(), 1) << rig.process->output();
    EXPECT_NE(rig.process->output().find("DOVREL_DEMO_PORT"), std::string::npos) << rig.process->output();
    ::close(taken);
}

// The revocation that the script offers reaches the app within seconds: the card is read, its post answered
// 401, and the app forgets its pairing.
TEST(Demo, RevocationHintRevokesTheComputerWithinSeconds) {
    DemoRig rig(0);
    ASSERT_TRUE(rig.ready()) << rig.process->output();
    const std::string site = rig.values["site"];  // "http://127.0.0.1:<port>/"
    support::TempDir home;
    auto app = launch_app(home.path(), {},
                          {{"DOVREL_SITE_URL", site},
                           {"DOVREL_API_URL", site.substr(0, site.size() - 1)},
                           {"PCSCLITE_CSOCK_NAME", rig.values["PCSCLITE_CSOCK_NAME"]},
                           {"CUPS_SERVER", rig.values["CUPS_SERVER"]}});
    // The demo page pairs by itself.
    ASSERT_TRUE(app->wait_output("INFO  paired", std::chrono::seconds(60))) << app->output();

    httplib::Client control(site.substr(0, site.size() - 1));
    auto revoked = control.Post("/__fake/revoke", "", "text/plain");
    ASSERT_TRUE(revoked) << rig.process->output();
    EXPECT_EQ(revoked->status, 200) << revoked->body;
    EXPECT_TRUE(app->wait_output("this workstation was revoked in Dovrel", std::chrono::seconds(20)))
        << app->output() << rig.process->output();
}
