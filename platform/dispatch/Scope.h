#pragma once
// Work that belongs to something that ends, such as a session or one of its connections. Work
// starts inside a scope and ends with it: each wait started inside registers how it ends early
// (onClose), and closing the scope runs those endings at once, on the closing thread, before
// close() returns. A close waits for none of the work itself, so it never waits on what the work
// waits for (a server's answer). Work checks isOpen() before each step it would take, so nothing
// of a closed scope starts again.
//
// Closing is final. A child closes with its parent, or by itself. Any thread.
#include <functional>
#include <memory>
#include <stop_token>

namespace platform::dispatch {

class Scope {
  public:
    // How a wait started inside a scope ends early: its function runs once when the scope closes,
    // unless the Ending is dropped first. Dropping it waits for the function running on another
    // thread to return, so the function may use what the wait owns.
    using Ending = std::stop_callback<std::function<void()>>;

    // An open scope of its own.
    static std::shared_ptr<Scope> open();
    // An open scope that closes with this one (closed already when this one is).
    std::shared_ptr<Scope> child() const;

    bool isOpen() const { return !source_.stop_requested(); }
    // Ends the work inside: every ending registered has run when this returns.
    void close() { source_.request_stop(); }

    // Registers `end`; on a closed scope it runs at once, on this thread. Keep `end` short and
    // free of locks that are held while a scope is closed: it runs on the closing thread.
    [[nodiscard]] Ending onClose(std::function<void()> end) const {
        return Ending(source_.get_token(), std::move(end));
    }
    std::stop_token token() const { return source_.get_token(); }

  private:
    std::stop_source source_;
    std::unique_ptr<Ending> parentLink_;
};

}  // namespace platform::dispatch
