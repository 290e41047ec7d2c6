// Fuzzes the readers of the service's replies: the six reply records and the error body's "detail".
//
// A record is read from an object by key or from an array of its fields in order. What is read from one
// form must read the same from the other: the record read is written as an array (with nlohmann, not by
// the code under test) and read again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "workstation/api.h"

namespace {

namespace api = workstation::api;
using common::json::Json;

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json array_of(const api::WorkstationSelf& r) { return Json::array({r.id, opt(r.name), r.scopes}); }
Json array_of(const api::Paired& r) { return Json::array({r.token, array_of(r.workstation)}); }
Json array_of(const api::ChipReadOut& r) { return Json::array({r.status, r.read_at, r.card_expired}); }
Json array_of(const api::PrintJob& r) { return Json::array({r.id, r.payload, opt(r.device_key), opt(r.queue_name)}); }
Json array_of(const api::DesktopPush& r) { return Json::array({r.id, r.title, r.body, r.body_without_name, r.path}); }
Json array_of(const api::DesktopPushBatch& r) {
    Json messages = Json::array();
    for (const auto& m : r.messages) messages.push_back(array_of(m));
    return Json::array({messages, r.unread});
}

template <class Record>
void check(std::string_view body) {
    const auto record = api::decode<Record>(body);
    if (!record) {
        if (record.error().empty()) __builtin_trap();
        return;
    }
    const Json form = array_of(*record);
    const auto again = api::decode<Record>(common::json::dump(form));
    if (!again || array_of(*again) != form) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    check<api::WorkstationSelf>(body);
    check<api::Paired>(body);
    check<api::ChipReadOut>(body);
    check<api::PrintJob>(body);
    check<api::DesktopPush>(body);
    check<api::DesktopPushBatch>(body);

    const std::uint16_t status = size ? 400 + data[0] % 200 : 500;
    const api::ApiError error = api::ApiError::from_reply(status, body);
    if (error.status != status || error.text().rfind("HTTP " + std::to_string(status), 0) != 0) __builtin_trap();
    if (error.code) {
        const auto value = common::json::parse_lenient(body);
        if (!value || !value->is_object() || value->value("detail", Json()) != Json(*error.code)) __builtin_trap();
    }
    return 0;
}
