/*
 * Converts between XML property lists and JSON values. parse() checks the document's frame and
 * hands the first value to valueOf(), which calls itself for arrays and dictionaries; a single bad
 * element makes the whole parse fail instead of giving a partial result. write() goes the other
 * way through writeValue(), which indents by depth and leaves nulls out, as the format has no
 * element for them. Dates and binary data are read as plain text, so they are written back as
 * strings.
 */
#include "im/core/TLPropertyList.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <memory>

namespace TLPropertyList {
namespace {

using Json = nlohmann::ordered_json;

bool named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string textOf(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    // The content is a copy that belongs to the caller, so it is freed once the text is in the
    // string.
    xmlFree(content);
    return text;
}

// Steps over the whitespace and comments between tags, starting with `node` itself. Null in or no
// element left gives null, which ends the loops below.
const xmlNode* nextElement(const xmlNode* node) {
    while (node && node->type != XML_ELEMENT_NODE) node = node->next;
    return node;
}

// parse() passes depth 0 for the top value and each container adds one, so values down to depth 64
// are accepted.
std::optional<Json> valueOf(const xmlNode* node, int depth) {
    // A nesting limit keeps a hostile resource from exhausting the stack.
    if (depth > 64) return std::nullopt;
    if (named(node, "string") || named(node, "date") || named(node, "data"))
        return Json(textOf(node));
    if (named(node, "true")) return Json(true);
    if (named(node, "false")) return Json(false);
    if (named(node, "integer")) {
        std::string text = textOf(node);
        char* end = nullptr;
        long long v = std::strtoll(text.c_str(), &end, 10);
        // The whole text must be a number: "12x" stops at the x and is refused. Empty text needs
        // its own test, because strtoll then stops at the terminator and would pass as 0.
        if (text.empty() || (end && *end != '\0')) return std::nullopt;
        return Json(static_cast<int64_t>(v));
    }
    if (named(node, "real")) {
        std::string text = textOf(node);
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (text.empty() || (end && *end != '\0')) return std::nullopt;
        return Json(v);
    }
    if (named(node, "array")) {
        Json list = Json::array();
        for (auto* c = nextElement(node->children); c; c = nextElement(c->next)) {
            auto v = valueOf(c, depth + 1);
            if (!v) return std::nullopt;
            list.push_back(std::move(*v));
        }
        return list;
    }
    if (named(node, "dict")) {
        Json dict = Json::object();
        for (auto* k = nextElement(node->children); k; k = nextElement(k->next)) {
            // Children must alternate between key and value, so a value without a key, or a key
            // with nothing after it, fails the parse.
            if (!named(k, "key")) return std::nullopt;
            auto* v = nextElement(k->next);
            if (!v) return std::nullopt;
            auto value = valueOf(v, depth + 1);
            if (!value) return std::nullopt;
            // When a key appears twice, the later value wins.
            dict[textOf(k)] = std::move(*value);
            // Moves on to the value, so that the loop's own step lands on the next key. In key a,
            // integer 1, key b, the second round starts at b.
            k = v;
        }
        return dict;
    }
    return std::nullopt;
}

// Covers the characters that matter in element text: "a<b & c" becomes "a&lt;b &amp; c". Quotes
// can stay because nothing is written into attributes. Bytes of multi-byte UTF-8 characters never
// match these cases and pass through unchanged.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Appends `value` at `indent` tabs, one line per tag or simple value. For {"a":1} at indent 0 the
// key and the integer each get one tab between the dict tags.
void writeValue(const Json& value, std::string& out, int indent) {
    const std::string pad(static_cast<size_t>(indent), '\t');
    if (value.is_object()) {
        out += pad + "<dict>\n";
        for (const auto& [key, v] : value.items()) {
            // Skipped before its key is written; a key with no value after it could not be parsed
            // again.
            if (v.is_null()) continue;
            out += pad + "\t<key>" + escape(key) + "</key>\n";
            writeValue(v, out, indent + 1);
        }
        out += pad + "</dict>\n";
    } else if (value.is_array()) {
        out += pad + "<array>\n";
        for (const auto& v : value)
            if (!v.is_null()) writeValue(v, out, indent + 1);
        out += pad + "</array>\n";
    } else if (value.is_boolean()) {
        out += pad + (value.get<bool>() ? "<true/>\n" : "<false/>\n");
    } else if (value.is_number_integer()) {
        // Tested before is_number(), which is true for integers as well and would write them as
        // reals.
        out += pad + "<integer>" + value.dump() + "</integer>\n";
    } else if (value.is_number()) {
        out += pad + "<real>" + value.dump() + "</real>\n";
    } else if (value.is_string()) {
        out += pad + "<string>" + escape(value.get<std::string>()) + "</string>\n";
    }
}

}  // namespace

std::optional<Json> parse(const std::string& xml) {
    if (xml.empty()) return std::nullopt;
    // No network and no entity expansion: the text may come from anywhere.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "plist.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // Nodes belong to `doc` and go with it; the returned JSON holds copies of their text.
    if (!root || !named(root, "plist")) return std::nullopt;
    const xmlNode* top = nextElement(root->children);
    if (!top) return std::nullopt;
    // Elements after the first one under plist are not looked at.
    return valueOf(top, 0);
}

// A null value gives a plist with nothing in it, which parse() answers with nullopt.
std::string write(const Json& value) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    writeValue(value, out, 0);
    out += "</plist>\n";
    return out;
}

}  // namespace TLPropertyList
