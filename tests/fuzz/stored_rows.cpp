// Rows read back from the store, whose text columns a damaged or foreign store file may hold in
// any shape: a message row (bodies and ext), a group row (occupants), and an enciphered settings
// text (lenient Base64, then AES). The first byte picks the kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "im/core/TLEncryption.h"
#include "im/store/TLGroup+TLCategory.h"
#include "im/store/TLMessage+TLCategory.h"
#include "platform/foundation/Paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static platform::foundation::ScopedTemporaryHome home;
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            TLMessageRow row;
            row.account = "me";
            row.from = "peer";
            row.to = "me";
            row.messageId = "m1";
            auto split = text.find('\n');
            row.bodies = text.substr(0, split);
            if (split != std::string::npos) row.ext = text.substr(split + 1);
            if (auto message = TLMessageCategory::createMessageFromObject(row)) {
                (void)TLMessageCategory::bodiesText(*message);
            }
            break;
        }
        case 1: {
            TLGroupRow row;
            row.account = "me";
            row.groupId = "g1";
            row.occupants = text;
            row.occupantsMap = text;
            row.groupStyle = 4;
            if (auto group = TLGroupCategory::groupWithManagedObject(row)) {
                (void)TLGroupCategory::toManagedObject(*group, "me");
            }
            break;
        }
        default:
            (void)TLAES256Base64DecryptWithKey(text, TLBytes(32, 7));
            break;
    }
    return 0;
}
