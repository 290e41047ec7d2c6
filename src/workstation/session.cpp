/*
 * Sends one card read to the service and turns the answer into an Outcome. handle_with() copies
 * the token, runs the request through retry::run and gives errors to failed(), which drops a
 * refused token through forget_if(). Changes of the token hold change_mutex_ across keychain and
 * memory, while token() takes only token_mutex_ and so does not wait for the keychain.
 */
#include "workstation/session.h"

#include <thread>

#include "platform/logging.h"

namespace workstation::session {

// Members are initialised in the order the class declares them: `account` is copied before `entry`
// is moved away, and token_ is loaded through the finished entry_.
Session::Session(api::Api api_client, token::Entry entry)
    : api(std::move(api_client)), account(entry.account()), entry_(std::move(entry)), token_(entry_.load()) {}

std::optional<std::string> Session::token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
}

common::Status Session::adopt(const std::string& token) {
    std::lock_guard change(change_mutex_);
    if (auto stored = entry_.store(token); !stored) return stored;
    // Locked only after the keychain write, so token() is not held up by it and returns the old
    // token until the next line.
    std::lock_guard lock(token_mutex_);
    token_ = token;
    return {};
}

void Session::forget() {
    std::lock_guard change(change_mutex_);
    entry_.remove();
    std::lock_guard lock(token_mutex_);
    token_.reset();
}

bool Session::forget_if(const std::string& sent) {
    std::lock_guard change(change_mutex_);
    // token() has released token_mutex_ again before it is locked below, and change_mutex_ keeps
    // the comparison true until the reset. When no token is held, it differs from `sent`.
    if (token() != sent) return false;
    entry_.remove();
    std::lock_guard lock(token_mutex_);
    token_.reset();
    return true;
}

Outcome Session::handle(const Read& read) {
    return handle_with(read, [](retry::Duration d) { std::this_thread::sleep_for(d); });
}

Outcome Session::handle_with(const Read& read, const Sleep& sleep) {
    const auto retryable = [](const api::ApiError& e) { return e.retryable(); };
    if (!read) {
        switch (read.error().kind) {
            case belpic::ReadError::NotEid:
                return {Outcome::NotBelgian};
            case belpic::ReadError::CardRemoved:
            case belpic::ReadError::CardReset:
                return {Outcome::Silent};
            default:
                break;
        }
        const std::optional<std::string> sent = token();
        if (!sent) return {Outcome::ChipUnreadable};
        auto reported = retry::run(
            retry::POLICY, [&] { return api.report_chip_unreadable(*sent); }, retryable, sleep);
        if (reported) return {Outcome::ChipUnreadable};
        return failed(reported.error(), *sent, true);
    }

    // One copy of the token for every attempt of the run.
    const std::optional<std::string> sent = token();
    // Checked after the read errors, so a card that is no eID is named as such on an unpaired
    // computer too.
    if (!sent) return {Outcome::NotPaired};
    auto posted = retry::run(
        retry::POLICY, [&] { return api.post_chip_read(*sent, *read); }, retryable, sleep);
    if (posted) {
        if (posted->status == "already_read") {
            platform::logging::info("read posted: already read today");
            return {Outcome::AlreadyRead};
        }
        platform::logging::info("read posted: recorded{}", posted->card_expired ? " (card expired)" : "");
        return {Outcome::Recorded};
    }
    if (posted.error().status == 404) {
        platform::logging::info("read posted: {}", posted.error());
        return {Outcome::NoSession};
    }
    return failed(posted.error(), *sent, false);
}

Outcome Session::failed(const api::ApiError& error, const std::string& sent_token, bool unreadable_report) {
    platform::logging::info("API call failed: {}", error);
    if (error.status == 401) {
        // Only the token that was refused is forgotten. When the computer was paired again meanwhile, the
        // new token stands and this read simply was not taken.
        if (forget_if(sent_token) || !token()) return {Outcome::Revoked};
        if (!unreadable_report) return Outcome::refused(error.code.value_or("HTTP 401"));
    }
    // Unless the token was revoked, a failed report still ends here: the chip is unreadable
    // whether or not the service heard of it.
    if (unreadable_report) return {Outcome::ChipUnreadable};
    // Without a status, nothing reached the service: also when the request could not even be sent.
    if (error.retryable() || !error.status) return {Outcome::Unreachable};
    // The status is set by now, or the line above would have returned. An error without a code is
    // shown as, for instance, "HTTP 400".
    return Outcome::refused(error.code.value_or("HTTP " + std::to_string(*error.status)));
}

}  // namespace workstation::session
