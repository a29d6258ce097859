#include "platform/xmpp/Element.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "platform/xmpp/XmlTree.h"

namespace platform::xmpp {

namespace {

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string S(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

std::pair<std::string, std::string> splitName(std::string_view name) {
    auto colon = name.find(':');
    if (colon == std::string_view::npos) return {std::string(), std::string(name)};
    return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

// The namespace URI in force for an element: its own, or the default one declared around it.
const xmlChar* effectiveNs(const xmlNode* n) {
    if (n->ns) return n->ns->href;
    for (const xmlNode* p = n; p && p->type == XML_ELEMENT_NODE; p = p->parent) {
        for (const xmlNs* d = p->nsDef; d; d = d->next) {
            if (!d->prefix) return d->href;
        }
    }
    return nullptr;
}

bool nsMatches(const xmlNode* n, std::string_view xmlns) {
    if (xmlns.empty()) return true;
    const xmlChar* href = effectiveNs(n);
    return href && std::string_view(reinterpret_cast<const char*>(href)) == xmlns;
}

bool nameMatches(const xmlNode* n, std::string_view name) {
    // A prefixed query ("stream:error") compares the qualified name.
    if (name.find(':') != std::string_view::npos) {
        std::string q;
        if (n->ns && n->ns->prefix) q = S(n->ns->prefix) + ":";
        q += S(n->name);
        return q == name;
    }
    return std::string_view(reinterpret_cast<const char*>(n->name)) == name;
}

void setNamespace(xmlNode* node, const std::string& prefix, std::string_view uri) {
    std::string u(uri);
    // Reuse a declaration in scope when it has the same prefix and URI.
    xmlNs* found = xmlSearchNsByHref(node->doc, node, X(u));
    bool samePrefix = found && ((prefix.empty() && !found->prefix) ||
                                (!prefix.empty() && found->prefix && S(found->prefix) == prefix));
    if (samePrefix) {
        xmlSetNs(node, found);
        return;
    }
    xmlNs* decl = xmlNewNs(node, X(u), prefix.empty() ? nullptr : X(prefix));
    if (decl) xmlSetNs(node, decl);
}

std::string directText(const xmlNode* n) {
    std::string out;
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += S(c->content);
    }
    bool blank = std::all_of(out.begin(), out.end(), [](unsigned char ch) { return std::isspace(ch); });
    return blank ? std::string() : out;
}

bool isAncestorOrSelf(const xmlNode* candidate, const xmlNode* n) {
    for (const xmlNode* p = n; p; p = p->parent) {
        if (p == candidate) return true;
    }
    return false;
}

bool equalNodes(const xmlNode* a, const xmlNode* b) {
    if (S(a->name) != S(b->name)) return false;
    if (S(effectiveNs(a)) != S(effectiveNs(b))) return false;
    std::map<std::string, std::string> aa, ba;
    for (const xmlAttr* p = a->properties; p; p = p->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(p));
        aa[(p->ns ? S(p->ns->href) + "|" : std::string()) + S(p->name)] = S(v);
        xmlFree(v);
    }
    for (const xmlAttr* p = b->properties; p; p = p->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<const xmlNode*>(p));
        ba[(p->ns ? S(p->ns->href) + "|" : std::string()) + S(p->name)] = S(v);
        xmlFree(v);
    }
    if (aa != ba) return false;
    if (directText(a) != directText(b)) return false;
    const xmlNode* ca = a->children;
    const xmlNode* cb = b->children;
    for (;;) {
        while (ca && ca->type != XML_ELEMENT_NODE) ca = ca->next;
        while (cb && cb->type != XML_ELEMENT_NODE) cb = cb->next;
        if (!ca || !cb) return ca == cb;
        if (!equalNodes(ca, cb)) return false;
        ca = ca->next;
        cb = cb->next;
    }
}

}  // namespace

Element::Tree::~Tree() {
    if (root) xmlFreeNode(root);
}

ElementPtr Element::make(std::string_view name, std::string_view xmlns) {
    auto [prefix, local] = splitName(name);
    xmlNode* node = xmlNewNode(nullptr, X(local));
    if (!xmlns.empty()) {
        setNamespace(node, prefix, xmlns);
    } else if (prefix == "stream") {
        setNamespace(node, prefix, ns::kStreams);
    } else if (!prefix.empty()) {
        xmlNodeSetName(node, X(std::string(name)));
    }
    return adopt(node);
}

ElementPtr Element::make(std::string_view name, std::string_view xmlns, std::string_view text) {
    auto e = make(name, xmlns);
    e->setText(text);
    return e;
}

ElementPtr Element::adopt(_xmlNode* node) {
    auto tree = std::make_shared<Tree>();
    tree->root = node;
    return std::make_shared<Element>(std::move(tree), node);
}

Element::Element(std::shared_ptr<Tree> tree, _xmlNode* node) : tree_(std::move(tree)), node_(node) {}
Element::~Element() = default;

std::string Element::name() const {
    if (node_->ns && node_->ns->prefix) return S(node_->ns->prefix) + ":" + S(node_->name);
    return S(node_->name);
}

