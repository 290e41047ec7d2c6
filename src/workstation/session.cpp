#include "workstation/session.h"

namespace workstation::session {

Session::Session(api::Api api_client, token::Entry entry)
    : api(std::move(api_client)), account(entry.account()), entry_(std::move(entry)), token_(entry_.load()) {}

std::optional<std::string> Session::token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
}

common::Status Session::adopt(const std::string& token) {
    std::lock_guard change(change_mutex_);
    if (auto stored = entry_.store(token); !stored) return stored;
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
    if (token() != sent) return false;
    entry_.remove();
    std::lock_guard lock(token_mutex_);
    token_.reset();
    return true;
}

}  // namespace workstation::session
