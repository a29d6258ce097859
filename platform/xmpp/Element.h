#pragma once
// XML elements of the XMPP stream: thin handles over libxml2 nodes.
//
// An element either owns its tree (a root, made by make() or detach()) or points into a tree that
// another handle owns; every handle keeps its tree alive, so a child handle stays valid after the
// root handle is gone.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct _xmlNode;

namespace platform::xmpp {

class Element;
using ElementPtr = std::shared_ptr<Element>;

namespace ns {
inline constexpr const char* kClient = "jabber:client";
inline constexpr const char* kStreams = "http://etherx.jabber.org/streams";
inline constexpr const char* kStreamErrors = "urn:ietf:params:xml:ns:xmpp-streams";
inline constexpr const char* kStanzaErrors = "urn:ietf:params:xml:ns:xmpp-stanzas";
inline constexpr const char* kTls = "urn:ietf:params:xml:ns:xmpp-tls";
inline constexpr const char* kSasl = "urn:ietf:params:xml:ns:xmpp-sasl";
inline constexpr const char* kBind = "urn:ietf:params:xml:ns:xmpp-bind";
inline constexpr const char* kSession = "urn:ietf:params:xml:ns:xmpp-session";
inline constexpr const char* kRegister = "jabber:iq:register";
inline constexpr const char* kRegisterFeature = "http://jabber.org/features/iq-register";
inline constexpr const char* kCompressFeature = "http://jabber.org/features/compress";
inline constexpr const char* kCompressProtocol = "http://jabber.org/protocol/compress";
inline constexpr const char* kDelay = "urn:xmpp:delay";
inline constexpr const char* kChatStates = "http://jabber.org/protocol/chatstates";
inline constexpr const char* kRoster = "jabber:iq:roster";
inline constexpr const char* kPrivacy = "jabber:iq:privacy";
inline constexpr const char* kDiscoInfo = "http://jabber.org/protocol/disco#info";
inline constexpr const char* kDiscoItems = "http://jabber.org/protocol/disco#items";
inline constexpr const char* kCaps = "http://jabber.org/protocol/caps";
inline constexpr const char* kDataForms = "jabber:x:data";
}  // namespace ns

class Element : public std::enable_shared_from_this<Element> {
public:
    struct Tree;

    // A new root element. `name` may carry a prefix ("stream:features"); `xmlns`, when not empty,
    // becomes the default namespace (or the prefix's namespace for a prefixed name).
    static ElementPtr make(std::string_view name, std::string_view xmlns = {});
    // A root element with text content.
    static ElementPtr make(std::string_view name, std::string_view xmlns, std::string_view text);
    // Parses one complete element from text; nullptr when it is not well-formed.
    static ElementPtr parse(std::string_view xml);
    // Takes ownership of an unlinked libxml2 node (the parser hands over finished stanzas).
    static ElementPtr adopt(_xmlNode* node);

    Element(std::shared_ptr<Tree> tree, _xmlNode* node);
    ~Element();
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;

    // Qualified name as written ("stream:error" or "message").
    std::string name() const;
    std::string localName() const;
    std::string prefix() const;
    // Namespace URI of the element (empty when none).
    std::string xmlns() const;
    // Declares `uri` as the default namespace of this element and puts the element in it.
    void setXmlns(std::string_view uri);

    std::optional<std::string> attribute(std::string_view name) const;
    std::string attributeOr(std::string_view name, std::string_view fallback = {}) const;
    // The attribute read as an integer; `fallback` when missing or not a number.
    int64_t attributeInt(std::string_view name, int64_t fallback = 0) const;
    bool hasAttribute(std::string_view name) const;
    void setAttribute(std::string_view name, std::string_view value);
    void removeAttribute(std::string_view name);
    std::vector<std::pair<std::string, std::string>> attributes() const;

    // Element children only. An empty `xmlns` matches any namespace.
    std::vector<ElementPtr> children() const;
    std::vector<ElementPtr> children(std::string_view name, std::string_view xmlns = {}) const;
    ElementPtr child(std::string_view name, std::string_view xmlns = {}) const;
    // The first child in `xmlns` whatever its name.
    ElementPtr childInNamespace(std::string_view xmlns) const;
    bool hasChild(std::string_view name, std::string_view xmlns = {}) const;
    std::size_t childCount() const;
    ElementPtr parent() const;

    // Text content of the element and all its descendants.
    std::string text() const;
    // Text of the named child, empty when there is none.
    std::string childText(std::string_view name, std::string_view xmlns = {}) const;
    // Replaces all content with this text.
    void setText(std::string_view text);

    // Appends `child`. A detached root moves in (its handles stay valid); an element that sits in
    // another tree is copied. Returns the appended element.
    ElementPtr addChild(const ElementPtr& child);
    // Convenience: appends a new child and returns it.
    ElementPtr addChild(std::string_view name, std::string_view xmlns = {});
    ElementPtr addChild(std::string_view name, std::string_view xmlns, std::string_view text);
    // Removes every child element with this name (and namespace when given).
    void removeChildren(std::string_view name, std::string_view xmlns = {});
    // Unlinks the element from its parent; it becomes a root of its own.
    void detach();
    bool isRoot() const;

    // Deep copy as a new root.
    ElementPtr copy() const;
    // Compact XML text (no added whitespace, no XML declaration).
    std::string compactString() const;

    // Structural equality: names, namespaces, attributes (in any order), element children in order
    // and text with whitespace-only text ignored.
    bool equals(const Element& other) const;

    _xmlNode* node() const { return node_; }

private:
    std::shared_ptr<Tree> tree_;
    _xmlNode* node_;
};

// Escapes text for use inside XML content and attribute values.
std::string xmlEscape(std::string_view text);

}  // namespace platform::xmpp