std::string Element::localName() const { return S(node_->name); }

std::string Element::prefix() const {
    return node_->ns && node_->ns->prefix ? S(node_->ns->prefix) : std::string();
}

std::string Element::xmlns() const { return S(effectiveNs(node_)); }

void Element::setXmlns(std::string_view uri) {
    xmlNs* decl = xmlNewNs(node_, X(std::string(uri)), nullptr);
    if (!decl) {
        // A default declaration exists already on this element: repoint it.
        for (xmlNs* d = node_->nsDef; d; d = d->next) {
            if (!d->prefix) {
                xmlFree(const_cast<xmlChar*>(d->href));
                d->href = xmlStrdup(X(std::string(uri)));
                decl = d;
            }
        }
    }
    xmlSetNs(node_, decl);
}

std::optional<std::string> Element::attribute(std::string_view name) const {
    std::string n(name);
    xmlChar* v = nullptr;
    if (n.rfind("xml:", 0) == 0) {
        v = xmlGetNsProp(node_, X(n.substr(4)), XML_XML_NAMESPACE);
    } else {
        v = xmlGetProp(node_, X(n));
    }
    if (!v) return std::nullopt;
    std::string out = S(v);
    xmlFree(v);
    return out;
}

std::string Element::attributeOr(std::string_view name, std::string_view fallback) const {
    auto v = attribute(name);
    return v ? *v : std::string(fallback);
}

int64_t Element::attributeInt(std::string_view name, int64_t fallback) const {
    auto v = attribute(name);
    if (!v) return fallback;
    const char* s = v->c_str();
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    char* end = nullptr;
    long long n = std::strtoll(s, &end, 10);
    if (end == s) return fallback;
    return n;
}

bool Element::hasAttribute(std::string_view name) const { return attribute(name).has_value(); }

void Element::setAttribute(std::string_view name, std::string_view value) {
    std::string n(name), v(value);
    if (n.rfind("xml:", 0) == 0) {
        xmlNs* xmlNsDecl = xmlSearchNs(node_->doc, node_, BAD_CAST "xml");
        xmlSetNsProp(node_, xmlNsDecl, X(n.substr(4)), X(v));
        return;
    }
    xmlSetProp(node_, X(n), X(v));
}

void Element::removeAttribute(std::string_view name) {
    std::string n(name);
    xmlAttr* a = n.rfind("xml:", 0) == 0 ? xmlHasNsProp(node_, X(n.substr(4)), XML_XML_NAMESPACE)
                                         : xmlHasProp(node_, X(n));
    if (a) xmlRemoveProp(a);
}

std::vector<std::pair<std::string, std::string>> Element::attributes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (xmlAttr* p = node_->properties; p; p = p->next) {
        xmlChar* v = xmlNodeGetContent(reinterpret_cast<xmlNode*>(p));
        std::string n = p->ns && p->ns->prefix ? S(p->ns->prefix) + ":" + S(p->name) : S(p->name);
        out.emplace_back(n, S(v));
        xmlFree(v);
    }
    return out;
}

std::vector<ElementPtr> Element::children() const {
    std::vector<ElementPtr> out;
    for (xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(std::make_shared<Element>(tree_, c));
    }
    return out;
}

std::vector<ElementPtr> Element::children(std::string_view name, std::string_view xmlns) const {
    std::vector<ElementPtr> out;
    for (xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && nameMatches(c, name) && nsMatches(c, xmlns)) {
            out.push_back(std::make_shared<Element>(tree_, c));
        }
    }
    return out;
}

ElementPtr Element::child(std::string_view name, std::string_view xmlns) const {
    for (xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && nameMatches(c, name) && nsMatches(c, xmlns)) {
            return std::make_shared<Element>(tree_, c);
        }
    }
    return nullptr;
}

ElementPtr Element::childInNamespace(std::string_view xmlns) const {
    for (xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && nsMatches(c, xmlns)) {
            return std::make_shared<Element>(tree_, c);
        }
    }
    return nullptr;
}

bool Element::hasChild(std::string_view name, std::string_view xmlns) const {
    for (xmlNode* c = node_->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && nameMatches(c, name) && nsMatches(c, xmlns)) return true;
    }
    return false;
}

std::size_t Element::childCount() const {
    std::size_t n = 0;
    for (xmlNode* c = node_->children; c; c = c->next) n += c->type == XML_ELEMENT_NODE;
    return n;
}

ElementPtr Element::parent() const {
    if (!node_->parent || node_->parent->type != XML_ELEMENT_NODE) return nullptr;
    return std::make_shared<Element>(tree_, node_->parent);
}

std::string Element::text() const {
    xmlChar* v = xmlNodeGetContent(node_);
    std::string out = S(v);
    xmlFree(v);
    return out;
}

std::string Element::childText(std::string_view name, std::string_view xmlns) const {
    auto c = child(name, xmlns);
    return c ? c->text() : std::string();
}

void Element::setText(std::string_view text) {
    xmlNodeSetContent(node_, nullptr);
    if (!text.empty()) {
        xmlNodeAddContentLen(node_, reinterpret_cast<const xmlChar*>(text.data()),
                             static_cast<int>(text.size()));
    }
}

