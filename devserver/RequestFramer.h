#pragma once
// Cuts HTTP/1.1 requests out of a connection's bytes as they come, in whatever pieces, holding at
// most the head limit and the body limit whatever a client announces or sends. The services are
// handed each request whole, its body framed by Content-Length alone, so that they never read a
// client's framing themselves.
#include <cstddef>
#include <string>
#include <string_view>

namespace devserver {

struct FramerLimits {
    // Largest body kept. A larger one is read to its end and dropped before it is refused 413 (a
    // client sends its whole body before it reads the answer, and a connection closed under a body
    // still coming reaches it as a reset, not as the answer); past drainLimit(body), or announced
    // past it, it is refused at once and the connection closed.
    size_t body = 0;
    // The request line alone, and the request line with the header fields.
    size_t requestLine = 8 * 1024;
    size_t head = 64 * 1024;
};

size_t drainLimit(size_t bodyLimit);

// The header field that carries a refusal to the service; one a client sends is dropped.
inline constexpr std::string_view kRefusalField = "Devserver-Refusal";

struct FramedRequest {
    // The request line and header fields as received, less those of the framing (Content-Length,
    // Transfer-Encoding, Expect), with the body's Content-Length. A refusal has a stand-in head
    // that names its status in kRefusalField.
    std::string head;
    std::string body;
    int refusal = 0;     // 0, or the status the request is refused with
    bool close = false;  // the connection ends after the answer
};

class RequestFramer {
  public:
    explicit RequestFramer(FramerLimits limits) : limits_(limits) {}

    // Takes bytes until a request is whole or refused, leaving what follows for the next one;
    // answers how many it took.
    size_t take(std::string_view bytes);
    // The client ended its side: a request under way is refused 400.
    void end();
    // The request under way passed its deadline: refused 408.
    void expire();

    bool started() const { return state_ != State::Head || !head_.empty(); }
    bool ready() const { return state_ == State::Ready; }
    // True once a head that asks for it (Expect: 100-continue) is taken and its body is to be
    // read: the client waits for "100 Continue" before it sends the body.
    bool takeContinue();
    // The request whole or refused (ready() holds); the framer starts on the next one.
    FramedRequest next();

    // Bytes held: the head so far and the body kept.
    size_t held() const {
        return head_.size() + line_.size() + request_.head.size() + request_.body.size();
    }

  private:
    enum class State { Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailers, Ready };

    size_t takeHead(std::string_view bytes);
    void parseHead();
    size_t takeBody(std::string_view bytes, size_t& left);
    // Adds bytes to line_ up to its end (CRLF), within `bound`: answers how many it took and sets
    // `whole` when the line is complete (line_ then holds it without CRLF).
    size_t takeLine(std::string_view bytes, size_t bound, bool& whole);
    void refuse(int status, bool close);
    void finish();

    FramerLimits limits_;
    State state_ = State::Head;
    std::string head_;
    size_t lineEndSearched_ = 0;  // head_ holds no CRLF before this; npos once the line ended
    std::string line_;            // a chunk size, a chunk's end, or a trailer field
    size_t bodyLeft_ = 0;         // of a Content-Length body or of the chunk under way
    size_t bodySeen_ = 0;
    size_t trailerSeen_ = 0;
    bool tooLarge_ = false;  // past the body limit: read on, dropped, refused 413
    bool encoded_ = false;   // a Content-Encoding the services do not take: refused 415
    bool wantsContinue_ = false;
    FramedRequest request_;
};

}  // namespace devserver
