/*
 * These abstract classes split an instant messaging client's operations by subject and join them
 * in one type, so a caller can depend on just the part it uses. Many operations come in up to
 * three forms: a direct call that returns its result and reports trouble through a TLErrorPtr out
 * parameter, an async call with no callback, and an async call taking a completion and the queue
 * that goes with it. The groups declared here inherit the base virtually, so the joined type has
 * one delegate registration among them. The classes here hold no data, so whatever state the
 * operations share lives in the implementation.
 */
#pragma once
// The chat manager as the application sees it: one interface per operation group, each extending
// the base with the delegate registration, and IChatManager joining them with the settings and the
// login operations. TLChatManager implements them all.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "im/chat/HttpFileManagerProgress.h"
#include "im/chat/IChatManagerSettingOptions.h"
#include "im/chat/ITLChatCryptor.h"
#include "im/chat/TLChatManagerDelegate.h"
#include "im/core/TLError.h"
#include "im/store/TLBuddy.h"
#include "platform/dispatch/Queue.h"

// Forward declarations are enough here because these types appear only inside std::shared_ptr,
// which can be declared, copied and passed with an incomplete type. Code that creates one of these
// objects or reads its members must include the full definition itself.
class TLBuddyGroup;
class TLGroupStyleSetting;
class TLPushNotificationOptions;

// The aliases live in the base so that each group can name them without qualification. Delegates
// are registered through a shared_ptr but removed through a raw const pointer, so an object can be
// unregistered by address even where no shared_ptr to it is at hand. Since the groups derive from
// this class virtually, going from a base pointer back to a group needs dynamic_cast; static_cast
// does not compile across a virtual base.
class IChatManagerBase {
  public:
    // The types the operations of every group take.
    using QueueOpt = std::optional<platform::dispatch::Queue>;
    using Progress = std::shared_ptr<ITLChatProgressDelegate>;
    using Completion = std::function<void(const std::shared_ptr<TLMessage>&, const TLErrorPtr&)>;
    using LoginCompletion =
        std::function<void(const std::optional<nlohmann::ordered_json>&, const TLErrorPtr&)>;
    using RegisterCompletion =
        std::function<void(const std::string&, const std::string&, const TLErrorPtr&)>;
    using ErrorCompletion = std::function<void(const TLErrorPtr&)>;
    using GroupCompletion = std::function<void(const std::shared_ptr<TLGroup>&, const TLErrorPtr&)>;
    using GroupListCompletion =
        std::function<void(const std::optional<TLGroupList>&, const TLErrorPtr&)>;
    using LeaveCompletion =
        std::function<void(const std::shared_ptr<TLGroup>&, int32_t, const TLErrorPtr&)>;
    using UsernamesCompletion =
        std::function<void(const std::optional<std::vector<std::string>>&, const TLErrorPtr&)>;
    using PublicGroupsCompletion = std::function<void(const TLGroupList&, const TLErrorPtr&)>;
    using AddOccupantsCompletion =
        std::function<void(const std::vector<std::string>&, const std::shared_ptr<TLGroup>&,
                           const std::string&, const TLErrorPtr&)>;
    using BuddyList = std::vector<std::shared_ptr<TLBuddy>>;
    using BuddyGroupList = std::vector<std::shared_ptr<TLBuddyGroup>>;
    using BlockedList = std::optional<std::vector<std::string>>;
    using BuddyListCompletion =
        std::function<void(const std::optional<BuddyList>&, const TLErrorPtr&)>;
    using BlockedListCompletion = std::function<void(const BlockedList&, const TLErrorPtr&)>;
    using VoiceCompletion =
        std::function<void(const std::shared_ptr<TLChatVoice>&, const TLErrorPtr&)>;
    using SoundCompletion = std::function<void(uint32_t)>;
    // Options as the push manager's last write left them (see TLPushManager), or the caller's.
    using PushOptionsPtr = std::shared_ptr<const TLPushNotificationOptions>;
    using PushOptionsCompletion = std::function<void(const PushOptionsPtr&, const TLErrorPtr&)>;
    using IgnoreCompletion =
        std::function<void(const std::optional<std::vector<std::string>>&, const TLErrorPtr&)>;

    // The destructor is virtual so that deleting through a pointer to any one group destroys the
    // whole object behind it.
    virtual ~IChatManagerBase() = default;
    // A null queue means the main queue; a null delegate is ignored.
    virtual void addDelegate(const std::shared_ptr<TLChatManagerDelegate>& delegate,
                             QueueOpt queue) = 0;
    // Removes every registration of the delegate.
    virtual void removeDelegate(const TLChatManagerDelegate* delegate) = 0;
};

