#pragma once
// Memory probe (harbek-agent --memory-probe): once the launch has logged the agent in and the
// application is idle, prints "idle-resident KB"; then opens and closes the chats of up to 20
// conversations on the message tab, one after another, and once idle again prints
// "after-chats-resident KB COUNT", then quits. bench/memory reads the two lines.
#include <memory>

class AppDelegate;

void runMemoryProbe(std::weak_ptr<AppDelegate> delegate);
