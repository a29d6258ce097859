/*
 * Cuts a stream of bytes into HTTP/1.x requests within limits on request line, head and body.
 * take() runs a state machine from the head through a counted or chunked body to Ready, then uses
 * nothing more until next() hands the request out and starts afresh. A request that breaks a rule
 * ends in Ready too: refuse() swaps it for a small head that carries the status. Bodies over the
 * limit are read on unstored, up to drainLimit(), so that the connection can go on with its next
 * request.
 */
#include "devserver/RequestFramer.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/foundation/Ascii.h"

namespace devserver {

using platform::foundation::asciiLower;

size_t drainLimit(size_t bodyLimit) {
    // Tested by division because the product could wrap round; a limit that large gives the
    // highest size_t. 64 KiB gives 256 KiB.
    constexpr size_t kTimes = 4;
    constexpr size_t kMax = std::numeric_limits<size_t>::max();
    return bodyLimit > kMax / kTimes ? kMax : bodyLimit * kTimes;
}

namespace {

constexpr std::string_view kCrlf = "\r\n";
// A chunk's size line with its extensions.
constexpr size_t kChunkLine = 1024;
// More hexadecimal digits than this overflow a size.
constexpr size_t kChunkSizeDigits = 15;

bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

std::string_view trimFieldSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The last piece counts even without a CRLF, so the result has at least one line, which
// parseHead() relies on. The pieces point into `s`.
std::vector<std::string_view> splitLines(std::string_view s) {
    std::vector<std::string_view> lines;
    for (size_t at = 0;;) {
        size_t end = s.find(kCrlf, at);
        lines.push_back(s.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return lines;
        at = end + kCrlf.size();
    }
}

// Whether the comma-separated `list` names `option` (in any case).
bool listHas(std::string_view list, std::string_view option) {
    for (size_t at = 0; at <= list.size();) {
        size_t end = std::min(list.find(',', at), list.size());
        if (asciiLower(trimFieldSpace(list.substr(at, end - at))) == option) return true;
        at = end + 1;
    }
    return false;
}

// A decimal length of at most 18 digits (no sign, no spaces).
bool parseLength(std::string_view s, size_t& out) {
    // Eighteen digits stay below 2^63, so the sum cannot overflow a 64-bit size_t.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<size_t>(c - '0');
    }
    return true;
}

}  // namespace

// One call can pass through several states. Bytes after the end of the request are not counted in
// the answer; the caller offers them again after next().
size_t RequestFramer::take(std::string_view bytes) {
    size_t used = 0;
    while (used < bytes.size() && state_ != State::Ready) {
        const std::string_view rest = bytes.substr(used);
        bool whole = false;
        switch (state_) {
            case State::Head:
                used += takeHead(rest);
                break;
            case State::Body:
                used += takeBody(rest, bodyLeft_);
                if (bodyLeft_ == 0) finish();
                break;
            case State::ChunkSize: {
                used += takeLine(rest, kChunkLine, whole);
                if (!whole) break;
                std::string_view line = line_;
                // With no other character the search gives npos and the whole line is digits.
                // "1a;x=y" has two, a size of 26, and an extension that is ignored.
                const size_t digits =
                    std::min(line.size(), line.find_first_not_of("0123456789abcdefABCDEF"));
                const std::string_view after = trimFieldSpace(line.substr(digits));
                if (digits == 0 || digits > kChunkSizeDigits ||
                    !(after.empty() || after.front() == ';')) {
                    refuse(400, true);
                    break;
                }
                const size_t size = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
                line_.clear();
                // Each chunk is checked here before it is read, so bodySeen_ stays within the
                // drain limit and the subtraction cannot wrap. With 256 KiB allowed and 250 seen,
                // 6 KiB more passes and 7 is refused.
                if (size > drainLimit(limits_.body) - bodySeen_) {
                    refuse(413, true);
                } else if (size == 0) {
                    state_ = State::Trailers;
                } else {
                    bodyLeft_ = size;
                    state_ = State::ChunkData;
                }
                break;
            }
            case State::ChunkData:
                used += takeBody(rest, bodyLeft_);
                if (bodyLeft_ == 0) state_ = State::ChunkEnd;
                break;
            case State::ChunkEnd:
                used += takeLine(rest, 0, whole);
                if (whole) state_ = State::ChunkSize;
                break;
            case State::Trailers:
                used += takeLine(rest, limits_.head, whole);
                if (!whole) break;
                // Trailers are counted and dropped, not added to the head. Their total is bounded
                // as well as each line.
                trailerSeen_ += line_.size() + kCrlf.size();
                if (line_.empty()) {
                    finish();
                } else if (trailerSeen_ > limits_.head) {
                    refuse(431, true);
                }
                line_.clear();
                break;
            case State::Ready:
                break;
        }
    }
    return used;
}

size_t RequestFramer::takeHead(std::string_view bytes) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    const size_t n = std::min(bytes.size(), limits_.head + kEnd.size() - head_.size());
    // Starts three bytes back, since the terminator may be split between two calls: with 10 bytes
    // held the search begins at 7.
    const size_t from = head_.size() >= kEnd.size() - 1 ? head_.size() - (kEnd.size() - 1) : 0;
    head_.append(bytes.data(), n);
    if (size_t end = head_.find(kEnd, from); end != std::string::npos) {
        const size_t extra = head_.size() - (end + kEnd.size());
        head_.resize(end + kEnd.size());
        parseHead();
        return n - extra;
    }
    // The request line is bounded on its own, before the rest of the head.
    if (lineEndSearched_ != std::string::npos) {
        if (head_.find(kCrlf, lineEndSearched_) != std::string::npos) {
            lineEndSearched_ = std::string::npos;
        } else if (head_.size() > limits_.requestLine + kCrlf.size()) {
            refuse(414, true);
            return n;
        } else {
            // The last byte may be a CR whose LF is still to come, so the next search starts on
            // it.
            lineEndSearched_ = head_.size() - 1;
        }
    }
    if (head_.size() == limits_.head + kEnd.size()) refuse(431, true);
    return n;
}

