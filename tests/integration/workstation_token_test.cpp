// The workstation token in the real Secret Service of the test session, and that it never reaches the log.
#include <gtest/gtest.h>

#include <random>

#include "platform/logging.h"
#include "support/fake_service.h"
#include "support/temp_env.h"
#include "workstation/api.h"
#include "workstation/token.h"

namespace {

TEST(WorkstationToken, StoresReplacesLoadsAndDeletesWithoutLoggingIt) {
    support::TempDir dir;
    const std::string log_path = dir / "dovrel.log";
    platform::logging::FileLogger::install(log_path, true);
    const std::string secret = "tok-" + std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());

    testing::internal::CaptureStderr();
    platform::logging::info("token test starts");

    auto entry = workstation::token::entry("https://token-test.invalid");
    auto other = workstation::token::entry("https://token-test.invalid/other");
    entry.remove();
    EXPECT_FALSE(entry.load());
    ASSERT_TRUE(entry.store(secret + "-first"));
    ASSERT_TRUE(entry.store(secret));  // replaces
    EXPECT_EQ(entry.load(), secret);
    EXPECT_FALSE(other.load());  // each API address has its own entry

    // The token travels in requests, answered or refused, and in a pairing reply.
    support::FakeService fake;
    fake.enqueue("POST", "/api/v1/workstations/pair",
                 support::FakeReply::json(200, R"({"token":")" + secret + R"(","workstation":["w1",null,[]]})"));
    fake.enqueue("GET", "/api/v1/workstations/me", support::FakeReply::json(401, R"({"detail":"revoked"})"));
    auto api = workstation::api::Api::create(fake.base_url());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->pair("AB12CD34", std::nullopt)->token, secret);
    EXPECT_EQ(api->me(secret).error().status, 401);
    EXPECT_EQ(fake.requests().at(1).header("X-Workstation-Token"), secret);

    entry.remove();
    EXPECT_FALSE(entry.load());
    entry.remove();  // a missing entry is fine

    platform::logging::info("token test ends");
    platform::logging::flush();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("token test ends"), std::string::npos) << "the log did not reach the standard error";
    EXPECT_EQ(err.find(secret), std::string::npos);
    const std::string file = support::read_file(log_path);
    EXPECT_NE(file.find("token test ends"), std::string::npos);
    EXPECT_EQ(file.find(secret), std::string::npos);
}

}  // namespace
