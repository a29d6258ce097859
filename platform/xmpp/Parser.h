#pragma once
// Incremental parser of an XMPP stream on libxml2's push parser.
//
// In stream mode the outer <stream:stream> element is reported when it opens, each of its children
// (a stanza or a negotiation element) as soon as it is complete, and the stream's end tag. In
// fragment mode the single top-level element is reported when it is complete. Bytes may arrive
// split anywhere. DTDs are refused, comments and processing instructions dropped.
//
// Hostile input is bounded before libxml2 sees it: the bytes of one element, the size of one tag
// and the number of attributes of one element (libxml2's cost grows with the square of a tag's
// size). Going past a bound is a policy violation; broken XML is not well-formed.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xmpp/Element.h"

struct _xmlParserCtxt;

namespace platform::xmpp {

struct XmlParserLimits {
    std::size_t elementBytes = 10u << 20;
    std::size_t tagBytes = 64u << 10;
    std::size_t attributes = 256;
};

class XmlStreamParser {
public:
    enum class Mode { Stream, Fragment };
    struct Event {
        enum class Kind { StreamStart, Element, StreamEnd, Error };
        Kind kind;
        // StreamStart: the opening element without children; Element: the complete element.
        ElementPtr element;
        std::string error;
        // Error: the stream error condition that names it.
        std::string condition;
    };
    using Limits = XmlParserLimits;
    static constexpr const char* kNotWellFormed = "not-well-formed";
    static constexpr const char* kPolicyViolation = "policy-violation";

    explicit XmlStreamParser(Mode mode = Mode::Stream, Limits limits = {});
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser&) = delete;
    XmlStreamParser& operator=(const XmlStreamParser&) = delete;

    // Feeds bytes; false once the input is broken (an Error event is then queued and all further
    // input is ignored).
    bool feed(std::string_view data);
    // Declares the end of input (fragment mode: reports an unfinished element as an error).
    bool finish();
    // Takes the next queued event; false when none is left. A reader takes the events of a whole
    // fed piece (about 14 stanzas in 4 KiB) after it is parsed, so their trees are freed together,
    // not each at its end tag: that overflows the C library's per-thread cache (7 blocks a size)
    // into its bins: the largest part of what the parser costs over libxml2 alone.
    bool next(Event& out);
    bool failed() const { return failed_; }

    // libxml2 callbacks (internal).
    void onStart(_xmlParserCtxt* ctxt);
    // Builds an element inside a stanza (stream mode, below the stream's root).
    void onStartInStanza(_xmlParserCtxt* ctxt, const unsigned char* localname,
                         const unsigned char* prefix, const unsigned char* uri, int nbNamespaces,
                         const unsigned char** namespaces, int nbAttributes,
                         const unsigned char** attributes);
    // After the element at `depth` (of the parser's stack, before it was popped) ended.
    void onEnd(_xmlParserCtxt* ctxt, _xmlNode* node, int depth);
    void fail(std::string message, const char* condition = kNotWellFormed);
    Mode mode() const { return mode_; }

private:
    // Where the bytes seen so far end, as far as the bounds on tags need to know.
    enum class Lex { Text, Open, Bang, StartTag, Quoted, Comment, CData, Instruction, OtherTag };
    // Checks the bounds over `data`; false (after failing) when a bound is passed.
    bool withinLimits(std::string_view data);
    // Skips from inside a start tag (names or a quoted value) to past its end, or to `end`,
    // counting its bytes and attributes; returns where it stopped.
    const char* scanStartTag(const char* p, const char* end);

    Mode mode_;
    Limits limits_;
    std::size_t bytesSinceElement_ = 0;
    Lex lex_ = Lex::Text;
    char quote_ = 0;
    std::string bang_;  // the bytes after "<!" until the kind of markup is known
    std::size_t tagBytes_ = 0;
    std::size_t attributes_ = 0;
    char last_[2] = {0, 0};  // the two bytes before, to find "-->", "]]>" and "?>"
    _xmlParserCtxt* ctxt_ = nullptr;
    bool failed_ = false;
    bool started_ = false;
    std::vector<Event> events_;
    std::size_t nextEvent_ = 0;  // the first of events_ not taken yet
    bool stanzaIds_ = false;  // the stanza being built holds xml:id values
};

}  // namespace platform::xmpp
