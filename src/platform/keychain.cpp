/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls, with the service name
 * and the account together as the lookup key. The store holds no secret itself: each load, save or
 * remove goes to libsecret, and a failure comes back as error text, not as an exception. Opening
 * the connection early is optional and shares no state with the store in this code.
 */
#include "platform/keychain.h"

#include <libsecret/secret.h>

#include <system_error>
#include <thread>

#include "platform/thread_name.h"

namespace platform::keychain {
namespace {

// One static schema serves every call, as entries are found by these attribute names; renaming one
// would leave earlier entries unfound. The flag makes lookups ignore the schema's own name, and
// the null entry ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "be.dovrel.desktop.Credentials",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// Takes ownership of the error: the message is copied before the error is freed. Null is accepted
// and gives the general text, which `save` needs when a store fails without an error set.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "keychain error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceStore : public Store {
public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    common::Expected<std::optional<std::string>> load(const std::string& account) override {
        GError* error = nullptr;
        // The attributes are name and value pairs, and the last nullptr ends them.
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                    "account", account.c_str(), nullptr);
        if (error) return common::unexpected(take_error(error));
        // Null without an error means no entry matches, which is a successful, empty result.
        if (!secret) return std::optional<std::string>{};
        // Copied first, because libsecret's buffer has to go back through its own free function.
        std::string value(secret);
        secret_password_free(secret);
        return std::optional<std::string>{std::move(value)};
    }

    common::Status save(const std::string& account, const std::string& secret) override {
        GError* error = nullptr;
        // The label is for display in keychain tools; lookups go by the attributes.
        std::string label = service_ + " " + account;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &error, "service", service_.c_str(), "account",
                                                 account.c_str(), nullptr);
        if (error || !ok) return common::unexpected(take_error(error));
        return {};
    }

    common::Status remove(const std::string& account) override {
        GError* error = nullptr;
        // The returned boolean is not used, since it is also false when nothing matched; only the
        // error tells a failure.
        secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                   account.c_str(), nullptr);
        if (error) return common::unexpected(take_error(error));
        return {};
    }

private:
    std::string service_;
};

}  // namespace

std::shared_ptr<Store> secret_service(std::string service) {
    return std::make_shared<SecretServiceStore>(std::move(service));
}

void connect_ahead() {
    try {
        // The lambda captures nothing, so the detached thread can outlive this call. Failing to
        // start a thread throws, hence the catch.
        std::thread([] {
            platform::name_this_thread("keychain-open");
            // libsecret keeps the service it made for every later call in the process.
            [[maybe_unused]] g_autoptr(SecretService) service =
                secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
        }).detach();
    } catch (const std::system_error&) {
        // The first read connects instead.
    }
}

}  // namespace platform::keychain
