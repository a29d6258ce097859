#pragma once
// The public conversation record as a pair with its internal twin, which holds the state.
#include <memory>

class TLConversationInternal;

class ITLConversation {
  public:
    virtual ~ITLConversation() = default;
    virtual const std::shared_ptr<TLConversationInternal>& internal() const = 0;
    virtual void setInternal(const std::shared_ptr<TLConversationInternal>& internal) = 0;
};
