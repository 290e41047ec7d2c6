// The card watcher against a real pcscd with vsmartcard-vpcd's virtual readers and our card emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/card_emulator.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/fake_shell.h"
#include "support/log_capture.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/virtual_card.h"
#include "workstation/api.h"
#include "workstation/workstation.h"
#include "workstation/watcher.h"

namespace {

namespace watcher = workstation::watcher;
namespace belpic = workstation::belpic;
using namespace std::chrono_literals;
using support::CardEmulator;
using support::FakeReply;
using support::VirtualCard;
using workstation::Workstation;

// Drives the watcher loop on a thread of its own against a running pcscd, with emulated cards put
// into two virtual readers. Each event goes first to a paired Workstation, which posts to a fake
// service, and is then stored for the test to wait on. The tests check the events, the log lines,
// the posts and the workstation's status against one another. The daemon is started before the
// watcher, and both readers must be reported before the first card goes in. Since everything runs
// in real time, the waits are bounded and end as soon as their condition holds.
const std::string CHIP = "/api/v1/card-reads/chip";

// A paired workstation on the fake service; the watcher's events go to it as in the app.
struct PairedWorkstation {
    support::FakeService fake;
    testing::FakeApp app;
    std::shared_ptr<Workstation> ws;

    // The token is in the keychain before the workstation is created, under the URL it is created
    // with, so it starts out paired. The fake's 201 is a default reply and serves any number of
    // posts.
    PairedWorkstation() {
        auto keychain = std::make_shared<platform::keychain::MemoryStore>();
        (void)keychain->save(fake.base_url(), "ws-token");
        fake.set_default("POST", CHIP, FakeReply::json(201, R"({"status":"recorded","read_at":"t","card_expired":false})"));
        workstation::Options options;
        options.keychain = keychain;
        auto made = Workstation::create(fake.base_url(), true, options);
        EXPECT_TRUE(made) << made.error();
        ws = *made;
    }
    // The function keeps a pointer to this object, so the station has to outlive the watcher that
    // calls it. The tests declare the station first, which means the watcher's thread is joined
    // before the station goes.
    std::function<void(const watcher::WatchEvent&)> handler() {
        return [this](const watcher::WatchEvent& e) { Workstation::on_watch_event(ws, app, e); };
    }
    // Waits (bounded) until the event line ends with `rest`.
    bool last_ends_with(const std::string& rest, std::chrono::milliseconds timeout = 20s) {
        // Polls every 20 ms, since the line is set by other threads. There may be no line yet,
        // which counts as not matching.
        return support::wait_until([&] {
            const auto last = ws->status().last;
            return last && last->ends_with(rest);
        }, timeout, 20ms);
    }
    // Copies only the requests to the chip path, so a request of another kind does not upset the
    // counts or the indexes.
    std::vector<support::RecordedRequest> posts() {
        std::vector<support::RecordedRequest> out;
        for (auto& r : fake.requests())
            if (r.path == CHIP) out.push_back(r);
        return out;
    }
};


// pcsc-lite, counting the status-change waits that have returned: the watcher's turns of its loop.
class CountingPcsc : public watcher::Pcsc {
public:
    watcher::Code establish(Context& c) override { return real_.establish(c); }
    watcher::Code release(Context c) override { return real_.release(c); }
    watcher::Code list_readers(Context c, std::vector<std::string>& names) override { return real_.list_readers(c, names); }
    watcher::Code get_status_change(Context c, uint32_t timeout_ms, std::vector<watcher::ReaderState>& states) override {
        // Called without the lock, because it can block for the whole timeout and more_turns needs
        // the same mutex. The count goes up after the call returns, whatever code it returned.
        const auto rv = real_.get_status_change(c, timeout_ms, states);
        {
            std::lock_guard lock(mutex_);
            ++waits_;
        }
        changed_.notify_all();
        return rv;
    }
    watcher::Code connect(Context c, const std::string& reader, Card& card, watcher::Protocol& p) override {
        return real_.connect(c, reader, card, p);
    }
    watcher::Code reconnect(Card card, watcher::Protocol& p) override { return real_.reconnect(card, p); }
    watcher::Code disconnect(Card card, watcher::Disposition d) override { return real_.disconnect(card, d); }
    watcher::Code begin_transaction(Card card) override { return real_.begin_transaction(card); }
    watcher::Code end_transaction(Card card, watcher::Disposition d) override { return real_.end_transaction(card, d); }
    watcher::Code transmit(Card card, watcher::Protocol p, const watcher::Bytes& command, watcher::Bytes& response) override {
        return real_.transmit(card, p, command, response);
    }