ElementPtr Element::addChild(const ElementPtr& child) {
    if (!child) return nullptr;
    bool movable = child->isRoot() && child->tree_->root == child->node_ &&
                   !isAncestorOrSelf(child->node_, node_);
    if (!movable) {
        xmlNode* c = xmlCopyNode(child->node_, 1);
        xmlAddChild(node_, c);
        return std::make_shared<Element>(tree_, c);
    }
    xmlAddChild(node_, child->node_);
    // A subtree detached from us and put back: we no longer keep it (that would be a cycle).
    auto& keep = tree_->keep;
    keep.erase(std::remove(keep.begin(), keep.end(), child->tree_), keep.end());
    // Handles into the moved tree keep our tree alive through the old one.
    child->tree_->root = nullptr;
    child->tree_->keep.push_back(tree_);
    child->tree_ = tree_;
    return child;
}

ElementPtr Element::addChild(std::string_view name, std::string_view xmlns) {
    auto [prefix, local] = splitName(name);
    xmlNode* c = xmlNewNode(nullptr, X(local));
    xmlAddChild(node_, c);
    if (!xmlns.empty()) {
        // setNamespace reuses a declaration in scope, so children in the parent's namespace
        // get no declaration of their own.
        setNamespace(c, prefix, xmlns);
    } else if (!prefix.empty()) {
        xmlNodeSetName(c, X(std::string(name)));
    }
    return std::make_shared<Element>(tree_, c);
}

ElementPtr Element::addChild(std::string_view name, std::string_view xmlns, std::string_view text) {
    auto c = addChild(name, xmlns);
    c->setText(text);
    return c;
}

void Element::removeChildren(std::string_view name, std::string_view xmlns) {
    for (xmlNode* c = node_->children; c;) {
        xmlNode* next = c->next;
        if (c->type == XML_ELEMENT_NODE && nameMatches(c, name) && nsMatches(c, xmlns)) {
            // Handles into the removed child keep it alive through a tree of its own.
            xmlUnlinkNode(c);
            reconcileNamespaces(c);
            auto t = std::make_shared<Tree>();
            t->root = c;
            tree_->keep.push_back(std::move(t));
        }
        c = next;
    }
}

void Element::detach() {
    if (isRoot()) return;
    xmlUnlinkNode(node_);
    reconcileNamespaces(node_);
    auto t = std::make_shared<Tree>();
    t->root = node_;
    tree_->keep.push_back(t);
    tree_ = std::move(t);
}

bool Element::isRoot() const { return node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE; }

ElementPtr Element::copy() const {
    xmlNode* c = xmlCopyNode(node_, 1);
    xmlSetTreeDoc(c, nullptr);
    return adopt(c);
}

namespace {

// libxml2 writes a namespace declaration's URI between quotes as it stands (its reader keeps an
// "&" as "&#38;" there), while the reader takes "<" as markup and turns white space into spaces:
// such a URI would come back broken or changed.
bool needsEscape(const xmlChar* uri) {
    for (const xmlChar* c = uri; c && *c; ++c) {
        if (*c == '<' || *c == '\t' || *c == '\n' || *c == '\r') return true;
    }
    return false;
}

bool declaresUnsafeNamespace(const xmlNode* n) {
    for (const xmlNs* d = n->nsDef; d; d = d->next) {
        if (needsEscape(d->href)) return true;
    }
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && declaresUnsafeNamespace(c)) return true;
    }
    return false;
}

// Replaces each such URI by its escaped text, which the writer then copies as it stands.
void escapeNamespaces(xmlNode* n) {
    for (xmlNs* d = n->nsDef; d; d = d->next) {
        if (!needsEscape(d->href)) continue;
        std::string escaped;
        for (const xmlChar* c = d->href; *c; ++c) {
            switch (*c) {
                case '<': escaped += "&lt;"; break;
                case '\t': escaped += "&#9;"; break;
                case '\n': escaped += "&#10;"; break;
                case '\r': escaped += "&#13;"; break;
                default: escaped += static_cast<char>(*c);
            }
        }
        xmlFree(const_cast<xmlChar*>(d->href));
        d->href = xmlStrdup(X(escaped));
    }
    for (xmlNode* c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) escapeNamespaces(c);
    }
}

std::string dump(xmlNode* n) {
    xmlBuffer* buf = xmlBufferCreate();
    xmlNodeDump(buf, nullptr, n, 0, 0);
    std::string out(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                    static_cast<std::size_t>(xmlBufferLength(buf)));
    xmlBufferFree(buf);
    return out;
}

}  // namespace

std::string Element::compactString() const {
    if (!isRoot()) return copy()->compactString();
    if (!declaresUnsafeNamespace(node_)) return dump(node_);
    // On a copy: the element itself may be read on other threads meanwhile.
    auto c = copy();
    escapeNamespaces(c->node_);
    return dump(c->node_);
}

bool Element::equals(const Element& other) const { return equalNodes(node_, other.node_); }

std::string xmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace platform::xmpp
