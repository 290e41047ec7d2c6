// A process killed (SIGKILL) while it saves the settings or writes the offline cache, at random moments:
// each time the file holds the old or the new content whole, and the next start reads it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "common/json.h"
#include "offline_cache/key.h"
#include "offline_cache/offline_cache.h"
#include "platform/settings.h"
#include "support/temp_env.h"

namespace {

constexpr int KILLS = 50;

// Runs `write(i)` for i = 0, 1, 2, ... in a child process until it is killed after a random delay of up to
// `longest`, then waits for it. The child never returns to the test.
void kill_while_writing(const std::function<void(int)>& write, std::mt19937& random,
                        std::chrono::microseconds longest) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (int i = 0;; ++i) write(i);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, longest.count())(random)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
}

std::mt19937 seeded() {
    const unsigned seed = std::random_device{}();
    std::cout << "random seed " << seed << "\n";
    return std::mt19937(seed);
}

TEST(CrashSafety, KilledSettingsSavesLeaveAWholeFileThatTheNextStartReads) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir / "config").set("HOME", dir / "home");
    platform::settings::Settings versions[2];
    versions[0].zoom = 0.75;
    versions[1].zoom = 1.5;
    // A longer record: the write takes a while and the kill often lands inside it.
    for (int i = 0; i < 2000; ++i) versions[1].names_hidden_for.push_back("practitioner-" + std::to_string(i));
    ASSERT_TRUE(versions[0].save());
    auto random = seeded();
    int cut_short = 0;
    for (int kill = 0; kill < KILLS; ++kill) {
        kill_while_writing([&](int i) { (void)versions[i % 2].save(); }, random, std::chrono::milliseconds(30));
        const std::string text = support::read_file(platform::settings::file());
        ASSERT_TRUE(text == platform::settings::to_text(versions[0]) || text == platform::settings::to_text(versions[1]))
            << "kill " << kill << ": " << text.size() << " bytes";
        // The next start: stale temporary files go, and the file reads as one of the two records.
        cut_short += app::startup::remove_cut_short_saves();
        auto loaded = platform::settings::Settings::load();
        ASSERT_TRUE(loaded == versions[0] || loaded == versions[1]) << "kill " << kill;
    }
    std::cout << cut_short << " of " << KILLS << " kills cut a save short\n";
    int left = 0;
    for (auto& e : std::filesystem::directory_iterator(dir / "config/Dovrel")) left += e.path() != platform::settings::file();
    EXPECT_EQ(left, 0);
}

// A key store that always holds one fixed key, as the keychain would across starts.
class FixedKeyStore : public offline_cache::KeyStore {
public:
    explicit FixedKeyStore(offline_cache::Key key) : key_(std::move(key)) {}
    std::optional<offline_cache::Key> load() override { return key_; }
    common::Status store(const offline_cache::Key&) override { return {}; }
    void remove() override {}

private:
    offline_cache::Key key_;
};

TEST(CrashSafety, KilledOfflineCacheWritesLeaveAWholeFileThatTheNextStartReads) {
    support::TempDir dir;
    const std::string path = dir / "offline-cache-0000abcd.bin";
    auto key = offline_cache::Key::generate("member-1");
    ASSERT_TRUE(key);
    auto cache = [&] { return offline_cache::OfflineCache(path, std::make_unique<FixedKeyStore>(*key)); };
    common::json::Json versions[2];
    for (int v = 0; v < 2; ++v) {
        versions[v] = {{"user", {{"id", "member-1"}}}, {"appointments", common::json::Json::array()}};
        for (int i = 0; i < (v ? 20000 : 10); ++i)
            versions[v]["appointments"].push_back({{"patient", "patient " + std::to_string(i)}, {"v", v}});
    }
    {
        auto first = cache();
        first.wipe("member-1");
        ASSERT_TRUE(first.write(versions[0]));
    }
    auto random = seeded();
    for (int kill = 0; kill < KILLS; ++kill) {
        kill_while_writing(
            [&](int i) {
                static auto writer = [&] {
                    auto c = std::make_unique<offline_cache::OfflineCache>(path, std::make_unique<FixedKeyStore>(*key));
                    c->wipe("member-1");
                    return c;
                }();
                (void)writer->write(versions[i % 2]);
            },
            random, std::chrono::milliseconds(60));
        auto read = cache().read();
        ASSERT_TRUE(read) << "kill " << kill;
        ASSERT_TRUE(*read == common::json::dump(versions[0]) || *read == common::json::dump(versions[1]))
            << "kill " << kill << ": " << read->size() << " bytes";
    }
}

}  // namespace
