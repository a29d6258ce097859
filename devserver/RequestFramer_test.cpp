// Streams of requests, good and hostile, fed in pieces cut at random places: every request comes
// out as sent (or refused as it should be) wherever the cuts fall, and no more than a head and a
// body at the limit is ever held, whatever the stream announces or sends.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "devserver/RequestFramer.h"
#include "platform/dispatch/testing/Scheduler.h"

namespace devserver::test {
namespace {

// Far below the defaults (8 KiB line, 64 KiB head), so a stream of some ten thousand bytes can
// overrun each of them.
constexpr FramerLimits kFramerLimits{.body = 4096, .requestLine = 512, .head = 2048};
// The head (kept until the body ends), the body, and a chunk line or trailer field under way.
constexpr size_t kFramerHeldBound = 2 * kFramerLimits.head + kFramerLimits.body + 64;

// What the framer must give for one request. requestLine (without its CRLF) and body are compared
// only when refusal is 0; a refused request is checked by its status and its empty body.
struct Expected {
    std::string requestLine;  // empty for a refusal
    std::string body;
    int refusal = 0;
    bool close = false;
    // Stays false when Expect is sent but the announced length is refused at once, since no body
    // is to be read then.
    bool asksContinue = false;
};

// Draws the stream, and through below() the test's cuts too, from one generator, so a seed replays
// both. A draw added or moved changes what follows it for the same seed.
class StreamMaker {
  public:
    explicit StreamMaker(uint64_t seed) : random_(seed) {}

    // 0 to n - 1; n must not be 0.
    size_t below(size_t n) { return static_cast<size_t>(random_() % n); }

    // Requests until one that ends the connection, or a few more than that.
    void make(std::string& stream, std::vector<Expected>& expected) {
        // One to six requests, fewer if one closes the connection, as nothing behind that one may
        // come out. The index goes into the path, so a request lost or given twice shows in its
        // request line.
        for (int i = 0, n = 1 + static_cast<int>(below(6)); i < n; ++i) {
            Expected e;
            stream += draw(i, e);
            expected.push_back(e);
            if (e.close) return;
        }
    }

  private:
    std::string bytes(size_t n) {
        std::string s(n, 0);
        // Each byte can take any value, CR, LF and NUL included, so a body may hold what looks
        // like framing.
        for (char& c : s) c = static_cast<char>(random_());
        return s;
    }

    // Sizes around the limit's edges and four times it.
    size_t bodySize() {
        // With the limit at 4096, a body of 4096 is kept and one of 4097 is refused, though still
        // read to its end; drainLimit() itself is the largest that is drained without closing.
        const size_t sizes[] = {1,
                                below(100) + 1,
                                kFramerLimits.body,
                                kFramerLimits.body + 1,
                                below(drainLimit(kFramerLimits.body)) + 1,
                                drainLimit(kFramerLimits.body)};
        return sizes[below(std::size(sizes))];
    }

    // A body of 5000 bytes may go out as chunks of 3000 and 2000, with size lines "bb8" (or "BB8")
    // and "7d0", then the zero chunk.
    std::string chunkedOf(const std::string& body) {
        std::string out;
        for (size_t at = 0; at < body.size();) {
            // At least 1, since a chunk of size 0 would end the body early, and no more than what
            // is left of it.
            const size_t n = std::min(body.size() - at, 1 + below(3000));
            char size[32];
            std::snprintf(size, sizeof size, below(2) ? "%zx" : "%zX", n);
            out += size + std::string(below(3) ? "" : " ;ext=\"v\"") + "\r\n" + body.substr(at, n) +
                   "\r\n";
            at += n;
        }
        return out + "0\r\n" + (below(2) ? "Trailer-Field: x\r\n" : "") + "\r\n";
    }

