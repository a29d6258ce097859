#pragma once
// Memory probe (harbek-agent --memory-probe): once the launch has logged the agent in and the
// application is idle, prints "idle-resident KB"; shows the message tab and, idle again, prints
// "list-resident KB"; then opens the chats of up to 20 conversations from that list, one after
// another, each with a tap on its row and left with Back, and once idle prints
// "after-chats-resident KB COUNT" and "after-chats-grown FILES FONTS ANONYMOUS" (what the
// resident set gained over the list's, in KB, by the kind of page); opens and closes the same
// chats once more and prints "again-resident KB COUNT"; returns the heap's free pages to the
// system (malloc_trim) and prints "trimmed-resident KB"; then quits. bench/memory reads the lines.
#include <memory>

class AppDelegate;

void runMemoryProbe(std::weak_ptr<AppDelegate> delegate);
