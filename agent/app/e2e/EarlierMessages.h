#pragma once
// History a chat had before the test: kept apart from the test, whose application headers name
// the chat manager's interfaces differently.
#include <string>

namespace appe2e {

// Stores `count` read texts from `from` to `to` in the chat manager's store, a second apart, two
// days ago, ids "earlier-0" and on.
void storeEarlierMessages(const std::string& from, const std::string& to, int count);

}  // namespace appe2e
