#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge/dispatch.h"
#include "common/json.h"
#include "notifications/registration.h"
#include "offline_cache/key.h"
#include "platform/settings.h"
#include "support/fake_shell.h"
#include "updates/release.h"
#include "workstation/api.h"

namespace {

using common::json::MAX_DEPTH;

// A document whose member "deep" nests arrays so that the whole document is `depth` levels deep:
// `head` opens the outer object with the members the reader needs, e.g. R"({"zoom":2.0,)".
std::string document(const std::string& head, std::size_t depth) {
    return head + R"("deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// One page call answered by the dispatcher (set_badge is answered at once): its error text, or none.
common::Status page_call(const std::string& args) {
    testing::FakeApp app;
    std::optional<std::pair<bool, std::string>> answer;
    shell::Call call{"set_badge", args, "main", "https://app.example.test/page"};
    EXPECT_TRUE(bridge::dispatch(app, call, shell::Reply([&](bool ok, std::string payload) {
        answer.emplace(ok, std::move(payload));
    })));
    if (!answer) return common::unexpected("(no answer)");
    if (!answer->first) return common::unexpected(answer->second);
    return {};
}

template <class T>
common::Status status_of(const common::Expected<T>& value) {
    if (!value) return common::unexpected(value.error());
    return {};
}

// Readers that give no reason say only that they refused.
common::Status read_or_refused(bool read) {
    if (!read) return common::unexpected("refused");
    return {};
}

// Every reader of JSON from outside reads a document nested exactly to the bound and refuses one a level
// deeper with its reason (the bound, where the reader gives reasons), and a far deeper one without
// exhausting the stack.
TEST(OutsideJson, EveryReaderRefusesNestingBeyondTheBound) {
    const std::string deeper = "nested deeper than 512 levels";
    struct Reader {
        const char* name;
        std::string head;
        std::function<common::Status(const std::string&)> read;
        std::string refusal;  // the error text one level past the bound
    };
    const Reader readers[] = {
        {"page call", R"({"count":3,)", page_call, "invalid args for command `set_badge`: " + deeper},
        {"service reply", R"({"messages":[],"unread":2,)",
         [](const std::string& body) { return status_of(workstation::api::decode<workstation::api::DesktopPushBatch>(body)); },
         deeper},
        {"service error reply", R"({"detail":"revoked",)",
         [](const std::string& body) {
             return read_or_refused(workstation::api::ApiError::from_reply(401, body).code == "revoked");
         },
         "refused"},
        {"settings file", R"({"zoom":2.0,)",
         [](const std::string& text) {
             auto settings = platform::settings::from_text(text);
             return read_or_refused(settings && settings->zoom == 2.0);
         },
         "refused"},
        {"offline cache key record", R"({"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","owner":"m1",)",
         [](const std::string& text) { return read_or_refused(offline_cache::from_stored(text).has_value()); },
         "refused"},
        {"notifications registration", R"({"token":"t","practitionerId":"p","language":"nl",)",
         [](const std::string& text) { return read_or_refused(notifications::Registration::from_json(text).has_value()); },
         "refused"},
        {"release", R"({"version":"1.2.3","url":"https://example.test/r.tar.gz","signature":"s",)",
         [](const std::string& body) { return status_of(updates::parse_release(body)); },
         "the updater response is not JSON: " + deeper},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        const auto at_bound = reader.read(document(reader.head, MAX_DEPTH));
        EXPECT_TRUE(at_bound) << (at_bound ? std::string() : at_bound.error());
        const auto past = reader.read(document(reader.head, MAX_DEPTH + 1));
        ASSERT_FALSE(past);
        EXPECT_EQ(past.error(), reader.refusal);
        EXPECT_FALSE(reader.read(document(reader.head, 100'000)));
    }
}

}  // namespace
