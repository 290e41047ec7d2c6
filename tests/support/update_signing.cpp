/*
 * Runs the minisign and tar programs to make test packages and signatures, and throws with their
 * error output when one fails. The key pair lives in the signer's own folder and goes when the
 * signer is destroyed.
 */
#include "support/update_signing.h"

#include <stdexcept>

#include "common/base64.h"
#include "support/spawn.h"

namespace support {

UpdateSigner::UpdateSigner() {
    secret_ = dir_ / "key";
    const std::string pub = dir_ / "key.pub";
    auto made = run({"minisign", "-G", "-W", "-p", pub, "-s", secret_});
    if (made.exit_code != 0) throw std::runtime_error("minisign -G failed: " + made.err);
    const std::string text = read_file(pub);
    key_ = common::base64::encode(text);
    // Takes the last line without its newline: for "c\nKEY\n" last is 4 and start is 1, so the
    // three characters from 2 on are kept.
    auto last = text.find_last_not_of("\n");
    auto start = text.rfind('\n', last);
    key_line_ = text.substr(start + 1, last - start);
}

std::string UpdateSigner::signature_file(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
    // Each call uses the same two file names, so one signer must not sign on two threads at once.
    const std::string file = dir_ / "package";
    const std::string sig = dir_ / "package.minisig";
    write_file(file, bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", secret_, "-m", file, "-x", sig, "-t", trusted_comment};
    if (legacy) argv.push_back("-l");
    auto signed_ = run(argv);
    if (signed_.exit_code != 0) throw std::runtime_error("minisign -S failed: " + signed_.err);
    return read_file(sig);
}

std::string UpdateSigner::signature(const std::string& bytes, const std::string& trusted_comment, bool legacy) const {
    return common::base64::encode(signature_file(bytes, trusted_comment, legacy));
}

std::string tar_gz_of(const std::string& dir) {
    // The archive gets a folder of its own, so that tar does not meet its own output in dir.
    TempDir out;
    const std::string file = out / "package.tar.gz";
    auto made = run({"tar", "-czf", file, "-C", dir, "."});
    if (made.exit_code != 0) throw std::runtime_error("tar failed: " + made.err);
    return read_file(file);
}

}  // namespace support