    // Waits until the loop has come back from `turns` more status-change waits than it had when called.
    bool more_turns(int turns, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        // The target is relative to the count at the time of the call: with 7 waits behind it, two
        // more turns means 9. The first of the two may have begun before the call, but by the
        // second the loop has dealt with what the first brought.
        const long target = waits_ + turns;
        return changed_.wait_for(lock, timeout, [&] { return waits_ >= target; });
    }

private:
    watcher::Pcsc& real_ = watcher::system_pcsc();
    std::mutex mutex_;
    std::condition_variable changed_;
    long waits_ = 0;
};

// The watcher on its own thread, its events gathered.
class WatcherThread {
public:
    // The thread is started in the body, when all members exist, since it uses them at once.
    // `also` may be left empty, and then the events are only gathered.
    explicit WatcherThread(std::function<void(const watcher::WatchEvent&)> also = {}) : also_(std::move(also)) {
        thread_ = std::thread([this] {
            auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
            watcher::watch_with(pcsc_, stop_, [this](watcher::WatchEvent e) {
                // Runs before the event is stored and outside the lock. So when read() returns a
                // chip, the handler has already been given it, and a slow handler does not hold up
                // a test that looks at the events.
                if (also_) also_(e);
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(e));
                changed_.notify_all();
            }, sleep);
        });
    }
    CountingPcsc& pcsc() { return pcsc_; }
    ~WatcherThread() {
        // The flag is what makes the loop return, so it must be set before the join. This also
        // covers a test that leaves early through a failed ASSERT, where destroying a thread still
        // running would end the program.
        stop_ = true;
        thread_.join();
    }

    // Waits for the n-th chip read (from 1).
    std::optional<belpic::Result<belpic::ChipFiles>> read(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<belpic::Result<belpic::ChipFiles>> out;
        // Each wake-up goes through the events from the start. Only chip reads raise `seen`, so
        // with a reader count and two chip reads stored, n = 2 gives the third event.
        changed_.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const auto& e : events_)
                if (auto* r = std::get_if<watcher::ChipRead>(&e); r && ++seen == n) {
                    // Copied while the lock is held, because the watcher may grow the vector
                    // afterwards. The outer optional tells whether the read came in time, the
                    // inner result whether it succeeded.
                    out = r->result;
                    return true;
                }
            return false;
        });
        return out;
    }
    bool count_reported(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // Looks at every event so far, not just the latest, so waiting for a count that was
            // reported before returns at once.
            for (const auto& e : events_)
                if (auto* c = std::get_if<watcher::ReaderCount>(&e); c && c->count == count) return true;
            return false;
        });
    }
    // Failed reads count too. To show that nothing new was read, call it after more_turns, which
    // gives the loop the chance to do so.
    size_t reads() {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) {
            return std::holds_alternative<watcher::ChipRead>(e);
        }));
    }

private:
    CountingPcsc pcsc_;
    std::function<void(const watcher::WatchEvent&)> also_;
    // Atomic because the test's thread sets it while the watcher's thread reads it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<watcher::WatchEvent> events_;
    std::thread thread_;
};