// Sending, resending and forwarding; answering a received message with a read receipt.
class IChatManagerChat : public virtual IChatManagerBase {
  public:
    // The outcome comes back twice: the message as the return value and the error through the out
    // parameter. The declarations here use overloads and no default arguments. Keep it that way
    // when adding a parameter, because a default on a virtual method is taken from the static type
    // of the call and could differ between the interface and an implementation.
    virtual std::shared_ptr<TLMessage> sendMessage(const std::shared_ptr<TLMessage>& message,
                                                   const Progress& progress, TLErrorPtr* error) = 0;
    // This form has neither an error parameter nor a callback, so the call itself tells the caller
    // nothing about a failure. Use the longer overload where the caller has to react to the
    // result.
    virtual std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message,
                                                        const Progress& progress) = 0;
    // Two callbacks of the same type, each followed by its own queue. Because the types match,
    // swapping prepare and completion still compiles, so check the order at each call. Both
    // receive the message and the error by const reference; a handler that needs either one after
    // it returns must copy the pointer and not keep the reference.
    virtual std::shared_ptr<TLMessage> asyncSendMessage(const std::shared_ptr<TLMessage>& message,
                                                        const Progress& progress,
                                                        Completion prepare, QueueOpt prepareQueue,
                                                        Completion completion,
                                                        QueueOpt completionQueue) = 0;
    // Returns nothing and takes neither an error pointer nor a completion, so a caller cannot
    // learn from this call whether the receipt went out.
    virtual void sendHasReadResponseForMessage(const std::shared_ptr<TLMessage>& message) = 0;
    // The resend family repeats the parameter lists of the send family, including the split
    // between a form with an error pointer, a plain async form and one with two callbacks. A
    // change to the signature of one family usually has to be made in the other to keep them
    // interchangeable for callers.
    virtual std::shared_ptr<TLMessage> resendMessage(const std::shared_ptr<TLMessage>& message,
                                                     const Progress& progress,
                                                     TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLMessage> asyncResendMessage(const std::shared_ptr<TLMessage>& message,
                                                          const Progress& progress) = 0;
    // As with sending, prepare comes before completion and each has its own queue, so a handler
    // pair written for asyncSendMessage can be passed here in the same order.
    virtual std::shared_ptr<TLMessage> asyncResendMessage(const std::shared_ptr<TLMessage>& message,
                                                          const Progress& progress,
                                                          Completion prepare, QueueOpt prepareQueue,
                                                          Completion completion,
                                                          QueueOpt completionQueue) = 0;
    // The target is a plain string, and isGroup says whether it names a group or a single user.
    // The string type cannot catch a mismatch between the two, so take both from the same source.
    virtual std::shared_ptr<TLMessage> forwardMessage(const std::shared_ptr<TLMessage>& message,
                                                      const std::string& to, bool isGroup,
                                                      const Progress& progress,
                                                      TLErrorPtr* error) = 0;
    // The additional ext comes before the target and shifts the later arguments by one place. The
    // number of arguments selects the overload: five without ext, six with it. ordered_json keeps
    // object keys in insertion order, unlike the default json type, so replacing it with plain
    // json would change the order of the serialized keys.
    virtual std::shared_ptr<TLMessage> forwardMessage(const std::shared_ptr<TLMessage>& message,
                                                      const nlohmann::ordered_json& ext,
                                                      const std::string& to, bool isGroup,
                                                      const Progress& progress,
                                                      TLErrorPtr* error) = 0;
    // The four async forwarding overloads take different numbers of arguments, which is what keeps
    // calls unambiguous: 4 here, 8 with callbacks, 5 with ext, and 9 with ext and callbacks. A new
    // overload that reuses one of these counts would have to be told apart by type alone, which is
    // fragile because json converts implicitly from strings and many other types.
    virtual std::shared_ptr<TLMessage> asyncForwardMessage(
        const std::shared_ptr<TLMessage>& message, const std::string& to, bool isGroup,
        const Progress& progress) = 0;
    virtual std::shared_ptr<TLMessage> asyncForwardMessage(
        const std::shared_ptr<TLMessage>& message, const std::string& to, bool isGroup,
        const Progress& progress, Completion prepare, QueueOpt prepareQueue, Completion completion,
        QueueOpt completionQueue) = 0;
    virtual std::shared_ptr<TLMessage> asyncForwardMessage(
        const std::shared_ptr<TLMessage>& message, const nlohmann::ordered_json& ext,
        const std::string& to, bool isGroup, const Progress& progress) = 0;
    // The longest form: ext sits directly after the message, and the two callback and queue pairs
    // close the list as they do in the other forms. Passing std::nullopt for a queue leaves the
    // choice of queue to the implementation.
    virtual std::shared_ptr<TLMessage> asyncForwardMessage(
        const std::shared_ptr<TLMessage>& message, const nlohmann::ordered_json& ext,
        const std::string& to, bool isGroup, const Progress& progress, Completion prepare,
        QueueOpt prepareQueue, Completion completion, QueueOpt completionQueue) = 0;
};

