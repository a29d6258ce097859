#pragma once
// The part of a session that work started on it belongs to: a room's join, a group request and
// its wait, the rejoin of the rooms. The scope closes when the session is replaced or ends (a
// log-off, the application's end, the server ending it) and, for the scope of a connection, when
// that connection drops: the work then ends at once, and nothing of it goes on over another
// stream or connection. The scope of a connection travels with the events of that connection
// (its log-in's answer, its reconnection) to the work they start; work asked for by a caller
// takes the scope of the moment (XMPPManager::workScope).
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/dispatch/Scope.h"
#include "platform/xmpp/Stream.h"

struct XMPPSessionScope {
    // The ticket of the log-in the session's stream was set up for (0: set up without one).
    uint64_t ticket = 0;
    // The session's own stream: the work's stanzas go there, or nowhere.
    std::weak_ptr<platform::xmpp::Stream> stream;
    // The stream's connection the work speaks on (Stream::connection()); 0 for the session's own
    // scope, whose work is bound to no connection.
    uint64_t connection = 0;
    std::shared_ptr<platform::dispatch::Scope> scope;

    bool isOpen() const { return scope && scope->isOpen(); }
};

// The scope a wait of `work` ends with (none: the wait only runs out).
inline const platform::dispatch::Scope* scopeOf(const std::optional<XMPPSessionScope>& work) {
    return work ? work->scope.get() : nullptr;
}
