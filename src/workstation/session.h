// The workstation's link with the service: its client, the keychain account of its token, and the token
// itself. Shared by the workstation and the print worker, which reads the token before each call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "workstation/api.h"
#include "workstation/belpic.h"
#include "workstation/retry.h"
#include "workstation/token.h"

namespace workstation::session {

// What handling one card read came to.
struct Outcome {
    enum Kind : std::uint8_t {
        Recorded,        // posted; the service recorded the read
        AlreadyRead,     // posted; the card was already read today
        NoSession,       // the post was answered 404
        Refused,         // the service refused the post; `code` says why
        ChipUnreadable,  // the chip could not be read (reported when paired)
        NotBelgian,      // not a Belgian identity card
        Silent,          // removed or reset during the read: nothing to show
        Unreachable,     // no answer, or only retryable ones, until the retries were used up
        NotPaired,       // a chip was read but the computer is not paired
        Revoked,         // answered 401: the token it was sent with has been forgotten
    };
    Kind kind = Silent;
    std::string code;  // Refused only

    static Outcome refused(std::string code) { return {Refused, std::move(code)}; }
    bool operator==(const Outcome&) const = default;
};

// The result of one chip read, as the card watcher hands it over.
using Read = belpic::Result<belpic::ChipFiles>;
// Waits between attempts of the retry policy.
using Sleep = std::function<void(retry::Duration)>;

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

    // Hands one read to the service with the workstation token, retrying by retry::POLICY on this thread:
    // the chip files of an eID are posted, an unreadable chip is reported, and nothing is sent for another
    // card, a card removed or reset during the read, or while not paired.
    Outcome handle(const Read& read);
    // The same, with every wait of the retry loop taken by `sleep`.
    Outcome handle_with(const Read& read, const Sleep& sleep);
    // The outcome of a failed card-read call sent with `sent_token`; logs "API call failed: {}". A 401
    // forgets the token only while the session still holds the one that was refused.
    Outcome failed(const api::ApiError& error, const std::string& sent_token, bool unreadable_report);

private:
    const token::Entry entry_;
    // Keeps each change of the token (keychain and memory together) whole: a forget can never interleave
    // with the storing of a new token. Taken before `token_mutex_`, never the other way.
    std::mutex change_mutex_;
    mutable std::mutex token_mutex_;  // held only to copy, set or clear the token
    std::optional<std::string> token_;
};

}  // namespace workstation::session
