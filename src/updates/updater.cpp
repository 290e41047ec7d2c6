/*
 * Fetches the release record and the package over HTTPS, and lets a package through only after its
 * signature and version have been verified. Both requests go through get, which runs one curl
 * handle over redirects and proxies under a single deadline, while collect gathers the body up to
 * a byte limit. SelfUpdater builds the three update operations on that, and self_updater
 * constructs it once endpoint, key and running version have parsed.
 */
#include "updates/updater.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "common/config.h"
#include "common/url.h"
#include "updates/install.h"
#include "updates/minisign.h"

namespace updates {
namespace {

constexpr char USER_AGENT[] = "dovrel-desktop-updater/" DOVREL_VERSION;

struct Response {
    long status = 0;
    std::string body;
};

// State of one transfer attempt, shared by get and collect. `over` tells get that collect itself
// stopped the transfer, which the curl code alone would show only as a write error.
struct Sink {
    CURL* curl;
    std::string* body;
    std::size_t limit;
    bool over = false;
    bool sized = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (!sink->sized) {
        // One allocation of the announced size: growing by doubling would hold up to three times the package.
        sink->sized = true;
        curl_off_t announced = -1;
        // An unknown length leaves `announced` at -1 and one above the limit is not reserved, so
        // the server's figure can't cause an allocation beyond `limit`.
        if (curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
            static_cast<std::size_t>(announced) <= sink->limit) {
            sink->body->reserve(static_cast<std::size_t>(announced));
        }
    }
    // Tested before appending, so the body never exceeds the limit: with a limit of 1,048,576 and
    // 1,048,000 bytes held, a chunk of 1,000 ends the transfer. A body of exactly the limit
    // passes.
    if (sink->body->size() + n > sink->limit) {
        sink->over = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, n);
    return n;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr long MAX_REDIRECTS = 5;

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// GETs `url`, following up to five redirects to HTTPS addresses. Redirects are followed here, not by
// libcurl: each one may lead to another host (a package on a download server), whose proxies the resolver
// is asked for afresh, as for any address.
common::Expected<Response> get(const UpdaterSettings& s, const std::string& url, const char* accept, std::size_t limit,
                               std::chrono::milliseconds timeout, const char* what) {
    using Clock = std::chrono::steady_clock;
    static std::once_flag once;
    // libcurl's global set-up has to come before the first handle, and call_once keeps concurrent
    // first requests from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return common::unexpected("the HTTP client could not be made");
    // libcurl keeps only the pointer to this list, so it has to live until the last transfer on
    // the handle.
    std::unique_ptr<curl_slist, SlistFree> headers(curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
    Response response;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(s.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.low_speed_time.count()));
    // This refuses a body whose announced length is too large; collect's own count covers a length
    // that was not announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    if (!s.test_ca_file.empty()) {
        curl_easy_setopt(c, CURLOPT_CAINFO, s.test_ca_file.c_str());
        // Clears the default certificate folder, which would otherwise stay trusted next to the
        // test file.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // The time-out bounds the whole request, its redirects included.
    const auto deadline = Clock::now() + timeout;
    std::string address = url;
    // `redirects` counts those already followed, so up to six requests are made: a sixth answer
    // that redirects again meets redirects == 5 and fails.
    for (long redirects = 0;; ++redirects) {
        auto answers = platform::proxy::for_url(s.resolver, address);
        if (!answers) return common::unexpected(answers.error());
        if (Clock::now() >= deadline) {
            return common::unexpected(fmt::format("Operation timed out after {} milliseconds", timeout.count()));
        }
        Sink sink{};
        curl_easy_setopt(c, CURLOPT_URL, address.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        // The callback may run once for each proxy tried. It starts from an empty response each
        // time, or the partial body of a failed attempt would precede the next one's. The sink is
        // assigned in place because CURLOPT_WRITEDATA holds its address.
        auto outcome = platform::proxy::perform_in_turn(c, *answers, deadline, [&](char*, const bool&) {
            response = Response{};
            sink = Sink{c, &response.body, limit};
            return curl_easy_perform(c);
        });
        if (sink.over || outcome.code == CURLE_FILESIZE_EXCEEDED) {
            return common::unexpected(fmt::format("the {} is larger than the limit of {} bytes", what, limit));
        }
        if (outcome.code != CURLE_OK) return common::unexpected(std::move(outcome.error));
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
        char* next = nullptr;
        // A redirect status without a target is returned like a final answer; the callers then
        // refuse it for not being 2xx.
        if (!is_redirect(response.status) || curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next) {
            return response;
        }
        if (redirects == MAX_REDIRECTS) return common::unexpected(fmt::format("Maximum ({}) redirects followed", MAX_REDIRECTS));
        // `next` points into memory owned by the handle, so it is copied before the handle is used
        // again.
        address = next;
    }
}

class SelfUpdater : public Updater {
public:
    SelfUpdater(std::string endpoint, UpdaterSettings settings, minisign::PublicKey key, Version current)
        : endpoint_(std::move(endpoint)), settings_(std::move(settings)), key_(key), current_(std::move(current)) {}

    common::Expected<std::optional<Release>> check() override {
        auto response = get(settings_, endpoint_, "application/json", settings_.max_release, settings_.release_timeout,
                            "release record");
        if (!response) return common::unexpected(response.error());
        // 204 means there is no update and has no body to parse, so it is handled before the
        // general 2xx test.
        if (response->status == 204) return std::optional<Release>{};
        if (response->status < 200 || response->status > 299) {
            return common::unexpected("Could not fetch a valid release JSON from the remote");
        }
        auto release = parse_release(response->body);
        if (!release) return common::unexpected(release.error());
        // An equal version counts as no update, and so does an older one, so a record can't lead
        // to a downgrade.
        if (!(release->version > current_)) return std::optional<Release>{};
        return std::optional<Release>(std::move(*release));
    }

    common::Expected<std::string> download(const Release& release) override {
        auto response = get(settings_, release.url, "application/octet-stream", settings_.max_package,
                            settings_.package_timeout, "package");
        if (!response) return common::unexpected(response.error());
        if (response->status < 200 || response->status > 299) {
            return common::unexpected(fmt::format("Download request failed with status: {}", response->status));
        }
        if (auto verified = minisign::verify_package(key_, response->body, release.signature, release.version_text); !verified) {
            return common::unexpected(verified.error());
        }
        return std::move(response->body);
    }

    common::Status install(const Release& release, const std::string& package) override {
        // The package has been held by the caller since the download, so install repeats the check
        // on the very bytes it is about to unpack rather than rely on download having run.
        if (auto verified = minisign::verify_package(key_, package, release.signature, release.version_text); !verified) {
            return verified;
        }
        return install::install_package(settings_.install_root, release.version_text, package);
    }

private:
    std::string endpoint_;
    UpdaterSettings settings_;
    minisign::PublicKey key_;
    Version current_;
};

}  // namespace

common::Expected<std::unique_ptr<Updater>> self_updater(const std::string& endpoint, const std::string& key) {
    UpdaterSettings settings;
    settings.key = key;
    settings.current = common::config::VERSION;
    settings.install_root = install::root();
    return self_updater(endpoint, std::move(settings));
}

common::Expected<std::unique_ptr<Updater>> self_updater(const std::string& endpoint, UpdaterSettings settings) {
    // Covers the endpoint alone; package addresses and redirect targets are held to HTTPS by
    // CURLOPT_PROTOCOLS_STR in get.
    auto url = common::url::parse(endpoint);
    if (!url || url->scheme() != "https") {
        return common::unexpected("The configured updater endpoint must use a secure protocol like `https`.");
    }
    // Key and version are parsed before the updater exists, so a bad one fails here and no request
    // is sent.
    auto key = minisign::parse_public_key(settings.key);
    if (!key) return common::unexpected(key.error());
    auto current = parse_version(settings.current);
    if (!current) return common::unexpected(current.error());
    return std::unique_ptr<Updater>(new SelfUpdater(endpoint, std::move(settings), *key, *current));
}

}  // namespace updates
