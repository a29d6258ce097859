#include "platform/xmpp/Parser.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/xmpp/XmlTree.h"

namespace platform::xmpp {

namespace {

XmlStreamParser* self(void* ctx) {
    return static_cast<XmlStreamParser*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void startElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                    int nbDefaulted, const xmlChar** attributes) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    XmlStreamParser* parser = self(ctx);
    if (parser->mode() == XmlStreamParser::Mode::Stream && c->nodeNr >= 1) {
        // Defaulted attributes (none without a DTD) are left out, as the default builder does.
        parser->onStartInStanza(c, localname, prefix, uri, nbNamespaces, namespaces,
                                nbAttributes - nbDefaulted, attributes);
        return;
    }
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                          nbDefaulted, attributes);
    parser->onStart(c);
}

void endElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNode* node = c->node;
    int depth = c->nodeNr;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    self(ctx)->onEnd(c, node, depth);
}

void characters(void* ctx, const xmlChar* ch, int len) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    // Text between stanzas (keep-alive whitespace) belongs to no element.
    if (c->nodeNr <= 1 && self(ctx)->mode() == XmlStreamParser::Mode::Stream) return;
    if (c->nodeNr == 0) return;
    xmlSAX2Characters(ctx, ch, len);
}

void internalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    self(ctx)->fail("document type declarations are not allowed");
}

// A namespace name that is not an absolute URI is only a warning: peers send such names (the
// call signalling namespace among them), and the XML stays well-formed.
bool isNamespaceWarning(const xmlError& error) {
    return error.domain == XML_FROM_NAMESPACE &&
           (error.code == XML_WAR_NS_URI || error.code == XML_WAR_NS_URI_RELATIVE ||
            error.code == XML_WAR_NS_COLUMN);
}

void structuredError(void* ctx, xmlErrorPtr error) {
    if (!ctx || !error || error->level < XML_ERR_ERROR || isNamespaceWarning(*error)) return;
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    if (!c->_private) return;
    std::string msg = error->message ? error->message : "XML error";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    self(ctx)->fail(msg);
}

xmlSAXHandler makeHandler() {
    xmlSAXHandler h{};
    xmlSAXVersion(&h, 2);
    h.startElementNs = startElementNs;
    h.endElementNs = endElementNs;
    h.characters = characters;
    h.cdataBlock = characters;
    h.ignorableWhitespace = characters;
    h.internalSubset = internalSubset;
    h.externalSubset = nullptr;
    h.comment = nullptr;
    h.processingInstruction = nullptr;
    h.reference = nullptr;
    h.warning = nullptr;
    h.error = nullptr;
    h.fatalError = nullptr;
    h.serror = structuredError;
    return h;
}

const xmlSAXHandler& handler() {
    static const xmlSAXHandler h = makeHandler();
    return h;
}

std::once_flag initOnce;

// The first `c` in [p, end), or `end`. Spans are mostly short (a value, a name): inline blocks of
// 16 beat a call, and the library's search takes the long ones.
[[gnu::always_inline]] inline const char* findByte(const char* p, const char* end, char c) {
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(c);
    for (int blocks = 0; end - p >= 16 && blocks < 4; p += 16, ++blocks) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
        if (found) return p + std::countr_zero(found);
    }
    if (end - p < 16) {
        for (; p < end; ++p) {
            if (*p == c) return p;
        }
        return end;
    }
#endif
    const void* found = std::memchr(p, c, static_cast<std::size_t>(end - p));
    return found ? static_cast<const char*>(found) : end;
}

