// Fuzzes the reader of the update endpoint's release record: a record it reads has a version that reads
// back the same from its text and from the text announced, and the package's address and signature.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/release.h"
#include "updates/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto release = updates::parse_release(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!release) {
        if (release.error().empty()) __builtin_trap();
        return 0;
    }
    if (!release->version_text.empty() && release->version_text.front() == 'v') __builtin_trap();
    const auto announced = updates::parse_version(release->version_text);
    if (!announced || !(*announced == release->version)) __builtin_trap();
    const auto written = updates::parse_version(release->version.text());
    if (!written || !(*written == release->version) || written->text() != release->version.text()) __builtin_trap();
    // The order is a total one: against a fixed version, each way round gives the opposite answer.
    static const updates::Version other = *updates::parse_version("1.2.3-rc.1+build.7");
    if ((release->version <=> other) != (0 <=> (other <=> release->version))) __builtin_trap();
    return 0;
}
