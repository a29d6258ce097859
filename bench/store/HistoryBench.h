#pragma once
// bench_store's part "history": a store of years (1,000,000 messages) at log-in and when its
// biggest chat is cleared. The files it fills stay in `dir` for later runs.
#include <filesystem>

namespace storebench {
void historyCases(const std::filesystem::path& dir);
}