// Inline: the names compared are short, and mostly equal.
bool sameString(const xmlChar* a, const xmlChar* b) {
    if (!a || !b) return a == b;
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The declaration of (prefix, href) on `root`, for a namespace that `root`'s subtree uses but that
// was declared outside it: one made before is reused; a prefix that the root already binds to
// another namespace falls back to a fresh one.
xmlNs* declareOnRoot(xmlNode* root, const xmlChar* href, const xmlChar* prefix) {
    if (prefix && xmlStrEqual(prefix, BAD_CAST "xml")) return xmlSearchNs(nullptr, root, BAD_CAST "xml");
    xmlNs* decl = nullptr;
    for (xmlNs* d = root->nsDef; d; d = d->next) {
        if (sameString(d->prefix, prefix) && sameString(d->href, href)) decl = d;
    }
    if (!decl) decl = xmlNewNs(root, href, prefix);
    for (int i = 0; !decl && i < 1000; ++i) {
        std::string p = "ns" + std::to_string(i);
        decl = xmlNewNs(root, href, BAD_CAST p.c_str());
    }
    return decl;
}

struct Reconciler {
    xmlNode* root;
    std::vector<xmlNs*> scope;
    std::vector<std::pair<xmlNs*, xmlNs*>> remap;

    void fix(xmlNs*& ns) {
        if (!ns) return;
        if (std::find(scope.begin(), scope.end(), ns) != scope.end()) return;
        for (auto& [from, to] : remap) {
            if (from == ns) {
                ns = to;
                return;
            }
        }
        xmlNs* decl = declareOnRoot(root, ns->href, ns->prefix);
        if (!decl) return;
        remap.emplace_back(ns, decl);
        ns = decl;
    }

    void walk(xmlNode* n) {
        std::size_t mark = scope.size();
        for (xmlNs* d = n->nsDef; d; d = d->next) scope.push_back(d);
        fix(n->ns);
        for (xmlAttr* a = n->properties; a; a = a->next) fix(a->ns);
        for (xmlNode* c = n->children; c; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) walk(c);
        }
        scope.resize(mark);
    }
};

// The declaration of (prefix, uri) in scope at `node` within the stanza rooted at `root`; one made
// outside the stanza is declared on its root, so that the stanza stands alone once complete.
xmlNs* namespaceFor(xmlNode* node, xmlNode* root, const xmlChar* prefix, const xmlChar* uri) {
    for (xmlNode* n = node; n; n = n->parent) {
        for (xmlNs* d = n->nsDef; d; d = d->next) {
            if (sameString(d->prefix, prefix)) {
                return sameString(d->href, uri) ? d : declareOnRoot(root, uri, prefix);
            }
        }
        if (n == root) break;
    }
    return declareOnRoot(root, uri, prefix);
}

// The nodes of an attribute's value. A value the tokenizer copied (it ends in a null byte, not in
// its quote) still holds character references to resolve.
xmlNode* attributeValue(const xmlChar* value, const xmlChar* valueEnd) {
    int len = static_cast<int>(valueEnd - value);
    return *valueEnd ? xmlNewTextLen(value, len) : xmlStringLenGetNodeList(nullptr, value, len);
}

bool isXmlId(const xmlChar* localname, const xmlChar* prefix) {
    return prefix && xmlStrEqual(prefix, BAD_CAST "xml") && xmlStrEqual(localname, BAD_CAST "id");
}

void forgetIds(xmlDoc* doc, xmlNode* node) {
    for (xmlAttr* a = node->properties; a; a = a->next) {
        if (a->atype == XML_ATTRIBUTE_ID) xmlRemoveID(doc, a);
    }
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) forgetIds(doc, c);
    }
}

}  // namespace

void reconcileNamespaces(_xmlNode* node) {
    // One per thread, so that its vectors keep their room from stanza to stanza.
    thread_local Reconciler r{nullptr, {}, {}};
    r.root = node;
    r.scope.clear();
    r.remap.clear();
    r.walk(node);
}

XmlStreamParser::XmlStreamParser(Mode mode, Limits limits) : mode_(mode), limits_(limits) {
    std::call_once(initOnce, [] { xmlInitParser(); });
    ctxt_ = xmlCreatePushParserCtxt(const_cast<xmlSAXHandler*>(&handler()), nullptr, nullptr, 0,
                                    nullptr);
    if (!ctxt_) {
        fail("cannot create the XML parser");
        return;
    }
    ctxt_->_private = this;
    // Own copies of names (no dictionary), so finished elements outlive the parser.
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NODICT | XML_PARSE_NONET | XML_PARSE_NOCDATA);
    ctxt_->dictNames = 0;
}

XmlStreamParser::~XmlStreamParser() {
    if (ctxt_) {
        ctxt_->_private = nullptr;
        if (ctxt_->myDoc) xmlFreeDoc(ctxt_->myDoc);
        ctxt_->myDoc = nullptr;
        xmlFreeParserCtxt(ctxt_);
    }
}