    // Returns the bytes of one request and fills `e`, which comes in with its defaults, so a case
    // sets only what differs. Bodies by length and by chunks have two of the 17 draws each, every
    // other case one.
    std::string draw(int index, Expected& e) {
        const std::string path = "/r" + std::to_string(index);
        const std::string line = "POST " + path + " HTTP/1.1";
        // A client's own refusal field is dropped, never taken for one.
        const std::string extra = below(4) ? "" : std::string(kRefusalField) + ": 204\r\n";
        switch (below(17)) {
            case 0:
                e.requestLine = "GET " + path + " HTTP/1.1";
                return e.requestLine + "\r\nHost: x\r\n" + extra + "\r\n";
            case 1:
            case 2: {
                const std::string body = bytes(bodySize());
                const bool expect = below(2);
                e.requestLine = line;
                // Too large but within drainLimit(): refused without closing, so the next request
                // must still be found right behind the dropped body.
                e.refusal = body.size() > kFramerLimits.body ? 413 : 0;
                e.body = e.refusal ? "" : body;
                e.asksContinue = expect;
                // The odd case and the double space are meant for the parser: field names match in
                // any case and blanks before the value do not count.
                return line + "\r\nContent-length:  " + std::to_string(body.size()) + "\r\n" +
                       (expect ? "Expect: 100-continue\r\n" : "") + extra + "\r\n" + body;
            }
            case 3:
            case 4: {
                const std::string body = bytes(bodySize());
                e.requestLine = line;
                e.refusal = body.size() > kFramerLimits.body ? 413 : 0;
                e.body = e.refusal ? "" : body;
                return line + "\r\nTransfer-Encoding: Chunked\r\n" + extra + "\r\n" +
                       chunkedOf(body);
            }
            case 5:
                // The connection stays open, so "abc" has to be consumed or it would be read as
                // the start of the next request.
                e.refusal = 415;
                return line + "\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc";
            case 6:
                e.requestLine = "GET " + path + " HTTP/1.1";
                e.close = true;
                return e.requestLine + "\r\nConnection: keep-alive, Close\r\n\r\n";
            case 7:
                e.requestLine = "GET " + path + " HTTP/1.0";
                e.close = true;
                return e.requestLine + "\r\n\r\n";
            case 8:
                // One byte past what is drained: the head alone decides, however many body bytes
                // follow.
                e.refusal = 413;
                e.close = true;
                return line + "\r\nExpect: 100-continue\r\nContent-Length: " +
                       std::to_string(drainLimit(kFramerLimits.body) + 1) + "\r\n\r\n" +
                       bytes(below(20000));
            case 9:
                // No total is announced here, so the refusal can only come from counting the
                // chunks as they arrive.
                e.refusal = 413;
                e.close = true;
                return line + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       chunkedOf(bytes(drainLimit(kFramerLimits.body) + 1 + below(5000)));
            case 10:
                // No CRLF ever comes: "GET /" and at least 512 letters make 517 bytes or more, and
                // the length alone must bring the refusal.
                e.refusal = 414;
                e.close = true;
                return "GET /" + std::string(kFramerLimits.requestLine + below(20000), 'a');
            case 11:
                e.refusal = 431;
                e.close = true;
                return line + "\r\nX: " + std::string(kFramerLimits.head + below(20000), 'a');
            case 12:
                // With two lengths that disagree, the start of the next request is unknown, hence
                // the close.
                e.refusal = 400;
                e.close = true;
                return line + "\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd";
            case 13:
                // "0\r\n\r\n" is five bytes, so both framings end at the same place; the request
                // is refused all the same for naming both.
                e.refusal = 400;
                e.close = true;
                return line +
                       "\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n";
            case 14:
                // Either a size that is not hexadecimal, or a size of 3 with "de" standing where
                // the chunk's CRLF belongs.
                e.refusal = 400;
                e.close = true;
                return line + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       (below(2) ? "5x\r\nabcde\r\n" : "3\r\nabcde\r\n") + "0\r\n\r\n";
            case 15:
                // A bare LF, or a folded line: readers that differ on these would disagree on
                // whether a Content-Length of 2 is there.
                e.refusal = 400;
                e.close = true;
                return line + (below(2) ? "\r\nX: a\nContent-Length: 2\r\n\r\nab"
                                        : "\r\nX: a\r\n Content-Length: 2\r\n\r\nab");
            default:
                // A size line without end, its digits far beyond what a size_t holds; it must be
                // refused before any CRLF is seen.
                e.refusal = 400;
                e.close = true;
                return line + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       std::string(2000 + below(20000), 'f');
        }
    }