void RequestFramer::parseHead() {
    std::string_view text = head_;
    text.remove_suffix(2 * kCrlf.size());
    const std::vector<std::string_view> lines = splitLines(text);
    const std::string_view requestLine = lines.front();
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    const std::string_view version =
        sp2 == std::string_view::npos ? std::string_view() : requestLine.substr(sp2 + 1);
    // takeHead() does not reach its own check when the head is completed in one call, so the
    // request line is measured here too.
    if (requestLine.size() > limits_.requestLine) return refuse(414, true);
    const std::string_view target = sp2 == std::string_view::npos
                                        ? std::string_view()
                                        : requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty() || !isToken(requestLine.substr(0, sp1)) ||
        std::any_of(target.begin(), target.end(),
                    [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }) ||
        (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        return refuse(400, true);
    }
    const bool http10 = version == "HTTP/1.0";

    bool hasLength = false, chunked = false, expectContinue = false, closeAsked = false,
         keepAliveAsked = false;
    size_t length = 0;
    // The head is rebuilt without the fields that frame the body; finish() adds a Content-Length
    // for the body as stored.
    std::string kept(requestLine);
    kept += kCrlf;
    const std::string refusalField = asciiLower(kRefusalField);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        // Folded lines, a space before the colon and bare CR or LF are refused, so that no later
        // reader can see the fields otherwise.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
            line.find_first_of("\r\n") != std::string_view::npos) {
            return refuse(400, true);
        }
        const std::string name = asciiLower(line.substr(0, colon));
        const std::string_view value = trimFieldSpace(line.substr(colon + 1));
        if (name == "content-length") {
            size_t v = 0;
            // A repeated field passes when it gives the same length; two different lengths leave
            // the end of the body undecided.
            if (!parseLength(value, v) || (hasLength && v != length)) return refuse(400, true);
            hasLength = true;
            length = v;
            continue;
        }
        if (name == "transfer-encoding") {
            if (chunked || asciiLower(value) != "chunked") return refuse(400, true);
            chunked = true;
            continue;
        }
        if (name == "expect") {
            expectContinue = asciiLower(value) == "100-continue";
            continue;
        }
        // Dropped so that this field in a framed head comes from refuse() and not from the client.
        if (name == refusalField) continue;
        if (name == "connection") {
            closeAsked = closeAsked || listHas(value, "close");
            keepAliveAsked = keepAliveAsked || listHas(value, "keep-alive");
        } else if (name == "content-encoding") {
            const std::string coding = asciiLower(value);
            encoded_ = encoded_ || (!coding.empty() && coding != "identity");
        }
        kept += line;
        kept += kCrlf;
    }
    if (hasLength && chunked) return refuse(400, true);
    head_.clear();
    request_.head = std::move(kept);
    // HTTP/1.1 stays open unless close is asked for; HTTP/1.0 closes unless keep-alive is, and
    // close wins over keep-alive.
    request_.close = closeAsked || (http10 && !keepAliveAsked);
    if (chunked) {
        state_ = State::ChunkSize;
    } else if (length > drainLimit(limits_.body)) {
        return refuse(413, true);
    } else if (length > 0) {
        bodyLeft_ = length;
        state_ = State::Body;
        // With a limit of 64 KiB, a length of 100 KiB is read through and refused by finish(),
        // while 300 KiB was refused above without reading.
        tooLarge_ = length > limits_.body;
        if (!tooLarge_ && !encoded_) request_.body.reserve(length);
    } else {
        encoded_ = false;  // no body to decode
        return finish();
    }
    wantsContinue_ = expectContinue && !http10;
}

