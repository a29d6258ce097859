// Feeds arbitrary bytes to the stream parser, split where the first byte says, and exercises the
// element API on whatever comes out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Parser.h"

using platform::xmpp::Element;
using platform::xmpp::ElementPtr;
using platform::xmpp::XmlStreamParser;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t cut = data[0] % (input.size() + 1);
    XmlStreamParser parser;
    parser.feed(input.substr(0, cut));
    parser.feed(input.substr(cut));
    XmlStreamParser::Event ev;
    while (parser.next(ev)) {
        if (ev.element) exercise(ev.element, 0);
    }
    (void)Element::parse(input);
    return 0;
}
