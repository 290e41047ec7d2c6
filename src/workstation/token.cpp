/*
 * Passes each call on to the shared keychain store under this entry's account, turning a failed
 * load into no token and dropping the result of a removal.
 */
#include "workstation/token.h"

#include "common/config.h"

namespace workstation::token {

std::optional<std::string> Entry::load() const {
    auto token = store_->load(account_);
    if (!token) return std::nullopt;
    return *token;
}

common::Status Entry::store(const std::string& token) const { return store_->save(account_, token); }

void Entry::remove() const { (void)store_->remove(account_); }

Entry entry(std::string account) {
    return Entry(platform::keychain::secret_service(common::config::IDENTIFIER), std::move(account));
}

}  // namespace workstation::token