// The logged-in account's conversations and their stored messages.
class IChatManagerConversation : public virtual IChatManagerBase {
  public:
    // The two-argument form states whether the chatter is a group. The overload below carries no
    // such information, so a caller that knows the kind should pass it here.
    virtual std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter,
                                                                   bool isGroup) = 0;
    virtual std::shared_ptr<TLConversation> conversationForChatter(const std::string& chatter) = 0;
    // This accessor is const and returns a plain list, while loadAllConversations is non-const and
    // returns an optional. The second can therefore change the manager's state and can report that
    // there is no list at all, which is different from a list with no entries.
    virtual TLConversationList conversations() const = 0;
    virtual std::optional<TLConversationList> loadAllConversations() = 0;
    // The two bulk saves return a signed 64-bit number where the single save returns a bool. Keep
    // the result in a signed type, since storing it in an unsigned one would turn a negative value
    // into a very large number.
    virtual int64_t saveAllConversations() = 0;
    virtual bool saveConversation(const std::shared_ptr<TLConversation>& conversation) = 0;
    virtual int64_t saveConversations(const TLConversationList& conversations) = 0;
    // deleteMessages is a separate decision from removing the conversation, so a caller has to
    // state what should happen to the stored messages.
    virtual bool removeConversationByChatter(const std::string& chatter, bool deleteMessages) = 0;
    // The bulk form returns a number where the single form returns a bool. Code that tests it as a
    // condition sees any nonzero value as true, so compare it with a number when a partial result
    // matters.
    virtual uint64_t removeConversationsByChatters(const std::vector<std::string>& chatters,
                                                   bool deleteMessages) = 0;
    // This total and the count per chatter are non-const, while unreadConversationsCount is const.
    // Through a const reference to the manager only the last of the three can be called.
    virtual uint64_t totalUnreadMessagesCount() = 0;
    virtual uint64_t unreadMessagesCountForConversation(const std::string& chatter) = 0;
    virtual uint64_t unreadConversationsCount() const = 0;
    // The optional separates two outcomes: std::nullopt means no result list was produced, while a
    // present but empty list is a result without matches. Test the optional before iterating,
    // because dereferencing an empty one is undefined behaviour.
    virtual std::optional<TLMessageList> searchMessagesWithCriteria(
        const std::string& criteria) = 0;
    // Both parameters are strings, with the search text first and the chatter second. Swapped
    // arguments compile and would search for the chatter's name instead.
    virtual std::optional<TLMessageList> searchMessagesWithCriteria(const std::string& criteria,
                                                                    const std::string& chatter) = 0;
    virtual bool saveMessage(const std::shared_ptr<TLMessage>& message) = 0;
    virtual int64_t saveMessages(const TLMessageList& messages) = 0;
    virtual bool importMessage(const std::shared_ptr<TLMessage>& message, bool append2Chat) = 0;
};

