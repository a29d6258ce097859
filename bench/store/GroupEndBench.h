#pragma once
// bench_store's part "groupend": the main thread's longest wait while a group's end, and beside
// it the chat screen's clear, removes a conversation of 200,000 messages, and while a chat of
// 20,000 unread messages is deleted from the list, new customers writing all along.
#include <filesystem>

namespace storebench {
void groupEndCases(const std::filesystem::path& dir);
}
