// Feeds arbitrary bytes to the stream parser, split where the first byte says, and exercises the
// element API on whatever comes out. Every stanza then goes through a stream's dispatch, as one
// read from a connection would, to a room listening on it: what a hostile room or peer sends
// reaches the checks and handlers that act on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "im/Utility/IMCommon/XMPPManager/XMPPRoom.h"
#include "platform/xmpp/Element.h"
#include "platform/xmpp/Parser.h"
#include "platform/xmpp/RoomStorage.h"
#include "platform/xmpp/Stanza.h"
#include "platform/xmpp/Stream.h"
#include "platform/xmpp/StreamTestSupport.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::Jid;
using platform::xmpp::Stream;
using platform::xmpp::XmlStreamParser;

namespace {

// The room the seeds speak for.
constexpr const char* kRoom = "room@conference.localhost";

void exercise(const ElementPtr& e, int depth) {
    if (depth > 8) return;
    (void)e->name();
    (void)e->xmlns();
    (void)e->text();
    (void)e->attributes();
    (void)e->attributeInt("code");
    auto copy = e->copy();
    auto text = copy->compactString();
    auto again = Element::parse(text);
    if (again && !again->equals(*copy)) __builtin_trap();
    for (auto& c : e->children()) exercise(c, depth + 1);
    auto kids = copy->children();
    if (!kids.empty()) {
        kids.front()->detach();
        copy->addChild(kids.front());
        (void)copy->compactString();
    }
}

bool isStanza(const Element& e) {
    namespace stanza = platform::xmpp::stanza;
    return stanza::isMessage(e) || stanza::isPresence(e) || stanza::isIq(e);
}

// A stream that never connects (what the room answers fails to send) and a fresh room on it.
struct World {
    std::shared_ptr<Stream> stream = Stream::create();
    std::shared_ptr<XMPPRoom> room;

    World() {
        stream->setMyJid(*Jid::parse("alice@localhost/phone"));
        room = XMPPRoom::create(std::make_shared<platform::xmpp::MemoryRoomStorage>(),
                                *Jid::parse(kRoom));
        room->activate(stream);
        // Joining, so that the room's own presence and the join's refusal are handled too.
        room->joinRoomUsingNickname("alice", nullptr, false);
        room->moduleQueue().sync([] {});
    }
    ~World() { room->deactivate(); }

    void receive(const ElementPtr& stanza) {
        platform::xmpp::StreamTestPeer::receive(*stream, stanza);
        // The room handles what the stream passed on before the next stanza comes.
        room->moduleQueue().sync([] {});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t cut = data[0] % (input.size() + 1);
    XmlStreamParser parser;
    parser.feed(input.substr(0, cut));
    parser.feed(input.substr(cut));
    XmlStreamParser::Event ev;
    std::unique_ptr<World> world;
    while (parser.next(ev)) {
        if (!ev.element) continue;
        exercise(ev.element, 0);
        if (ev.kind != XmlStreamParser::Event::Kind::Element || !isStanza(*ev.element)) continue;
        if (!world) world = std::make_unique<World>();
        world->receive(ev.element);
    }
    (void)Element::parse(input);
    return 0;
}