// The account's groups: creating, joining, leaving, members, invitations, settings, lists.
class IChatManagerGroup : public virtual IChatManagerBase {
  public:
    // A plain list has no separate state for a list that was not obtained. When it is empty,
    // hasFetchedGroupList in IChatManager is the query to consult as well.
    virtual TLGroupList groupList() const = 0;
    // The general form: next to the style setting it takes an optional nickname and the anonymity
    // flag. For no nickname pass std::nullopt; an empty string is a present value and not the same
    // thing. Eight arguments select this overload and six the next one, which leaves out nickname
    // and isAnonymous.
    virtual std::shared_ptr<TLGroup> createGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::vector<std::string>& invitees, const std::string& welcomeMessage,
        std::shared_ptr<TLGroupStyleSetting> setting, const std::optional<std::string>& nickname,
        bool isAnonymous, TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLGroup> createGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::vector<std::string>& invitees, const std::string& welcomeMessage,
        std::shared_ptr<TLGroupStyleSetting> setting, TLErrorPtr* error) = 0;
    virtual void asyncCreateGroupWithSubject(const std::string& subject,
                                             const std::string& description,
                                             const std::vector<std::string>& invitees,
                                             const std::string& welcomeMessage,
                                             std::shared_ptr<TLGroupStyleSetting> setting) = 0;
    // GroupCompletion carries the group and the error together, the same pair that the direct form
    // returns and writes to its out parameter.
    virtual void asyncCreateGroupWithSubject(const std::string& subject,
                                             const std::string& description,
                                             const std::vector<std::string>& invitees,
                                             const std::string& welcomeMessage,
                                             std::shared_ptr<TLGroupStyleSetting> setting,
                                             GroupCompletion completion, QueueOpt queue) = 0;
    // There is no invitee list here, so the welcome message moves up to third place and the
    // nickname takes the fourth, where the other create calls have the welcome message. Both are
    // strings, so a call adapted from one of those needs its order checked. The nickname is a
    // plain string and cannot be left absent.
    virtual std::shared_ptr<TLGroup> createAnonymousGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::string& welcomeMessage, const std::string& nickname,
        std::shared_ptr<TLGroupStyleSetting> setting, TLErrorPtr* error) = 0;
    virtual void asyncCreateAnonymousGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::string& welcomeMessage, const std::string& nickname,
        std::shared_ptr<TLGroupStyleSetting> setting) = 0;
    virtual void asyncCreateAnonymousGroupWithSubject(const std::string& subject,
                                                      const std::string& description,
                                                      const std::string& welcomeMessage,
                                                      const std::string& nickname,
                                                      std::shared_ptr<TLGroupStyleSetting> setting,
                                                      GroupCompletion completion,
                                                      QueueOpt queue) = 0;
    // The private and public variants take no style setting, since the choice is made by the
    // method called. A caller that needs other settings has to use createGroupWithSubject.
    virtual std::shared_ptr<TLGroup> createPrivateGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::vector<std::string>& invitees, const std::string& welcomeMessage,
        TLErrorPtr* error) = 0;
    virtual void asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                                    const std::string& description,
                                                    const std::vector<std::string>& invitees,
                                                    const std::string& welcomeMessage) = 0;
    virtual void asyncCreatePrivateGroupWithSubject(const std::string& subject,
                                                    const std::string& description,
                                                    const std::vector<std::string>& invitees,
                                                    const std::string& welcomeMessage,
                                                    GroupCompletion completion, QueueOpt queue) = 0;
    virtual std::shared_ptr<TLGroup> createPublicGroupWithSubject(
        const std::string& subject, const std::string& description,
        const std::vector<std::string>& invitees, const std::string& welcomeMessage,
        TLErrorPtr* error) = 0;
    virtual void asyncCreatePublicGroupWithSubject(const std::string& subject,
                                                   const std::string& description,
                                                   const std::vector<std::string>& invitees,
                                                   const std::string& welcomeMessage,
                                                   GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncCreatePublicGroupWithSubject(const std::string& subject,
                                                   const std::string& description,
                                                   const std::vector<std::string>& invitees,
                                                   const std::string& welcomeMessage) = 0;
    // The nickname is optional, and the two-argument overload omits it. Use std::nullopt for a
    // missing nickname and never nullptr: a std::string built from a null pointer is undefined
    // behaviour where the language version lets it compile.
    virtual std::shared_ptr<TLGroup> joinPublicGroup(const std::string& groupId,
                                                     const std::optional<std::string>& nickname,
                                                     TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLGroup> joinPublicGroup(const std::string& groupId,
                                                     TLErrorPtr* error) = 0;
    // The async joins for non-anonymous membership have no nickname parameter, so a caller who
    // needs to pass one must use the direct three-argument form.
    virtual void asyncJoinPublicGroup(const std::string& groupId, GroupCompletion completion,
                                      QueueOpt queue) = 0;
    virtual void asyncJoinPublicGroup(const std::string& groupId) = 0;
    // Here the nickname is a required string, in contrast to the optional one of joinPublicGroup,
    // so the type forces the caller to supply a value.
    virtual std::shared_ptr<TLGroup> joinAnonymousPublicGroup(const std::string& groupId,
                                                              const std::string& nickname,
                                                              TLErrorPtr* error) = 0;
    virtual void asyncJoinAnonymousPublicGroup(const std::string& groupId,
                                               const std::string& nickname) = 0;
    virtual void asyncJoinAnonymousPublicGroup(const std::string& groupId,
                                               const std::string& nickname,
                                               GroupCompletion completion, QueueOpt queue) = 0;
    // Three strings in a row: group id, group name, then the message. The compiler accepts them in
    // any order, so keep the id first as the other join calls do.
    virtual std::shared_ptr<TLGroup> applyJoinPublicGroup(const std::string& groupId,
                                                          const std::string& groupname,
                                                          const std::string& message,
                                                          TLErrorPtr* error) = 0;
    virtual void asyncApplyJoinPublicGroup(const std::string& groupId, const std::string& groupname,
                                           const std::string& message, GroupCompletion completion,
                                           QueueOpt queue) = 0;
    virtual void asyncApplyJoinPublicGroup(const std::string& groupId, const std::string& groupname,
                                           const std::string& message) = 0;
    // Two adjacent flags, callDelegate before isDestroy, decide between separate effects, and
    // swapping them still compiles. For example, leaveGroup(id, false, true, &error) asks for a
    // destroy without the delegate call, while (id, true, false, &error) asks for a leave with it.
    // The two-argument overload exposes neither flag.
    virtual std::shared_ptr<TLGroup> leaveGroup(const std::string& groupId, bool callDelegate,
                                                bool isDestroy, TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLGroup> leaveGroup(const std::string& groupId, TLErrorPtr* error) = 0;
    // LeaveCompletion has an int32_t between the group and the error. The direct forms have no
    // counterpart for that value, so code that needs it must use the async call.
    virtual void asyncLeaveGroup(const std::string& groupId, LeaveCompletion completion,
                                 QueueOpt queue) = 0;
    virtual void asyncLeaveGroup(const std::string& groupId) = 0;
    virtual std::shared_ptr<TLGroup> destroyGroup(const std::string& groupId,
                                                  TLErrorPtr* error) = 0;
    virtual void asyncDestroyGroup(const std::string& groupId) = 0;
    // Destroying reports through the same LeaveCompletion type as leaving, so one handler can
    // serve both; it must keep its own record if it needs to know which call it is answering.
    virtual void asyncDestroyGroup(const std::string& groupId, LeaveCompletion completion,
                                   QueueOpt queue) = 0;
    // In the member operations the usernames come before the group id. The vector type protects
    // that order, but the id and the welcome message are both strings and can be swapped
    // unnoticed.
    virtual std::shared_ptr<TLGroup> addOccupants(const std::vector<std::string>& usernames,
                                                  const std::string& groupId,
                                                  const std::string& welcomeMessage,
                                                  TLErrorPtr* error) = 0;
    // Adding members is the one operation here with AddOccupantsCompletion, which also passes a
    // list of names and a string. A handler written for GroupCompletion, as used by removing and
    // blocking, does not fit.
    virtual void asyncAddOccupants(const std::vector<std::string>& usernames,
                                   const std::string& groupId, const std::string& welcomeMessage,
                                   AddOccupantsCompletion completion, QueueOpt queue) = 0;
    virtual void asyncAddOccupants(const std::vector<std::string>& usernames,
                                   const std::string& groupId,
                                   const std::string& welcomeMessage) = 0;
    virtual std::shared_ptr<TLGroup> removeOccupants(const std::vector<std::string>& usernames,
                                                     const std::string& groupId,
                                                     TLErrorPtr* error) = 0;
    virtual void asyncRemoveOccupants(const std::vector<std::string>& usernames,
                                      const std::string& groupId, GroupCompletion completion,
                                      QueueOpt queue) = 0;
    virtual void asyncRemoveOccupants(const std::vector<std::string>& usernames,
                                      const std::string& groupId) = 0;
    // Blocking members acts on named users within a group, whereas blockGroup further down takes
    // just a group id. The similar names stand for different targets.
    virtual std::shared_ptr<TLGroup> blockOccupants(const std::vector<std::string>& usernames,
                                                    const std::string& groupId,
                                                    TLErrorPtr* error) = 0;
    virtual void asyncBlockOccupants(const std::vector<std::string>& usernames,
                                     const std::string& groupId, GroupCompletion completion,
                                     QueueOpt queue) = 0;
    virtual void asyncBlockOccupants(const std::vector<std::string>& usernames,
                                     const std::string& groupId) = 0;
    virtual std::shared_ptr<TLGroup> unblockOccupants(const std::vector<std::string>& usernames,
                                                      const std::string& groupId,
                                                      TLErrorPtr* error) = 0;
    virtual void asyncUnblockOccupants(const std::vector<std::string>& usernames,
                                       const std::string& groupId, GroupCompletion completion,
                                       QueueOpt queue) = 0;
    virtual void asyncUnblockOccupants(const std::vector<std::string>& usernames,
                                       const std::string& groupId) = 0;
    // The affiliation is a bare int32_t and comes first, ahead of the names. The compiler accepts
    // any integer, so a wrong value is not caught at compile time.
    virtual std::shared_ptr<TLGroup> changeAffiliation(int32_t affiliation,
                                                       const std::vector<std::string>& usernames,
                                                       const std::string& groupId,
                                                       TLErrorPtr* error) = 0;
    virtual void asyncChangeAffiliation(int32_t affiliation,
                                        const std::vector<std::string>& usernames,
                                        const std::string& groupId) = 0;
    virtual void asyncChangeAffiliation(int32_t affiliation,
                                        const std::vector<std::string>& usernames,
                                        const std::string& groupId, GroupCompletion completion,
                                        QueueOpt queue) = 0;
    virtual std::shared_ptr<TLGroup> acceptInvitationFromGroup(const std::string& groupId,
                                                               TLErrorPtr* error) = 0;
    virtual void asyncAcceptInvitationFromGroup(const std::string& groupId,
                                                GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncAcceptInvitationFromGroup(const std::string& groupId) = 0;
    // Rejecting has no result, error parameter or completion, while accepting the same invitation
    // returns the group and can report an error. The id, inviter and reason are all strings, so
    // their order is for the caller to keep.
    virtual void rejectInvitationForGroup(const std::string& groupId, const std::string& inviter,
                                          const std::string& reason) = 0;
    // Accepting an applicant yields a bool and an error but no group, which is why the async form
    // takes an ErrorCompletion and not a GroupCompletion.
    virtual bool acceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                      const std::string& applicant, TLErrorPtr* error) = 0;
    virtual void asyncAcceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                           const std::string& applicant, ErrorCompletion completion,
                                           QueueOpt queue) = 0;
    virtual void asyncAcceptApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                           const std::string& applicant) = 0;
    virtual void rejectApplyJoinGroup(const std::string& groupId, const std::string& groupname,
                                      const std::string& applicant, const std::string& reason) = 0;
    // The setters for subject, description and password take the new value first and the group id
    // second, the reverse of calls such as blockGroup or leaveGroup that start with the id. Both
    // are strings, so swapped arguments compile and would use the new text as a group id.
    virtual std::shared_ptr<TLGroup> changeGroupSubject(const std::string& subject,
                                                        const std::string& groupId,
                                                        TLErrorPtr* error) = 0;
    virtual void asyncChangeGroupSubject(const std::string& subject, const std::string& groupId,
                                         GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncChangeGroupSubject(const std::string& subject,
                                         const std::string& groupId) = 0;
    virtual std::shared_ptr<TLGroup> changeDescription(const std::string& description,
                                                       const std::string& groupId,
                                                       TLErrorPtr* error) = 0;
    virtual void asyncChangeDescription(const std::string& description, const std::string& groupId,
                                        GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncChangeDescription(const std::string& description,
                                        const std::string& groupId) = 0;
    virtual std::shared_ptr<TLGroup> changePassword(const std::string& password,
                                                    const std::string& groupId,
                                                    TLErrorPtr* error) = 0;
    virtual void asyncChangePassword(const std::string& password, const std::string& groupId,
                                     GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncChangePassword(const std::string& password, const std::string& groupId) = 0;
    // This form does not say whether the member list is wanted; the next one does through
    // includesOccupantList. Callers that depend on the members being present should use the
    // explicit form instead of relying on the choice made behind this one.
    virtual std::shared_ptr<TLGroup> fetchGroupInfo(const std::string& groupId,
                                                    TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLGroup> fetchGroupInfo(const std::string& groupId,
                                                    bool includesOccupantList,
                                                    TLErrorPtr* error) = 0;
    virtual void asyncFetchGroupInfo(const std::string& groupId) = 0;
    virtual void asyncFetchGroupInfo(const std::string& groupId, GroupCompletion completion,
                                     QueueOpt queue) = 0;
    // The async overloads are told apart by count: 1 argument for the id alone, 2 with the flag, 3
    // with completion and queue, 4 with flag, completion and queue. The flag always stands
    // directly after the id.
    virtual void asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList,
                                     GroupCompletion completion, QueueOpt queue) = 0;
    virtual void asyncFetchGroupInfo(const std::string& groupId, bool includesOccupantList) = 0;
    // std::nullopt and an empty vector are different answers: no list was obtained, or a list
    // without names was. The ban list below follows the same rule, and UsernamesCompletion keeps
    // the distinction for the async forms of both.
    virtual std::optional<std::vector<std::string>> fetchOccupantList(const std::string& groupId,
                                                                      TLErrorPtr* error) = 0;
    virtual void asyncFetchOccupantList(const std::string& groupId, UsernamesCompletion completion,
                                        QueueOpt queue) = 0;
    virtual void asyncFetchOccupantList(const std::string& groupId) = 0;
    virtual std::optional<std::vector<std::string>> fetchGroupBansList(const std::string& groupId,
                                                                       TLErrorPtr* error) = 0;
    virtual void asyncFetchGroupBansList(const std::string& groupId, UsernamesCompletion completion,
                                         QueueOpt queue) = 0;
    virtual void asyncFetchGroupBansList(const std::string& groupId) = 0;
    // The direct form returns a plain list, so an empty result does not show by itself whether the
    // fetch failed; look at the error as well. The async form with a completion passes an optional
    // list and can express a missing one.
    virtual TLGroupList fetchMyGroupsList(TLErrorPtr* error) = 0;
    virtual void asyncFetchMyGroupsList(GroupListCompletion completion, QueueOpt queue) = 0;
    virtual void asyncFetchMyGroupsList() = 0;
    virtual TLGroupList fetchAllPrivateGroups(TLErrorPtr* error) = 0;
    virtual void asyncFetchAllPrivateGroups() = 0;
    virtual void asyncFetchAllPrivateGroups(GroupListCompletion completion, QueueOpt queue) = 0;
    // For public groups both the direct and the async form deliver a plain list, through
    // PublicGroupsCompletion. A handler written for the optional list of the other two group
    // fetches must be adapted, and here too an empty list should be read together with the error.
    virtual TLGroupList fetchAllPublicGroupsWithError(TLErrorPtr* error) = 0;
    virtual void asyncFetchAllPublicGroups(PublicGroupsCompletion completion, QueueOpt queue) = 0;
    virtual void asyncFetchAllPublicGroups() = 0;
    virtual std::shared_ptr<TLGroup> searchPublicGroupWithGroupId(const std::string& groupId,
                                                                  TLErrorPtr* error) = 0;
    // Unlike the other async group operations, this one and the async block and unblock of a whole
    // group have no form without a completion, so a completion and a queue argument must be
    // supplied.
    virtual void asyncSearchPublicGroupWithGroupId(const std::string& groupId,
                                                   GroupCompletion completion, QueueOpt queue) = 0;
    virtual std::shared_ptr<TLGroup> blockGroup(const std::string& groupId, TLErrorPtr* error) = 0;
    virtual void asyncBlockGroup(const std::string& groupId, GroupCompletion completion,
                                 QueueOpt queue) = 0;
    virtual std::shared_ptr<TLGroup> unblockGroup(const std::string& groupId,
                                                  TLErrorPtr* error) = 0;
    virtual void asyncUnblockGroup(const std::string& groupId, GroupCompletion completion,
                                   QueueOpt queue) = 0;
};

// Contacts: friend requests, the buddy list and its groups, the block list.
class IChatManagerBuddy : public virtual IChatManagerBase {
  public:
    virtual bool autoFetchBuddyList() const = 0;
    virtual void setAutoFetchBuddyList(bool v) = 0;
    // The list is returned by value but holds shared_ptr elements. Adding to or erasing from the
    // returned vector leaves the manager's list alone, while a change made to a buddy through it
    // is seen by everyone who shares that object.
    virtual BuddyList buddyList() const = 0;
    virtual BuddyGroupList buddyGroupList() const = 0;
    // Unlike buddyList, this can be std::nullopt, so a caller can tell that there is no block list
    // from a block list that is empty.
    virtual BlockedList blockedList() const = 0;
    virtual std::optional<BuddyList> fetchBuddyList(TLErrorPtr* error) = 0;
    virtual void asyncFetchBuddyList() = 0;
    virtual void asyncFetchBuddyList(BuddyListCompletion completion, QueueOpt queue) = 0;
    // In this form the second string is the nickname and the third the message, but in the
    // three-argument form below the second string is the message. Dropping the nickname therefore
    // means removing that argument, not passing the rest in the old positions.
    virtual bool addBuddy(const std::string& username, const std::string& nickname,
                          const std::string& message, TLErrorPtr* error) = 0;
    virtual bool addBuddy(const std::string& username, const std::string& message,
                          TLErrorPtr* error) = 0;
    virtual bool addBuddy(const std::string& username, const std::string& nickname,
                          const std::string& message, const std::vector<std::string>& groups,
                          TLErrorPtr* error) = 0;
    // Takes four arguments like the first overload, and only the third one, a vector here and a
    // string there, separates the two. A braced list of one or two string literals in that place
    // converts to both types and makes the call ambiguous, so pass a named std::vector.
    virtual bool addBuddy(const std::string& username, const std::string& message,
                          const std::vector<std::string>& groups, TLErrorPtr* error) = 0;
    // removeFromRemote makes the caller decide whether the removal goes beyond the local side; no
    // overload leaves it out.
    virtual bool removeBuddy(const std::string& username, bool removeFromRemote,
                             TLErrorPtr* error) = 0;
    virtual bool acceptBuddyRequest(const std::string& username, TLErrorPtr* error) = 0;
    virtual bool rejectBuddyRequest(const std::string& username, const std::string& reason,
                                    TLErrorPtr* error) = 0;
    virtual BlockedList fetchBlockedList(TLErrorPtr* error) = 0;
    virtual void asyncFetchBlockedList() = 0;
    virtual void asyncFetchBlockedList(BlockedListCompletion completion, QueueOpt queue) = 0;
    // The error is the return value here, not an out parameter next to a bool as in the friend
    // request calls. Code that tests the result as a success flag, as it would for addBuddy, reads
    // it the wrong way round.
    virtual TLErrorPtr blockBuddy(const std::string& username,
                                  TLBuddyBlockRelationship relationship) = 0;
    virtual TLErrorPtr unblockBuddy(const std::string& username) = 0;
};

// Voice messages, the new-message sound and the vibration.
class IChatManagerMedia : public virtual IChatManagerBase {
  public:
    virtual void playNewMessageSound() = 0;
    virtual void asyncPlayNewMessageSound() = 0;
    // SoundCompletion receives a single uint32_t and no TLErrorPtr, so handlers used by the other
    // operations cannot be shared with the sound and vibration calls.
    virtual void asyncPlayNewMessageWithCompletion(SoundCompletion completion, QueueOpt queue) = 0;
    virtual void playVibration() = 0;
    virtual void asyncPlayVibration() = 0;
    virtual void asyncPlayVibrationWithCompletion(SoundCompletion completion, QueueOpt queue) = 0;
    // Asks about one particular voice, while isPlayingAudio takes no voice and cannot tell which
    // one is playing. Both are non-const, so neither can be called through a const reference.
    virtual bool isPlayingAudioChat(const std::shared_ptr<TLChatVoice>& voice) = 0;
    virtual bool isPlayingAudio() = 0;
    // Playback has just async forms. Without a completion the caller gets no error from the call,
    // so use the overload with ErrorCompletion when a failure has to be shown.
    virtual void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice) = 0;
    virtual void asyncPlayAudio(const std::shared_ptr<TLChatVoice>& voice,
                                ErrorCompletion completion, QueueOpt queue) = 0;
    virtual bool stopPlayingAudio() = 0;
    // Starting is a direct call that returns a bool, while stopping and cancelling are async.
    // Check the result before offering to stop, because the recorded voice arrives only in the
    // later completion and not from this call.
    virtual bool startRecordingAudioWithError(TLErrorPtr* error) = 0;
    virtual void asyncStopRecordingAudio() = 0;
    // The recorded voice is handed over as the first argument of the completion. The form without
    // a completion returns nothing, so it gives the caller no direct access to the recording.
    virtual void asyncStopRecordingAudioWithCompletion(VoiceCompletion completion,
                                                       QueueOpt queue) = 0;
    virtual void asyncCancelRecordingAudio() = 0;
    // Cancelling uses the same completion type as stopping. If one handler serves both, it has to
    // know which of them was requested before it treats the voice as something to send.
    virtual void asyncCancelRecordingAudioWithCompletion(VoiceCompletion completion,
                                                         QueueOpt queue) = 0;
    virtual double peekRecorderVoiceMeter() = 0;
};

// The push options and the groups whose pushes are off.
class IChatManagerPushNotification : public virtual IChatManagerBase {
  public:
    // The options are shared as pointers to const, so a caller cannot edit them in place: build a
    // new object with the wanted values and pass that. Work with the returned pointer afterwards,
    // as it need not be the object that was passed in.
    virtual PushOptionsPtr updatePushOptions(const PushOptionsPtr& options, TLErrorPtr* error) = 0;
    virtual void asyncUpdatePushOptions(const PushOptionsPtr& options) = 0;
    virtual void asyncUpdatePushOptions(const PushOptionsPtr& options,
                                        PushOptionsCompletion completion, QueueOpt queue) = 0;
    // One method covers both directions: true turns a group's pushes off and false turns them on
    // again. The result is an optional list of strings, so test it before use; std::nullopt is not
    // the same as an empty list.
    virtual std::optional<std::vector<std::string>> ignoreGroupPushNotification(
        const std::string& groupId, bool ignore, TLErrorPtr* error) = 0;
    virtual void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore) = 0;
    virtual void asyncIgnoreGroupPushNotification(const std::string& groupId, bool isIgnore,
                                                  IgnoreCompletion completion, QueueOpt queue) = 0;
    // The pointer keeps the options object alive for its holder, but a held pointer does not
    // follow later updates that put another object in place. Ask again after an update.
    virtual PushOptionsPtr pushNotificationOptions() const = 0;
    virtual std::vector<std::string> ignoredGroupList() const = 0;
};

// Fetching a message's files on demand.
class IChatManagerUtil : public virtual IChatManagerBase {
  public:
    // This form does not state how much is downloaded. The next overload makes it explicit with
    // fullDownload, placed before the progress object, and only the direct form offers that
    // choice: the async calls have no such parameter.
    virtual std::shared_ptr<TLMessage> fetchMessage(const std::shared_ptr<TLMessage>& message,
                                                    const Progress& progress,
                                                    TLErrorPtr* error) = 0;
    virtual std::shared_ptr<TLMessage> fetchMessage(const std::shared_ptr<TLMessage>& message,
                                                    bool fullDownload, const Progress& progress,
                                                    TLErrorPtr* error) = 0;
    virtual void asyncFetchMessage(const std::shared_ptr<TLMessage>& message,
                                   const Progress& progress) = 0;
    virtual void asyncFetchMessage(const std::shared_ptr<TLMessage>& message,
                                   const Progress& progress, Completion completion,
                                   QueueOpt queue) = 0;
    // The thumbnail has its own set of calls with the same shape as fetchMessage, so a list view
    // can ask for previews without requesting the full file.
    virtual std::shared_ptr<TLMessage> fetchMessageThumbnail(
        const std::shared_ptr<TLMessage>& message, const Progress& progress, TLErrorPtr* error) = 0;
    virtual void asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                            const Progress& progress) = 0;
    virtual void asyncFetchMessageThumbnail(const std::shared_ptr<TLMessage>& message,
                                            const Progress& progress, Completion completion,
                                            QueueOpt queue) = 0;
};

