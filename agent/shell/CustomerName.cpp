#include "agent/shell/CustomerName.h"

#include "agent/shell/DataBaseSimple.h"
#include "agent/shell/PParser.h"
#include "platform/foundation/UserDefaults.h"

namespace {
// What the store holds for a nickname that was never given.
constexpr const char* kNoNickName = "(null)";
}  // namespace

std::string customerDisplayName(const std::string& userName) {
    std::string name = PParser::stringWithUserName(userName);
    auto workerName = platform::foundation::UserDefaults::standard().string("workerName");
    if (!workerName) return name;
    DataBaseSimple::sharedDataBaseWith(*workerName);  // the agent's file with its tables
    auto nick =
        DataBaseSimple::selectUserName(userName, DataBaseSimple::kNickNameTable, *workerName);
    if (nick && !nick->empty() && *nick != kNoNickName) name = *nick;
    return name;
}
