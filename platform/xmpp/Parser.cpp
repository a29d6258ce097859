#include "platform/xmpp/Parser.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/xmpp/XmlTree.h"

namespace platform::xmpp {

namespace {

XmlStreamParser* self(void* ctx) {
    return static_cast<XmlStreamParser*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void startElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                    int nbDefaulted, const xmlChar** attributes) {
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes,
                          nbDefaulted, attributes);
    self(ctx)->onStart(static_cast<xmlParserCtxtPtr>(ctx));
}

void endElementNs(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    auto* c = static_cast<xmlParserCtxtPtr>(ctx);
    self(ctx)->onEnd(c, true);
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    self(ctx)->onEnd(c, false);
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

constexpr std::array<bool, 256> kStartTagStops = [] {
    std::array<bool, 256> stops{};
    for (unsigned char c : {'>', '=', '\'', '"'}) stops[c] = true;
    return stops;
}();

bool isStartTagStop(char c) {
    return kStartTagStops[static_cast<unsigned char>(c)];
}

bool sameString(const xmlChar* a, const xmlChar* b) {
    if (!a || !b) return a == b;
    return xmlStrEqual(a, b) != 0;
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
        xmlNs* decl = nullptr;
        if (ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml")) {
            decl = xmlSearchNs(nullptr, root, BAD_CAST "xml");
        } else {
            for (xmlNs* d = root->nsDef; d; d = d->next) {
                if (sameString(d->prefix, ns->prefix) && sameString(d->href, ns->href)) decl = d;
            }
            if (!decl) decl = xmlNewNs(root, ns->href, ns->prefix);
            // The prefix is taken on the root for another URI: fall back to a fresh prefix.
            for (int i = 0; !decl && i < 1000; ++i) {
                std::string p = "ns" + std::to_string(i);
                decl = xmlNewNs(root, ns->href, BAD_CAST p.c_str());
            }
        }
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

// Unlinks a finished element from the parser's document and makes it a root of its own.
xmlNode* takeNode(xmlNode* node) {
    xmlUnlinkNode(node);
    reconcileNamespaces(node);
    xmlSetTreeDoc(node, nullptr);
    return node;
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

bool XmlStreamParser::withinLimits(std::string_view data) {
    const char* p = data.data();
    const char* end = p + data.size();
    auto closes = [this](char c, const char* tail) {
        // `tail` is the two bytes that must come before `c`; a null byte matches anything.
        return (!tail[0] || last_[0] == tail[0]) && last_[1] == tail[1] && c == '>';
    };
    while (p < end) {
        if (lex_ == Lex::Text) {
            const void* lt = std::memchr(p, '<', static_cast<std::size_t>(end - p));
            if (!lt) break;
            p = static_cast<const char*>(lt) + 1;
            lex_ = Lex::Open;
            tagBytes_ = 1;
            attributes_ = 0;
            continue;
        }
        if (lex_ == Lex::StartTag || lex_ == Lex::OtherTag) {
            // Inside a tag only quotes, '=' and '>' matter: skip the bytes between them at once.
            const char* q = p;
            if (lex_ == Lex::StartTag) {
                // Attributes are counted here too: a tag holds many, each a trip round the loop.
                for (; q < end; ++q) {
                    if (!isStartTagStop(*q)) continue;
                    if (*q != '=') break;
                    if (++attributes_ > limits_.attributes) {
                        fail(tagBytes_ + static_cast<std::size_t>(q - p) > limits_.tagBytes
                                 ? "tag too large"
                                 : "too many attributes in one element",
                             kPolicyViolation);
                        return false;
                    }
                }
            } else {
                const void* gt = std::memchr(p, '>', static_cast<std::size_t>(end - p));
                q = gt ? static_cast<const char*>(gt) : end;
            }
            if (q != p) {
                tagBytes_ += static_cast<std::size_t>(q - p);
                last_[0] = q - p >= 2 ? q[-2] : last_[1];
                last_[1] = q[-1];
                p = q;
                if (tagBytes_ > limits_.tagBytes) {
                    fail("tag too large", kPolicyViolation);
                    return false;
                }
                if (p == end) break;
            }
        }
        if (lex_ == Lex::Quoted) {
            const void* q = std::memchr(p, quote_, static_cast<std::size_t>(end - p));
            const char* stop = q ? static_cast<const char*>(q) + 1 : end;
            tagBytes_ += static_cast<std::size_t>(stop - p);
            p = stop;
            if (q) lex_ = Lex::StartTag;
        } else {
            char c = *p++;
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
                case Lex::StartTag:
                    if (c == '\'' || c == '"') {
                        quote_ = c;
                        lex_ = Lex::Quoted;
                    } else if (c == '=') {
                        ++attributes_;
                    } else if (c == '>') {
                        lex_ = Lex::Text;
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
                case Lex::OtherTag:
                    if (c == '>') lex_ = Lex::Text;
                    break;
                default:
                    break;
            }
            last_[0] = last_[1];
            last_[1] = c;
        }
        if (attributes_ > limits_.attributes) {
            fail("too many attributes in one element", kPolicyViolation);
            return false;
        }
        if (tagBytes_ > limits_.tagBytes) {
            fail("tag too large", kPolicyViolation);
            return false;
        }
    }
    return true;
}

bool XmlStreamParser::next(Event& out) {
    if (events_.empty()) return false;
    out = std::move(events_.front());
    events_.pop_front();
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

void XmlStreamParser::onEnd(_xmlParserCtxt* ctxt, bool beforeDefault) {
    if (failed_) return;
    int depth = beforeDefault ? ctxt->nodeNr : ctxt->nodeNr + 1;
    int elementDepth = mode_ == Mode::Stream ? 2 : 1;
    if (beforeDefault) {
        pendingNode_ = depth == elementDepth ? ctxt->node : nullptr;
        if (mode_ == Mode::Stream && depth == 1) {
            events_.push_back(Event{Event::Kind::StreamEnd, nullptr, {}});
        }
        return;
    }
    if (!pendingNode_) return;
    auto* node = static_cast<xmlNode*>(pendingNode_);
    pendingNode_ = nullptr;
    bytesSinceElement_ = 0;
    if (mode_ == Mode::Fragment && ctxt->myDoc && xmlDocGetRootElement(ctxt->myDoc) == node) {
        // Keep the document well-formed for libxml2: it may still look at its root.
        xmlNode* copy = xmlCopyNode(node, 1);
        reconcileNamespaces(copy);
        xmlSetTreeDoc(copy, nullptr);
        events_.push_back(Event{Event::Kind::Element, Element::adopt(copy), {}});
        return;
    }
    events_.push_back(Event{Event::Kind::Element, Element::adopt(takeNode(node)), {}});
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
