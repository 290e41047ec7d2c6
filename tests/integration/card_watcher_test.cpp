// The card watcher against a real pcscd with vsmartcard-vpcd's virtual readers and our card emulator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/card_emulator.h"
#include "support/log_capture.h"
#include "support/pcscd_rig.h"
#include "support/sample_card.h"
#include "support/virtual_card.h"
#include "workstation/watcher.h"

namespace {

namespace watcher = workstation::watcher;
namespace belpic = workstation::belpic;
using namespace std::chrono_literals;
using support::CardEmulator;
using support::VirtualCard;

// The watcher on its own thread, its events gathered.
class WatcherThread {
public:
    explicit WatcherThread(std::function<void(const watcher::WatchEvent&)> also = {}) : also_(std::move(also)) {
        thread_ = std::thread([this] {
            watcher::watch(stop_, [this](watcher::WatchEvent e) {
                if (also_) also_(e);
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(e));
                changed_.notify_all();
            });
        });
    }
    ~WatcherThread() {
        stop_ = true;
        thread_.join();
    }

    // Waits for the n-th chip read (from 1).
    std::optional<belpic::Result<belpic::ChipFiles>> read(size_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        std::optional<belpic::Result<belpic::ChipFiles>> out;
        changed_.wait_for(lock, timeout, [&] {
            size_t seen = 0;
            for (const auto& e : events_)
                if (auto* r = std::get_if<watcher::ChipRead>(&e); r && ++seen == n) {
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
            for (const auto& e : events_)
                if (auto* c = std::get_if<watcher::ReaderCount>(&e); c && c->count == count) return true;
            return false;
        });
    }
    size_t reads() {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) {
            return std::holds_alternative<watcher::ChipRead>(e);
        }));
    }

private:
    std::function<void(const watcher::WatchEvent&)> also_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<watcher::WatchEvent> events_;
    std::thread thread_;
};

TEST(CardWatcher, ReadsTheCardsOfBothVirtualReaders) {
    support::LogCapture log;
    support::PcscdRig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    WatcherThread w;
    ASSERT_TRUE(w.count_reported(2));
    EXPECT_TRUE(log.wait_for("INFO  reader connected: Virtual PCD 00 00\n", 5s));
    EXPECT_TRUE(log.wait_for("INFO  reader connected: Virtual PCD 00 01\n", 5s));

    // An eID in the second reader: read once, every file as the card holds it.
    auto card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(1));
    ASSERT_TRUE(card) << card.error();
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
    EXPECT_TRUE(log.wait_for("INFO  card inserted in Virtual PCD 00 01\n", 1s));
    EXPECT_EQ(log.count("chip read: 161 + 256 + 1010 bytes"), 1u);

    // Left in: not read again. Removed: a line and no event.
    std::this_thread::sleep_for(1500ms);
    (*card)->remove();
    EXPECT_TRUE(log.wait_for("INFO  card removed from Virtual PCD 00 01\n", 5s));
    EXPECT_EQ(w.reads(), 1u);

    // A card that is not an eID, in the first reader.
    auto other = VirtualCard::insert(CardEmulator::other_card(), rig.port(0));
    ASSERT_TRUE(other) << other.error();
    auto second = w.read(2);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), belpic::ReadError::not_eid(0x6A82));
    EXPECT_TRUE(log.wait_for("card inserted in Virtual PCD 00 00", 1s));
}

TEST(CardWatcher, ServiceRestartIsFollowedAndACardStillPresentIsReadAgain) {
    support::LogCapture log;
    support::PcscdRig rig;
    ASSERT_TRUE(rig.start()) << rig.log();
    WatcherThread w;
    ASSERT_TRUE(w.count_reported(2));
    auto card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(0));
    ASSERT_TRUE(card) << card.error();
    ASSERT_TRUE(w.read(1));

    rig.stop();
    EXPECT_TRUE(log.wait_for("INFO  PC/SC service stopped; reconnecting\n", 5s));
    EXPECT_TRUE(w.count_reported(0));
    EXPECT_TRUE(log.wait_for("PC/SC not available yet: ", 5s));

    ASSERT_TRUE(rig.start()) << rig.log();
    // The card's connection went with the old daemon: it is put in again.
    card = VirtualCard::insert(CardEmulator::eid(support::sample_eid_files()), rig.port(0));
    ASSERT_TRUE(card) << card.error();
    auto again = w.read(2, 15s);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(log.count("reader connected: Virtual PCD 00 00"), 2u);
}

}  // namespace
