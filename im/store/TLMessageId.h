#pragma once
#include <cstdint>
#include <string>

// A message's id, as it goes on the wire and into the store: the creation millisecond in hex,
// a '-', then 64 random bits as 16 hex digits ("19a2b3c4d5e-0f1e2d3c4b5a6978"). Anyone may know
// when a message was written; nobody but its writer knows the random part until the message is
// out, so a room's copy under that id is proof that the message got there.
std::string TLMakeMessageId(int64_t creationMilliseconds);

// Whether `id` has the form above. An id without its random part (made before ids had one, or by
// another client) can be made up by anyone who knows the time of the message.
bool TLIsUnguessableMessageId(const std::string& id);