size_t RequestFramer::takeBody(std::string_view bytes, size_t& left) {
    const size_t n = std::min(bytes.size(), left);
    bodySeen_ += n;
    left -= n;
    // Checked after counting, so the piece that crosses the limit is not stored. Swapping gives
    // the memory back, which clear() would not.
    if (bodySeen_ > limits_.body && !tooLarge_) {
        tooLarge_ = true;
        std::string().swap(request_.body);
    }
    if (!tooLarge_ && !encoded_) request_.body.append(bytes.data(), n);
    return n;
}

// Gathers a line in line_ across calls; `bound` leaves out the CRLF. `whole` is set only for a
// complete line, which stays in line_ without its ending until the caller clears it.
size_t RequestFramer::takeLine(std::string_view bytes, size_t bound, bool& whole) {
    const size_t lf = bytes.find('\n');
    const size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (line_.size() + n > bound + kCrlf.size()) {
        refuse(400, true);
        return n;
    }
    line_.append(bytes.data(), n);
    if (lf == std::string_view::npos) return n;
    if (line_.size() < kCrlf.size() || line_[line_.size() - 2] != '\r') {
        refuse(400, true);
        return n;
    }
    line_.resize(line_.size() - kCrlf.size());
    whole = true;
    return n;
}

// A request that is already whole is left as it is; one cut off midway becomes a 400.
void RequestFramer::end() {
    if (state_ != State::Ready && started()) refuse(400, true);
}

void RequestFramer::expire() {
    if (state_ != State::Ready && started()) refuse(408, true);
}

bool RequestFramer::takeContinue() {
    const bool wanted = wantsContinue_;
    wantsContinue_ = false;
    return wanted;
}

// Turns the request into a bodyless GET whose extra field carries the status, so a refusal reaches
// the caller through next() like any request. `close` is true where reading stops before the end
// of the request.
void RequestFramer::refuse(int status, bool close) {
    request_ = FramedRequest{};
    request_.refusal = status;
    request_.close = close;
    request_.head = "GET / HTTP/1.1\r\n" + std::string(kRefusalField) + ": " +
                    std::to_string(status) + "\r\nContent-Length: 0\r\n\r\n";
    std::string().swap(head_);
    std::string().swap(line_);
    state_ = State::Ready;
}

void RequestFramer::finish() {
    // The body has been read to its end here, so the connection closes only if the request called
    // for it. Size is judged before encoding.
    if (tooLarge_ || encoded_) return refuse(tooLarge_ ? 413 : 415, request_.close);
    // parseHead() left the head without its blank line; a chunked body gets the length of its
    // decoded bytes.
    request_.head += "Content-Length: " + std::to_string(request_.body.size()) + "\r\n\r\n";
    state_ = State::Ready;
}

// Meant for a request that is Ready: the reset would also drop a half-read one, and carries over
// nothing but the limits.
FramedRequest RequestFramer::next() {
    FramedRequest out = std::move(request_);
    *this = RequestFramer(limits_);
    return out;
}

}  // namespace devserver
