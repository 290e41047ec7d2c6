#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json.h"
#include "offline_cache/file.h"
#include "offline_cache/key.h"
#include "offline_cache/offline_cache.h"
#include "offline_cache/seal.h"
#include "platform/folders.h"
#include "platform/keychain.h"
#include "support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using common::json::Json;
using namespace offline_cache;

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

Key key_of(std::string owner, unsigned char fill = 0x42) {
    Key key;
    key.owner = std::move(owner);
    key.bytes.fill(fill);
    return key;
}

Json snapshot_of(const std::string& member, int appointments = 2) {
    Json s = {{"user", {{"id", member}, {"name", "Dr. Peeters"}}}, {"contacts", Json::array({{{"name", "Jan Janssens"}}})}};
    s["appointments"] = Json::array();
    for (int i = 0; i < appointments; ++i) s["appointments"].push_back({{"at", "2026-12-16T09:00"}, {"n", i}});
    return s;
}

// snapshot_of("A", 3) as the cache gives it back: compact, keys in byte order.
const std::string SNAPSHOT_A3 =
    R"({"appointments":[{"at":"2026-12-16T09:00","n":0},{"at":"2026-12-16T09:00","n":1},)"
    R"({"at":"2026-12-16T09:00","n":2}],"contacts":[{"name":"Jan Janssens"}],"user":{"id":"A","name":"Dr. Peeters"}})";

TEST(SealedFileName, IsEightHexDigitsOfTheAddressDigestInTheDataFolder) {
    support::TempDir dir;
    support::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir.path());
    // SHA-256("https://api.dovrel.example") begins 4c9a5fdf.
    EXPECT_EQ(file_for("https://api.dovrel.example"), (fs::path(dir.path()) / "Dovrel" / "offline-cache-4c9a5fdf.bin").string());
    // SHA-256("http://127.0.0.1:8000") begins 63767aa5.
    EXPECT_EQ(file_for("http://127.0.0.1:8000"), (fs::path(dir.path()) / "Dovrel" / "offline-cache-63767aa5.bin").string());
    EXPECT_EQ(temp_file("/a/offline-cache-4c9a5fdf.bin"), "/a/offline-cache-4c9a5fdf.bin.tmp");
}

TEST(Seal, MatchesThePublishedAesGcmVector) {
    // Test Case 16 of McGrew and Viega, "The Galois/Counter Mode of Operation": 256-bit key, 96-bit IV,
    // 60 bytes of plaintext, 20 bytes of additional data.
    Key key;
    const std::string k = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    std::copy(k.begin(), k.end(), key.bytes.begin());
    key.owner = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    Nonce nonce;
    const std::string iv = unhex("cafebabefacedbaddecaf888");
    std::copy(iv.begin(), iv.end(), nonce.begin());
    const std::string plain = unhex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const std::string expected = iv + unhex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");

    auto sealed = seal_with_nonce(key, nonce, plain);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(*sealed, expected);
    auto back = unseal(key, expected);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
    EXPECT_EQ(open(key, expected).error(), "not JSON");
}

TEST(Seal, UsesAFreshNonceEveryTime) {
    const Key key = key_of("m-1");
    const std::string text = common::json::dump(snapshot_of("m-1"));
    auto a = seal(key, text);
    auto b = seal(key, text);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), text.size() + 28);
    EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*open(key, *a), text);
    EXPECT_EQ(*open(key, *b), text);
}

TEST(KeyRecord, IsWrittenCompactlyAndReadBackStrictly) {
    Key key = key_of("m-7", 0);
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::string record = to_stored(key);
    const std::string b64 = common::base64::encode(std::string(key.bytes.begin(), key.bytes.end()));
    ASSERT_EQ(b64.size(), 44u);
    EXPECT_EQ(record, R"({"key":")" + b64 + R"(","owner":"m-7"})");
    EXPECT_EQ(from_stored(record), key);
    EXPECT_EQ(from_stored(R"([")" + b64 + R"(","m-7"])"), key);
    EXPECT_EQ(from_stored(R"({"owner":"m-7","extra":1,"key":")" + b64 + R"("})"), key);
    // Other members are skipped even when doubled, and a byte-order mark may lead.
    EXPECT_EQ(from_stored(R"({"x":1,"key":")" + b64 + R"(","x":[2],"owner":"m-7"})"), key);
    EXPECT_EQ(from_stored("\xEF\xBB\xBF" + record), key);
    auto generated = Key::generate("m-8");
    ASSERT_TRUE(generated);
    EXPECT_EQ(from_stored(to_stored(*generated)), *generated);
    EXPECT_EQ(from_stored(to_stored(key_of("quote\" and \\ id"))), key_of("quote\" and \\ id"));

    const std::string b31 = common::base64::encode(std::string(31, 'x'));
    const std::string b33 = common::base64::encode(std::string(33, 'x'));
    std::string stray = b64;
    // 32 bytes leave two spare bits in the last character before "="; set the lowest.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    stray[42] = alphabet[alphabet.find(stray[42]) ^ 1];
    const std::string refused[] = {
        R"({"key":")" + b31 + R"(","owner":"m-7"})",
        R"({"key":")" + b33 + R"(","owner":"m-7"})",
        R"({"key":")" + stray + R"(","owner":"m-7"})",
        R"({"key":")" + b64.substr(0, 43) + R"(","owner":"m-7"})",
        R"({"key":")" + b64 + R"(","owner":"m-7","owner":"m-9"})",
        R"({"key":")" + b64 + R"(","owner":"m-7","key":")" + b64 + R"("})",
        R"({"key":")" + b64 + R"("})",
        R"({"key":")" + b64 + R"(","owner":7})",
        R"([")" + b64 + R"(","m-7","x"])",
        R"(["m-7"])",
        "not json",
        "",
    };
    for (const auto& r : refused) EXPECT_FALSE(from_stored(r)) << r;
}