// Follows one eID through a whole visit (put in, read, posted, left in, taken out) and then a
// foreign card in the other reader, to show that the second leads to no request.
TEST(CardWatcher, ReadsTheCardsOfBothVirtualReadersAndPostsTheEid) {
    support::LogCapture log;
    support::PcscdRig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    PairedWorkstation station;
    WatcherThread w(station.handler());
    ASSERT_TRUE(w.count_reported(2));
    EXPECT_TRUE(log.wait_for("INFO  reader connected: Virtual PCD 00 00\n", 20s));
    EXPECT_TRUE(log.wait_for("INFO  reader connected: Virtual PCD 00 01\n", 20s));

    // An eID in the second reader: read once, every file as the card holds it.
    auto card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(1));
    ASSERT_TRUE(card) << card.error();
    // The first check is that a read arrived in time, the next that it succeeded; only then may
    // the files be looked at.
    auto first = w.read(1);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first) << first->error().message();
    const auto files = support::sample_eid_files();
    EXPECT_EQ((*first)->identity_file, files.at(belpic::IDENTITY_FILE));
    EXPECT_EQ((*first)->identity_signature, files.at(belpic::IDENTITY_SIGNATURE));
    EXPECT_EQ((*first)->rrn_certificate, files.at(belpic::RRN_CERTIFICATE));
    EXPECT_EQ((*first)->address_file, files.at(belpic::ADDRESS_FILE));
    EXPECT_EQ((*first)->address_signature, files.at(belpic::ADDRESS_SIGNATURE));
    EXPECT_EQ((*first)->photo, files.at(belpic::PHOTO));
    EXPECT_TRUE(log.wait_for("INFO  card inserted in Virtual PCD 00 01\n", 20s));
    EXPECT_EQ(log.count("chip read: 161 + 256 + 1010 bytes"), 1u);
    // Posted once with the workstation token, the files byte for byte.
    EXPECT_TRUE(station.last_ends_with(": card read: Anna Maria Peeters, recorded on today's session"));
    // By now the event line says the read was recorded, so the post has been answered and the
    // count needs no wait of its own.
    auto posts = station.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("X-Workstation-Token"), "ws-token");
    EXPECT_EQ(posts[0].body, support::sample_chip_read_body());
    EXPECT_EQ(station.ws->status().readers, 2u);

    // Left in: not read again while the loop goes round (each wait ends within a second). Removed: a
    // line, no event and no post.
    ASSERT_TRUE(w.pcsc().more_turns(2));
    // Without the two turns before it, this could pass simply because the loop had not looked at
    // the reader again.
    EXPECT_EQ(w.reads(), 1u);
    (*card)->remove();
    EXPECT_TRUE(log.wait_for("INFO  card removed from Virtual PCD 00 01\n", 20s));
    ASSERT_TRUE(w.pcsc().more_turns(2));
    EXPECT_EQ(w.reads(), 1u);
    EXPECT_EQ(station.posts().size(), 1u);

    // A card that is not an eID, in the first reader.
    auto other = VirtualCard::insert(CardEmulator::other_card(), rig.port(0));
    ASSERT_TRUE(other) << other.error();
    auto second = w.read(2);
    ASSERT_TRUE(second);
    // The event arrives but holds an error, so it still counts as the second chip read.
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), belpic::ReadError::not_eid(0x6A82));
    EXPECT_TRUE(log.wait_for("card inserted in Virtual PCD 00 00", 20s));
    // Nothing is posted for it.
    EXPECT_TRUE(station.last_ends_with(": this is not a Belgian eID card"));
    // Counts all requests, not just chip posts, so a report of an unreadable chip would show up
    // here as well.
    EXPECT_EQ(station.fake.requests().size(), 1u);
}

// Stops and restarts the daemon under a running watcher, which has to notice the loss, report no
// readers, and find them again without being restarted itself.
TEST(CardWatcher, ServiceRestartIsFollowedAndACardReadAfterwardsIsPosted) {
    support::LogCapture log;
    support::PcscdRig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    PairedWorkstation station;
    WatcherThread w(station.handler());
    ASSERT_TRUE(w.count_reported(2));
    auto card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(0));
    ASSERT_TRUE(card) << card.error();
    ASSERT_TRUE(w.read(1));
    // Waits for the first post to finish before the daemon is stopped, so that the second post
    // below can only come from the card put in after the restart.
    EXPECT_TRUE(station.last_ends_with("recorded on today's session"));

    rig.stop();
    EXPECT_TRUE(log.wait_for("INFO  PC/SC service stopped; reconnecting\n", 20s));
    EXPECT_TRUE(w.count_reported(0));
    EXPECT_TRUE(log.wait_for("PC/SC not available yet: ", 20s));

    ASSERT_TRUE(rig.start()) << rig.log();
    // The card's connection went with the old daemon: it is put in again.
    card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(0));
    ASSERT_TRUE(card) << card.error();
    auto again = w.read(2, 40s);  // a loaded machine restarts the daemon and finds the reader slowly
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    // Once when the watcher started and once after the restart: the reader is announced anew, not
    // taken as still connected.
    EXPECT_EQ(log.count("reader connected: Virtual PCD 00 00"), 2u);
    // read(2) returns when the event is stored, which may be before the post has reached the
    // service.
    ASSERT_TRUE(station.fake.wait_for_requests(2));
    const auto posts = station.posts();
    ASSERT_EQ(posts.size(), 2u);
    // The pairing has nothing to do with the daemon, so the token is the same after the restart.
    EXPECT_EQ(posts[1].header("X-Workstation-Token"), "ws-token");
    EXPECT_EQ(posts[1].body, support::sample_chip_read_body());
}

}  // namespace