bool XmlStreamParser::feed(std::string_view data) {
    if (failed_ || data.empty()) return !failed_;
    bytesSinceElement_ += data.size();
    if (bytesSinceElement_ > limits_.elementBytes) {
        fail("element too large", kPolicyViolation);
        return false;
    }
    if (!withinLimits(data)) return false;
    // libxml2 takes an int length; feed very large inputs in pieces.
    while (!data.empty() && !failed_) {
        int n = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
        int rc = xmlParseChunk(ctxt_, data.data(), n, 0);
        if (rc != 0 && !failed_) fail("malformed XML");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Stopping frees libxml2's input, which its callbacks may still be reading: only out here.
    if (failed_) xmlStopParser(ctxt_);
    return !failed_;
}

bool XmlStreamParser::finish() {
    if (failed_) return false;
    int rc = xmlParseChunk(ctxt_, nullptr, 0, 1);
    if (rc != 0 && !failed_) fail("malformed XML");
    if (mode_ == Mode::Fragment && !failed_ && events_.empty()) fail("no element");
    if (failed_) xmlStopParser(ctxt_);
    return !failed_;
}

const char* XmlStreamParser::scanStartTag(const char* p, const char* end) {
    const char* from = p;
    Lex lex = lex_;
    char quote = quote_;
    std::size_t attributes = attributes_;
#if defined(__SSE2__)
    // A block of 16 bytes at a time: the positions of '>', quotes and '=' once, then the steps
    // between them as bit operations.
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i apostrophe = _mm_set1_epi8('\'');
    const __m128i quotation = _mm_set1_epi8('"');
    const __m128i eq = _mm_set1_epi8('=');
    for (; end - p >= 16; p += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto mask = [&](__m128i wanted) {
            return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
        };
        const unsigned apostrophes = mask(apostrophe);
        const unsigned quotations = mask(quotation);
        const unsigned stops = mask(gt) | apostrophes | quotations;
        const unsigned equalSigns = mask(eq);
        unsigned i = 0;
        while (i < 16) {
            if (lex == Lex::Quoted) {
                unsigned closing = (quote == '"' ? quotations : apostrophes) >> i;
                if (!closing) break;
                i += static_cast<unsigned>(std::countr_zero(closing)) + 1;
                lex = Lex::StartTag;
                continue;
            }
            unsigned next = stops >> i;
            unsigned counted = (equalSigns >> i) & (next ? (next & -next) - 1 : ~0u);
            for (; counted; counted &= counted - 1) ++attributes;
            if (!next) break;
            i += static_cast<unsigned>(std::countr_zero(next));
            char c = p[i++];
            if (c == '>') {
                p += i;
                lex = Lex::Text;
                goto done;
            }
            quote = c;
            lex = Lex::Quoted;
        }
    }
#endif
    while (p < end) {
        char c = *p++;
        if (lex == Lex::Quoted) {
            if (c == quote) lex = Lex::StartTag;
        } else if (c == '=') {
            ++attributes;
        } else if (c == '>') {
            lex = Lex::Text;
            break;
        } else if (c == '\'' || c == '"') {
            quote = c;
            lex = Lex::Quoted;
        }
    }
#if defined(__SSE2__)
done:
#endif
    lex_ = lex;
    quote_ = quote;
    attributes_ = attributes;
    tagBytes_ += static_cast<std::size_t>(p - from);
    return p;
}

bool XmlStreamParser::withinLimits(std::string_view data) {
    const char* p = data.data();
    const char* end = p + data.size();
    auto closes = [this](char c, const char* tail) {
        // `tail` is the two bytes that must come before `c`; a null byte matches anything.
        return (!tail[0] || last_[0] == tail[0]) && last_[1] == tail[1] && c == '>';
    };
    // Text, start tags, quoted values and other tags are skipped a span at a time; only the
    // rarer markup (after '<', comments, character data, instructions) goes byte by byte, and
    // only it reads the two bytes before.
    while (p < end) {
        const char* stop = end;
        switch (lex_) {
            case Lex::Text:
                stop = findByte(p, end, '<');
                if (stop == end) return true;
                p = stop + 1;
                lex_ = Lex::Open;
                tagBytes_ = 1;
                attributes_ = 0;
                if (p < end && *p != '?' && *p != '!' && *p != '>') {
                    // A start or end tag, as most are: its first byte needs no closer look.
                    lex_ = *p == '/' ? Lex::OtherTag : Lex::StartTag;
                    last_[0] = last_[1];
                    last_[1] = *p++;
                    ++tagBytes_;
                }
                continue;
            case Lex::StartTag:
                stop = scanStartTag(p, end);
                break;
            case Lex::Quoted:
                stop = scanStartTag(p, end);
                break;
            case Lex::OtherTag: {
                const char* found = findByte(p, end, '>');
                if (found != end) {
                    stop = found + 1;
                    lex_ = Lex::Text;
                }
                tagBytes_ += static_cast<std::size_t>(stop - p);
                break;
            }
            default: {
                stop = p + 1;
                char c = *p;
                ++tagBytes_;
                switch (lex_) {
                    case Lex::Open:
                        lex_ = c == '/' ? Lex::OtherTag
                               : c == '?' ? Lex::Instruction
                               : c == '!' ? Lex::Bang
                                          : Lex::StartTag;
                        bang_.clear();
                        if (lex_ == Lex::StartTag && c == '>') lex_ = Lex::Text;
                        break;
                    case Lex::Bang:
                        bang_ += c;
                        if (bang_ == "--") {
                            lex_ = Lex::Comment;
                        } else if (bang_ == "[CDATA[") {
                            lex_ = Lex::CData;
                        } else if (std::string_view("--").substr(0, bang_.size()) != bang_ &&
                                   std::string_view("[CDATA[").substr(0, bang_.size()) != bang_) {
                            lex_ = c == '>' ? Lex::Text : Lex::OtherTag;
                        }
                        break;
                    case Lex::Comment:
                        if (closes(c, "--")) lex_ = Lex::Text;
                        tagBytes_ = 0;  // comments and character data are bounded by the element
                        break;
                    case Lex::CData:
                        if (closes(c, "]]")) lex_ = Lex::Text;
                        tagBytes_ = 0;
                        break;
                    case Lex::Instruction:
                        if (closes(c, "\0?")) lex_ = Lex::Text;
                        break;
                    default:
                        break;
                }
                last_[0] = last_[1];
                last_[1] = c;
                break;
            }
        }
        p = stop;
        if (tagBytes_ > limits_.tagBytes) {
            fail("tag too large", kPolicyViolation);
            return false;
        }
        if (attributes_ > limits_.attributes) {
            fail("too many attributes in one element", kPolicyViolation);
            return false;
        }
    }
    return true;
}

bool XmlStreamParser::next(Event& out) {
    if (nextEvent_ == events_.size()) return false;
    out = std::move(events_[nextEvent_++]);
    if (nextEvent_ == events_.size()) {
        // All taken: start over, keeping the room a usual read needs, not a burst's.
        if (events_.capacity() > 256) {
            std::vector<Event>().swap(events_);
        } else {
            events_.clear();
        }
        nextEvent_ = 0;
    }
    return true;
}

void XmlStreamParser::fail(std::string message, const char* condition) {
    if (failed_) return;
    failed_ = true;
    events_.push_back(Event{Event::Kind::Error, nullptr, std::move(message), condition});
    // Called from libxml2's callbacks too: only silence them here; feed() stops the parser.
    if (ctxt_) {
        ctxt_->disableSAX = 1;
        if (ctxt_->errNo == XML_ERR_OK) ctxt_->errNo = XML_ERR_USER_STOP;
    }
}

void XmlStreamParser::onStart(_xmlParserCtxt* ctxt) {
    if (failed_ || mode_ != Mode::Stream || started_ || ctxt->nodeNr != 1) return;
    started_ = true;
    // The stream header: a copy without children (there are none yet).
    xmlNode* copy = xmlCopyNode(ctxt->node, 2);
    reconcileNamespaces(copy);
    xmlSetTreeDoc(copy, nullptr);
    events_.push_back(Event{Event::Kind::StreamStart, Element::adopt(copy), {}});
}

void XmlStreamParser::onStartInStanza(_xmlParserCtxt* ctxt, const unsigned char* localname,
                                      const unsigned char* prefix, const unsigned char* uri,
                                      int nbNamespaces, const unsigned char** namespaces,
                                      int nbAttributes, const unsigned char** attributes) {
    // libxml2 reports an undefined prefix as an error before it gets here.
    if (prefix && !uri) return fail("undefined namespace prefix");
    xmlNode* node = xmlNewNode(nullptr, localname);
    if (!node) return fail("out of memory");
    xmlNs** lastDecl = &node->nsDef;
    for (int i = 0; i < nbNamespaces; ++i) {
        // Null for a declaration of the predefined xml prefix, which needs none.
        if (xmlNs* decl = xmlNewNs(nullptr, namespaces[2 * i + 1], namespaces[2 * i])) {
            *lastDecl = decl;
            lastDecl = &decl->next;
        }
    }
    // Linked into the parser's document while it is built, so that an unfinished one is freed with
    // it; a stanza's nodes belong to no document, since they outlive the parser.
    xmlNode* parent = ctxt->node;
    node->parent = parent;
    node->prev = parent->last;
    if (parent->last) {
        parent->last->next = node;
    } else {
        parent->children = node;
    }
    parent->last = node;
    ctxt->nodemem = -1;  // no text to append to
    if (nodePush(ctxt, node) < 0) {
        xmlUnlinkNode(node);
        xmlFreeNode(node);
        return;
    }
    xmlNode* root = ctxt->nodeTab[1];
    if (uri) node->ns = namespaceFor(node, root, prefix, uri);
    for (int i = 0; i < nbAttributes; ++i) {
        const xmlChar** a = attributes + 5 * i;  // local name, prefix, URI, value, value end
        if (a[1] && !a[2]) return fail("undefined namespace prefix");
        xmlNs* ns = a[1] ? namespaceFor(node, root, a[1], a[2]) : nullptr;
        xmlAttr* attr = xmlNewNsProp(node, ns, a[0], nullptr);
        if (!attr) return fail("out of memory");
        attr->children = attributeValue(a[3], a[4]);
        for (xmlNode* v = attr->children; v; v = v->next) {
            v->parent = reinterpret_cast<xmlNode*>(attr);
            attr->last = v;
        }
        if (isXmlId(a[0], a[1]) && attr->children && !attr->children->next &&
            attr->children->type == XML_TEXT_NODE) {
            // As the default builder does: an xml:id must be a name and unique in the stream.
            const xmlChar* id = attr->children->content;
            if (xmlValidateNCName(id, 1) != 0) return fail("xml:id is not a name");
            xmlAddID(&ctxt->vctxt, ctxt->myDoc, id, attr);
            stanzaIds_ = true;
        }
    }
}

void XmlStreamParser::onEnd(_xmlParserCtxt* ctxt, _xmlNode* node, int depth) {
    if (failed_) return;
    if (mode_ == Mode::Stream && depth == 1) {
        events_.push_back(Event{Event::Kind::StreamEnd, nullptr, {}, {}});
        return;
    }
    if (depth != (mode_ == Mode::Stream ? 2 : 1)) return;
    bytesSinceElement_ = 0;
    if (mode_ == Mode::Fragment) {
        // Keep the document well-formed for libxml2: it may still look at its root.
        xmlNode* copy = xmlCopyNode(node, 1);
        reconcileNamespaces(copy);
        xmlSetTreeDoc(copy, nullptr);
        events_.push_back(Event{Event::Kind::Element, Element::adopt(copy), {}, {}});
        return;
    }
    // A stanza: built apart from the document, it needs only unlinking, and its xml:id values
    // leave the document's table.
    xmlUnlinkNode(node);
    if (stanzaIds_) {
        stanzaIds_ = false;
        forgetIds(ctxt->myDoc, node);
    }
    events_.push_back(Event{Event::Kind::Element, Element::adopt(node), {}, {}});
}

ElementPtr Element::parse(std::string_view xml) {
    XmlStreamParser p(XmlStreamParser::Mode::Fragment);
    p.feed(xml);
    p.finish();
    XmlStreamParser::Event ev;
    ElementPtr result;
    while (p.next(ev)) {
        if (ev.kind == XmlStreamParser::Event::Kind::Error) return nullptr;
        if (ev.kind == XmlStreamParser::Event::Kind::Element && !result) result = ev.element;
    }
    return result;
}

}  // namespace platform::xmpp
