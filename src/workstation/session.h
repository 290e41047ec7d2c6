// The workstation's link with the service: its client, the keychain account of its token, and the token
// itself. Shared by the workstation and the print worker, which reads the token before each call.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "workstation/api.h"
#include "workstation/token.h"

namespace workstation::session {

class Session {
public:
    // Loads the token from the keychain once; an entry that cannot be read counts as none.
    Session(api::Api api, token::Entry entry);

    const api::Api api;         // the service client for the API base
    const std::string account;  // the API base: the keychain account of the token

    // A copy of the token; none while the computer is not paired.
    std::optional<std::string> token() const;

    // Stores a newly issued token in the keychain, then holds it. On the keychain's failure (its error
    // text) the session keeps what it had.
    common::Status adopt(const std::string& token);

    // Deletes the keychain entry (failures ignored), then drops the token.
    void forget();

    // The answer 401 to a request sent with `sent`: forgets the token only when the session still holds
    // that one, so a refusal of an older token never drops a newer one. Returns whether it forgot.
    bool forget_if(const std::string& sent);

private:
    const token::Entry entry_;
    // Keeps each change of the token (keychain and memory together) whole: a forget can never interleave
    // with the storing of a new token. Taken before `token_mutex_`, never the other way.
    std::mutex change_mutex_;
    mutable std::mutex token_mutex_;  // held only to copy, set or clear the token
    std::optional<std::string> token_;
};

}  // namespace workstation::session