    std::mt19937_64 random_;
};

TEST(RequestFramer, RequestsComeOutAsSentWhereverTheyAreCutAndHoldNoMoreThanTheirBounds) {
    const auto seeds =
        platform::dispatch::testing::runSeeds({}, 300, "HB_FRAMER_SEED", "HB_FRAMER_SEEDS");
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) +
                     " (replay: HB_FRAMER_SEED=" + std::to_string(seed) + ")");
        StreamMaker maker(seed);
        std::string stream;
        std::vector<Expected> expected;
        maker.make(stream, expected);

        RequestFramer framer(kFramerLimits);
        size_t at = 0, next = 0;
        bool askedContinue = false;
        while (next < expected.size()) {
            // Fails when the stream runs dry with a request still due; otherwise the loop would
            // feed empty pieces forever.
            ASSERT_LT(at, stream.size()) << "request " << next << " never came out";
            // Half the pieces are 1 to 16 bytes, which cut through CRLFs and field names; the
            // others, up to 12288, can span several requests.
            const size_t piece = 1 + maker.below(maker.below(2) ? 16 : 3 * kFramerLimits.body);
            const std::string_view bytes = std::string_view(stream).substr(at, piece);
            const size_t used = framer.take(bytes);
            // By what was taken, not by the piece: take() stops at the end of a request, and the
            // rest is offered again for the next.
            at += used;
            ASSERT_LE(framer.held(), kFramerHeldBound);
            // The call stands on the left so that it is made after each take(); the other way
            // round, || would skip it once askedContinue is true.
            askedContinue = framer.takeContinue() || askedContinue;
            if (!framer.ready()) {
                ASSERT_EQ(used, bytes.size()) << "took part of a piece and waits for more";
                continue;
            }
            const Expected& e = expected[next++];
            SCOPED_TRACE("request " + std::to_string(next - 1));
            FramedRequest r = framer.next();
            EXPECT_EQ(r.refusal, e.refusal);
            EXPECT_EQ(r.close, e.close);
            EXPECT_EQ(askedContinue, e.asksContinue);
            askedContinue = false;
            if (r.refusal) {
                EXPECT_NE(r.head.find(std::string(kRefusalField) + ": " +
                                      std::to_string(e.refusal) + "\r\n"),
                          std::string::npos)
                    << r.head;
                EXPECT_TRUE(r.body.empty());
            } else {
                EXPECT_EQ(r.head.substr(0, e.requestLine.size() + 2), e.requestLine + "\r\n");
                // The framer's own length field must come last, right before the blank line; a GET
                // without a body gets "Content-Length: 0".
                const std::string length =
                    "\r\nContent-Length: " + std::to_string(e.body.size()) + "\r\n\r\n";
                ASSERT_GE(r.head.size(), length.size());
                EXPECT_EQ(r.head.substr(r.head.size() - length.size()), length) << r.head;
                // The search is case-sensitive: "Content-length" is the spelling sent above and
                // does not match the framer's own "Content-Length".
                for (const char* dropped :
                     {"Transfer-Encoding", "Expect", "Devserver-Refusal", "Content-length"}) {
                    EXPECT_EQ(r.head.find(dropped), std::string::npos) << r.head;
                }
                // Not EXPECT_EQ, which would print kilobytes of random bytes on failure.
                EXPECT_TRUE(r.body == e.body)
                    << "body of " << r.body.size() << " bytes, sent " << e.body.size();
            }
            if (r.close) break;
        }
        // Also catches a close that came before the last request, as make() ends each stream at
        // the first one expected to close.
        EXPECT_EQ(next, expected.size());
    }
}

}  // namespace
}  // namespace devserver::test