// A cache in a temporary folder with its key in an in-memory keychain.
class OfflineCacheTest : public testing::Test {
protected:
    support::TempDir dir;
    const std::string account = account_for("https://api.dovrel.example");
    const fs::path path = fs::path(dir.path()) / "Dovrel" / "offline-cache-4c9a5fdf.bin";
    std::shared_ptr<platform::keychain::MemoryStore> keychain = std::make_shared<platform::keychain::MemoryStore>();

    std::unique_ptr<OfflineCache> open_cache() {
        return std::make_unique<OfflineCache>(path.string(), std::make_unique<OsKeyStore>(keychain, account));
    }
    std::optional<Key> stored_key() {
        auto entries = keychain->entries();
        auto it = entries.find(account);
        if (it == entries.end()) return std::nullopt;
        return from_stored(it->second);
    }
    // Runs `f` and gives what it logged.
    template <class F>
    std::string logged(F&& f) {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(OfflineCacheTest, FollowsTheMemberThroughItsStates) {
    EXPECT_EQ(account, "https://api.dovrel.example offline cache");
    std::unique_ptr<OfflineCache> cache;
    EXPECT_NE(logged([&] { cache = open_cache(); }).find("offline cache present: false"), std::string::npos);

    // No key, no member announced.
    EXPECT_FALSE(cache->read());
    EXPECT_EQ(cache->write(snapshot_of("A")).error(), "no member signed in");

    // A announced: the first write makes A's key and the file.
    cache->wipe("A");
    std::string line = logged([&] { ASSERT_TRUE(cache->write(snapshot_of("A", 3))); });
    const auto size_a = fs::file_size(path);
    EXPECT_NE(line.find(fmt::format("offline cache saved: 3 appointment(s), 0 block(s), 1 contact(s), {} bytes",
                                    size_a)), std::string::npos) << line;
    EXPECT_EQ(size_a, SNAPSHOT_A3.size() + 28);
    auto key_a = stored_key();
    ASSERT_TRUE(key_a);
    EXPECT_EQ(key_a->owner, "A");
    EXPECT_EQ(*cache->read(), SNAPSHOT_A3);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

    // Next run: A's key and file from the earlier run; read works before anyone is announced, write does not.
    cache.reset();
    EXPECT_NE(logged([&] { cache = open_cache(); }).find("offline cache present: true"), std::string::npos);
    EXPECT_EQ(*cache->read(), SNAPSHOT_A3);
    EXPECT_EQ(cache->write(snapshot_of("A")).error(), "no member signed in");

    // wipe(A) keeps all, and A's next write reuses the key.
    EXPECT_NE(logged([&] { cache->wipe("A"); }).find("offline cache kept for the member signing in"), std::string::npos);
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(cache->write(snapshot_of("A", 1)));
    EXPECT_EQ(stored_key(), key_a);
    EXPECT_EQ(*cache->read(), common::json::dump(snapshot_of("A", 1)));

    // wipe(B) removes file, temporary file and key; B's write makes B's own key.
    std::ofstream(temp_file(path.string())) << "left over";
    EXPECT_NE(logged([&] { cache->wipe("B"); }).find("offline cache wiped"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(temp_file(path.string())));
    EXPECT_FALSE(stored_key());
    EXPECT_FALSE(cache->read());
    EXPECT_EQ(cache->write(snapshot_of("A")).error(), "not the member signed in");
    ASSERT_TRUE(cache->write(snapshot_of("B")));
    auto key_b = stored_key();
    ASSERT_TRUE(key_b);
    EXPECT_EQ(key_b->owner, "B");
    EXPECT_NE(key_b->bytes, key_a->bytes);
    EXPECT_EQ(*cache->read(), common::json::dump(snapshot_of("B")));

    // wipe(none) removes everything and leaves no member announced; so does it when nothing is there.
    cache->wipe(std::nullopt);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(stored_key());
    EXPECT_EQ(cache->write(snapshot_of("B")).error(), "no member signed in");
    EXPECT_NE(logged([&] { cache->wipe(std::nullopt); }).find("offline cache wiped"), std::string::npos);
}

TEST_F(OfflineCacheTest, WritesOnlyTheAnnouncedMembersSnapshot) {
    auto cache = open_cache();
    cache->wipe("12");
    Json numeric = snapshot_of("x");
    numeric["user"]["id"] = 12;
    Json no_user = {{"appointments", Json::array()}};
    const Json refused[] = {numeric, snapshot_of("13"), snapshot_of("12 "), no_user, Json::array({"12"}), Json("12")};
    for (const auto& s : refused) EXPECT_EQ(cache->write(s).error(), "not the member signed in") << s;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(cache->write(snapshot_of("12")));
}

TEST_F(OfflineCacheTest, KeepsSnapshotsUpToFourMebibytes) {
    auto cache = open_cache();
    cache->wipe("A");
    // {"pad":"…","user":{"id":"A"}} grows with the pad one byte at a time.
    Json s = {{"user", {{"id", "A"}}}, {"pad", ""}};
    const std::size_t bare = common::json::dump(s).size();
    s["pad"] = std::string(MAX_SNAPSHOT_BYTES - bare, 'x');
    ASSERT_EQ(common::json::dump(s).size(), MAX_SNAPSHOT_BYTES);
    ASSERT_TRUE(cache->write(s));
    EXPECT_EQ(fs::file_size(path), MAX_SNAPSHOT_BYTES + 28);
    const auto before = support::read_file(path);

    s["pad"] = std::string(MAX_SNAPSHOT_BYTES - bare + 1, 'y');
    std::string line = logged([&] { EXPECT_EQ(cache->write(s).error(), "too large"); });
    EXPECT_NE(line.find("offline cache refused: 4194305 bytes"), std::string::npos) << line;
    EXPECT_EQ(support::read_file(path), before);
    EXPECT_EQ(cache->read()->size(), MAX_SNAPSHOT_BYTES);
}

TEST_F(OfflineCacheTest, RefusesEveryDamagedOrForeignFileAndLeavesItInPlace) {
    const Key key_a = key_of("A");
    ASSERT_TRUE(keychain->save(account, to_stored(key_a)));
    const std::string text = common::json::dump(snapshot_of("A"));
    const std::string good = *seal(key_a, text);
    auto flipped = [&](std::size_t at) {
        std::string s = good;
        s[at] ^= 0x01;
        return s;
    };
    Key same_bytes_other_member = key_a;
    same_bytes_other_member.owner = "B";
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"bit in the nonce", flipped(3)},
        {"bit in the ciphertext", flipped(12 + text.size() / 2)},
        {"bit in the tag", flipped(good.size() - 1)},
        {"sealed for another member", *seal(same_bytes_other_member, text)},
        {"sealed with another key", *seal(key_of("A", 0x43), text)},
        {"27 bytes", good.substr(0, 27)},
        {"28 bytes, authentic but empty", *seal(key_a, "")},
        {"authentic but not JSON", *seal(key_a, "{\"user\":")},
        {"authentic but two JSON values", *seal(key_a, "{} {}")},
    };
    ASSERT_TRUE(write_atomically(path.string(), good));
    auto cache = open_cache();
    EXPECT_EQ(*cache->read(), text);
    for (const auto& c : cases) {
        ASSERT_TRUE(write_atomically(path.string(), c.bytes));
        std::optional<std::string> got;
        std::string line = logged([&] { got = cache->read(); });
        EXPECT_FALSE(got) << c.what;
        EXPECT_NE(line.find(fmt::format("offline cache unreadable, ignored: {} bytes", c.bytes.size())),
                  std::string::npos) << c.what << ": " << line;
        EXPECT_EQ(support::read_file(path), c.bytes) << c.what;
    }
    // A file larger than any sealed snapshot is not read at all.
    fs::resize_file(path, MAX_SNAPSHOT_BYTES + 29);
    EXPECT_FALSE(cache->read());
    EXPECT_TRUE(fs::exists(path));

    // A file deleted by hand is simply absent: no line.
    fs::remove(path);
    std::optional<std::string> got;
    EXPECT_EQ(logged([&] { got = cache->read(); }), "");
    EXPECT_FALSE(got);
}

TEST_F(OfflineCacheTest, KeychainFailuresLeaveNoKey) {
    auto cache = open_cache();
    cache->wipe("A");
    ASSERT_TRUE(cache->write(snapshot_of("A")));
    cache->wipe("B");
    keychain->fail_with("collection is locked");
    EXPECT_EQ(cache->write(snapshot_of("B")).error(), "collection is locked");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(cache->read());
    keychain->fail_with(std::nullopt);
    EXPECT_FALSE(stored_key());
    ASSERT_TRUE(cache->write(snapshot_of("B")));
    EXPECT_EQ(stored_key()->owner, "B");

    // A keychain that cannot be read at start counts as holding no key.
    keychain->fail_with("no secret service");
    auto blind = open_cache();
    EXPECT_FALSE(blind->read());
    keychain->fail_with(std::nullopt);
}

TEST_F(OfflineCacheTest, AFailedWriteKeepsThePreviousFile) {
    auto cache = open_cache();
    cache->wipe("A");
    ASSERT_TRUE(cache->write(snapshot_of("A", 1)));
    const auto before = support::read_file(path);
    // A folder where the temporary file belongs makes the write fail before the sealed file is touched.
    fs::create_directories(temp_file(path.string()) + "/x");
    std::string line = logged([&] { EXPECT_EQ(cache->write(snapshot_of("A", 2)).error(), "Is a directory"); });
    EXPECT_NE(line.find("offline cache not written: Is a directory"), std::string::npos) << line;
    EXPECT_EQ(support::read_file(path), before);
    EXPECT_EQ(*cache->read(), common::json::dump(snapshot_of("A", 1)));
    // wipe cannot remove that folder either: logged, and the rest still goes.
    line = logged([&] { cache->wipe(std::nullopt); });
    EXPECT_NE(line.find("offline cache file not removed: Is a directory"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(stored_key());
}

// The user's own data folder may be a link, to the folder it names; in the private fallback only a real folder
// of ours, closed to others, is used. The file itself is never a link.
TEST_F(OfflineCacheTest, NeverWritesThroughALinkedFileOrIntoAForeignFolder) {
    const fs::path folder = path.parent_path();
    const fs::path elsewhere = fs::path(dir.path()) / "elsewhere";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);

    // The user's folder is a link: the sealed file is written and read in the folder it names.
    fs::create_directory_symlink(elsewhere, folder);
    ASSERT_TRUE(write_atomically(path.string(), "through"));
    EXPECT_EQ(support::read_file(elsewhere / path.filename()), "through");
    ASSERT_TRUE(read_file(path.string(), 100).has_value());
    EXPECT_TRUE(fs::is_symlink(folder));
    fs::remove(folder);
    fs::remove(elsewhere / path.filename());

    // In the private fallback: a link, a folder that others may write to and another user's folder are refused.
    support::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", fs::path(dir.path()) / "runtime");
    const fs::path shared = platform::folders::private_fallback();
    const fs::path in_shared = shared / path.filename();
    fs::create_directories(shared.parent_path());
    fs::create_directory_symlink(elsewhere, shared);
    EXPECT_FALSE(write_atomically(in_shared.string(), "x"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::ofstream(elsewhere / path.filename()) << "planted";
    EXPECT_FALSE(read_file(in_shared.string(), 100).has_value());
    fs::remove(shared);
    fs::remove(elsewhere / path.filename());
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_write);
    auto refused = write_atomically(in_shared.string(), "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("writable by other users"), std::string::npos) << refused.error();
    fs::permissions(shared, fs::perms::owner_all);
    if (geteuid() == 0) {  // only root can give the folder away
        ASSERT_EQ(chown(shared.c_str(), 65534, 65534), 0);
        refused = write_atomically(in_shared.string(), "x");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("owned by another user"), std::string::npos) << refused.error();
        ASSERT_EQ(chown(shared.c_str(), 0, 0), 0);
    }
    EXPECT_TRUE(write_atomically(in_shared.string(), "ours"));
    fs::create_directories(folder);

    // A link planted as the temporary file or as the sealed file is replaced, its target untouched.
    const fs::path target = elsewhere / "target";
    std::ofstream(target) << "precious";
    fs::create_symlink(target, temp_file(path.string()));
    ASSERT_TRUE(write_atomically(path.string(), "first"));
    fs::remove(path);
    fs::create_symlink(target, path);
    EXPECT_FALSE(read_file(path.string(), 100).has_value());
    ASSERT_TRUE(write_atomically(path.string(), "second"));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(support::read_file(path), "second");
    EXPECT_EQ(support::read_file(target), "precious");

    // Removing a link removes the link only.
    fs::remove(path);
    fs::create_symlink(target, path);
    ASSERT_TRUE(remove_file(path.string()));
    EXPECT_EQ(support::read_file(target), "precious");

    // A FIFO in the file's place is not read (and does not block).
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(read_file(path.string(), 100).has_value());
}

}  // namespace
