#pragma once
// Internal to platform/xmpp: ownership of libxml2 trees behind Element handles.
#include <memory>
#include <vector>

#include "platform/xmpp/Element.h"

namespace platform::xmpp {

struct Element::Tree {
    _xmlNode* root = nullptr;
    // Trees this one must outlive: a detached subtree, or the tree a root was moved into.
    std::vector<std::shared_ptr<Tree>> keep;
    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree();
};

// After `node` was unlinked: every namespace it or its descendants use is declared inside it, so
// it no longer points at declarations of its old ancestors.
void reconcileNamespaces(_xmlNode* node);

}  // namespace platform::xmpp
