// A reply of the messaging service's REST interface (status and body) as the REST client reads it.
// The reply comes from a stand-in transport; statuses that would start a token refresh or a resend
// are left out, so every run is one exchange.
#include <cstddef>
#include <cstdint>
#include <string>

#include "im/Utility/network/HttpUtils/HttpUtils.h"

namespace {
constexpr int kStatuses[] = {200, 201, 204, 400, 403, 404};
std::string body;
int status = 200;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        HttpUtils::setTransportForTesting([](const platform::net::HttpRequest&) {
            platform::net::HttpResponse res;
            res.status = status;
            res.body = body;
            return res;
        });
        return true;
    }();
    (void)installed;
    if (size == 0) return 0;
    status = kStatuses[data[0] % std::size(kStatuses)];
    body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    HttpUtils::Exchange ex;
    ex.url = "http://127.0.0.1:1/org/app/users";
    int32_t code = 0;
    auto result = HttpUtils::perform(ex, &code);
    if (code != status) __builtin_trap();
    if (result && !result->is_object()) __builtin_trap();
    return 0;
}
