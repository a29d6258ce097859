#pragma once
// The name the agent sees for a customer's messaging user name, the same on every screen and in
// notifications: the nickname the agent's own store keeps for it, else the user name with its
// prospect mark shown as "潜客".
#include <string>

std::string customerDisplayName(const std::string& userName);
