#pragma once
// Incremental parser of an XMPP stream on libxml2's push parser.
//
// In stream mode the outer <stream:stream> element is reported when it opens, each of its children
// (a stanza or a negotiation element) as soon as it is complete, and the stream's end tag. In
// fragment mode the single top-level element is reported when it is complete. Bytes may arrive
// split anywhere. DTDs are refused, comments and processing instructions dropped.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "platform/xmpp/Element.h"

struct _xmlParserCtxt;

namespace platform::xmpp {

class XmlStreamParser {
public:
    enum class Mode { Stream, Fragment };
    struct Event {
        enum class Kind { StreamStart, Element, StreamEnd, Error };
        Kind kind;
        // StreamStart: the opening element without children; Element: the complete element.
        ElementPtr element;
        std::string error;
    };

    explicit XmlStreamParser(Mode mode = Mode::Stream, std::size_t maxElementBytes = 10u << 20);
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser&) = delete;
    XmlStreamParser& operator=(const XmlStreamParser&) = delete;

    // Feeds bytes; false once the input is broken (an Error event is then queued and all further
    // input is ignored).
    bool feed(std::string_view data);
    // Declares the end of input (fragment mode: reports an unfinished element as an error).
    bool finish();
    // Takes the next queued event; false when none is left.
    bool next(Event& out);
    bool failed() const { return failed_; }

    // libxml2 callbacks (internal).
    void onStart(_xmlParserCtxt* ctxt);
    void onEnd(_xmlParserCtxt* ctxt, bool beforeDefault);
    void fail(std::string message);
    Mode mode() const { return mode_; }

private:
    Mode mode_;
    std::size_t maxElementBytes_;
    std::size_t bytesSinceElement_ = 0;
    _xmlParserCtxt* ctxt_ = nullptr;
    bool failed_ = false;
    bool started_ = false;
    std::deque<Event> events_;
    void* pendingNode_ = nullptr;
};

}  // namespace platform::xmpp
