#pragma once
// bench_store's part "groupend": the main thread's longest wait while a group's end, and beside
// it the chat screen's clear, removes a conversation of 200,000 messages.
#include <filesystem>

namespace storebench {
void groupEndCases(const std::filesystem::path& dir);
}