// The exchangeable message cipher.
class IChatManagerEncryption : public virtual IChatManagerBase {
  public:
    // Returning a shared_ptr lets a caller finish its work with the cryptor it obtained even if
    // setChatCryptor installs another one meanwhile. A caller that keeps the pointer for long may
    // thus go on using the replaced cryptor.
    virtual std::shared_ptr<ITLChatCryptor> chatCryptor() const = 0;
    // The parameter is a shared_ptr by value, so the caller can move its ownership in or keep a
    // copy and share it.
    virtual void setChatCryptor(std::shared_ptr<ITLChatCryptor> cryptor) = 0;
};

// The type under which the chat manager is handed out.
class IChatManager : public IChatManagerChat,
                     public IChatManagerConversation,
                     public IChatManagerGroup,
                     public IChatManagerBuddy,
                     public IChatManagerMedia,
                     public IChatManagerPushNotification,
                     public IChatManagerSettingOptions,
                     public IChatManagerUtil,
                     public IChatManagerEncryption {
  public:
    // On success the login data comes back as JSON, and the optional lets the call return without
    // any. Test it before reading keys, and use the error for the reason.
    virtual std::optional<nlohmann::ordered_json> loginWithUsername(const std::string& username,
                                                                    const std::string& password,
                                                                    TLErrorPtr* error) = 0;
    virtual void asyncLoginWithUsername(const std::string& username,
                                        const std::string& password) = 0;
    virtual void asyncLoginWithUsername(const std::string& username, const std::string& password,
                                        LoginCompletion completion, QueueOpt queue) = 0;
    // Logging off has the same result shape as logging in, and its async form reuses
    // LoginCompletion. A shared handler cannot tell from the argument types which of the two has
    // finished.
    virtual std::optional<nlohmann::ordered_json> logoffWithError(TLErrorPtr* error) = 0;
    virtual void asyncLogoff() = 0;
    virtual void asyncLogoffWithCompletion(LoginCompletion completion, QueueOpt queue) = 0;
    virtual bool registerNewAccount(const std::string& username, const std::string& password,
                                    TLErrorPtr* error) = 0;
    virtual void asyncRegisterNewAccount(const std::string& username,
                                         const std::string& password) = 0;
    // RegisterCompletion passes two strings and the error instead of JSON or the bool of the
    // direct form, so a handler written for login does not fit.
    virtual void asyncRegisterNewAccount(const std::string& username, const std::string& password,
                                         RegisterCompletion completion, QueueOpt queue) = 0;
    // Both this and loadLastLoginInfo are const and may return std::nullopt. Having data from
    // either one is no substitute for isLoggedIn, which is the separate query for the session
    // state.
    virtual std::optional<nlohmann::ordered_json> loginInfo() const = 0;
    virtual std::optional<nlohmann::ordered_json> loadLastLoginInfo() const = 0;
    virtual bool isLoggedIn() const = 0;
    virtual bool hasFetchedGroupList() const = 0;
};
