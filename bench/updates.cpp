// A 100 MiB update package: its verification beside libsodium's floor (BLAKE2b-512 of the bytes plus two
// Ed25519 checks), its unpacking beside `tar -xzf` of the same file, and the peak resident memory of a
// whole download, verification and install from a loopback HTTPS service, above the idle process.
//
//   bench_updates            (needs the `minisign` and `tar` tools)
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "support/fake_service.h"
#include "support/spawn.h"
#include "support/temp_env.h"
#include "support/update_signing.h"
#include "updates/install.h"
#include "updates/minisign.h"
#include "updates/updater.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int ROUNDS = 7;
constexpr std::size_t SIZE = std::size_t(100) << 20;

// The medians of two measured steps, their rounds alternating so that whatever else the machine does
// weighs on both alike.
template <class F, class G>
std::pair<double, double> medians_ms(F&& f, G&& g) {
    std::vector<double> a, b;
    auto time = [](auto& step) {
        auto t0 = Clock::now();
        step();
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (int i = 0; i < ROUNDS; ++i) {
        a.push_back(time(f));
        b.push_back(time(g));
    }
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return {a[a.size() / 2], b[b.size() / 2]};
}

long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Child mode: download, verify and install one release; prints the idle and the peak resident memory.
int client(const std::string& endpoint, const std::string& ca, const std::string& key, const std::string& root) {
    const long idle = peak_kib();
    updates::UpdaterSettings s;
    s.key = key;
    s.current = "0.1.0";
    s.install_root = root;
    s.test_ca_file = ca;
    auto updater = updates::self_updater(endpoint, s);
    if (!updater) return std::fprintf(stderr, "%s\n", updater.error().c_str()), 1;
    auto release = (*updater)->check();
    if (!release || !*release) return std::fprintf(stderr, "no release\n"), 1;
    auto package = (*updater)->download(**release);
    if (!package) return std::fprintf(stderr, "%s\n", package.error().c_str()), 1;
    auto installed = (*updater)->install(**release, *package);
    if (!installed) return std::fprintf(stderr, "%s\n", installed.error().c_str()), 1;
    std::printf("%ld %ld\n", idle, peak_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--client") return client(argv[2], argv[3], argv[4], argv[5]);
    if (sodium_init() < 0) return 1;

    // A tree of 100 MiB that does not compress (so the package is about as large), packed with tar.
    support::TempDir dir;
    fs::create_directories(dir / "tree/bin");
    fs::create_directories(dir / "tree/share");
    support::write_file(dir / "tree/bin/dovrel-desktop", "#!/bin/sh\n");
    fs::permissions(dir / "tree/bin/dovrel-desktop", fs::perms::owner_all);
    std::mt19937_64 random(42);
    for (int f = 0; f < 25; ++f) {
        std::string bytes(SIZE / 25, '\0');
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            auto v = random();
            std::memcpy(&bytes[i], &v, 8);
        }
        support::write_file(dir / ("tree/share/blob" + std::to_string(f)), bytes);
    }
    const std::string package = support::tar_gz_of(dir / "tree");
    support::write_file(dir / "package.tar.gz", package);
    support::UpdateSigner signer;
    const std::string signature = signer.signature(package, "version:0.2.0");
    auto key = *updates::minisign::parse_public_key(signer.key());
    std::printf("package: %.1f MiB\n", package.size() / 1048576.0);

    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES], sig[crypto_sign_BYTES];
    crypto_sign_keypair(pk, sk);
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()), package.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);  // so that both checks succeed, as the app's do
    bool verified = true;
    const auto [verify, floor] = medians_ms(
        [&] { verified = verified && updates::minisign::verify_package(key, package, signature, "0.2.0").has_value(); },
        [&] {
            crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                               nullptr, 0);
            verified = verified && crypto_sign_verify_detached(sig, digest, sizeof digest, pk) == 0;
            verified = verified && crypto_sign_verify_detached(sig, digest, sizeof digest, pk) == 0;
        });
    if (!verified) return std::printf("a verification failed\n"), 1;
    std::printf("verify:  %8.1f ms   floor %8.1f ms   ratio %.2f (target <= 1.10)\n", verify, floor, verify / floor);

    int n = 0;
    bool extracted = true;
    const auto [extract, tar] = medians_ms(
        [&] {
            const std::string out = dir / ("x" + std::to_string(n++));
            extracted = extracted && updates::install::extract(package, out).has_value();
            fs::remove_all(out);
        },
        [&] {
            const std::string out = dir / ("t" + std::to_string(n++));
            fs::create_directories(out);
            extracted = extracted && support::run({"tar", "-xzf", dir / "package.tar.gz", "-C", out}).exit_code == 0;
            fs::remove_all(out);
        });
    if (!extracted) return std::printf("an extraction failed\n"), 1;
    std::printf("extract: %8.1f ms   tar   %8.1f ms   ratio %.2f (target <= 1.20)\n", extract, tar, extract / tar);

    // The whole round in a fresh process, served by a loopback HTTPS fake.
    support::FakeService service(support::FakeService::Options{true});
    support::write_file(dir / "ca.pem", service.certificate_pem());
    service.set_default("GET", "/latest.json",
                        support::FakeReply::json(200, nlohmann::json{{"version", "0.2.0"},
                                                                     {"url", service.base_url() + "/p.tar.gz"},
                                                                     {"signature", signature}}
                                                          .dump()));
    service.set_default("GET", "/p.tar.gz", support::FakeReply{200, package});
    auto round = support::run({"/proc/self/exe", "--client", service.base_url() + "/latest.json", dir / "ca.pem", signer.key(),
                               dir / "install"});
    long idle = 0, peak = 0;
    if (round.exit_code != 0 || std::sscanf(round.out.c_str(), "%ld %ld", &idle, &peak) != 2) {
        std::printf("download-verify-install failed: %s\n", round.err.c_str());
        return 1;
    }
    const double above = (peak - idle) / 1024.0, mib = package.size() / 1048576.0;
    std::printf("memory:  %8.1f MiB above idle   package %.1f MiB   ratio %.2f (target < 1.30)\n", above, mib, above / mib);
    return 0;
}
