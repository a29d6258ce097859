// Stanzas parsed per second by the stream parser, against libxml2's push parser alone building
// its tree from the same input (the limit). Prints the ratio of the two.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/xmpp/Parser.h"

namespace {

constexpr int kStanzas = 2000;
constexpr std::size_t kChunk = 4096;

const std::string& header() {
    static const std::string h =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
        "xmlns:stream='http://etherx.jabber.org/streams' id='b' from='example.com' version='1.0'>";
    return h;
}

const std::string& stanzas() {
    static const std::string s = [] {
        std::string out;
        for (int i = 0; i < kStanzas; ++i) {
            out += "<message from='k_app_user" + std::to_string(i % 50) +
                   "@example.com/phone' to='k_app_me@example.com' type='chat' id='" +
                   std::to_string(100000 + i) +
                   "'><body>{\"from\":\"a\",\"to\":\"b\",\"bodies\":[{\"type\":\"txt\",\"msg\":"
                   "\"hello &amp; welcome\"}],\"ext\":{}}</body><request xmlns='urn:xmpp:receipts'/>"
                   "<delay xmlns='urn:xmpp:delay' stamp='2020-01-01T00:00:00Z'/></message>";
        }
        return out;
    }();
    return s;
}

void feedChunks(const std::string& data, const std::function<void(const char*, int)>& feed) {
    for (std::size_t i = 0; i < data.size(); i += kChunk) {
        auto n = std::min(kChunk, data.size() - i);
        feed(data.data() + i, static_cast<int>(n));
    }
}

void BM_LibXml2PushAlone(benchmark::State& state) {
    for (auto _ : state) {
        xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
        xmlCtxtUseOptions(ctxt, XML_PARSE_NODICT | XML_PARSE_NONET);
        ctxt->dictNames = 0;
        xmlParseChunk(ctxt, header().data(), static_cast<int>(header().size()), 0);
        feedChunks(stanzas(), [&](const char* p, int n) { xmlParseChunk(ctxt, p, n, 0); });
        benchmark::DoNotOptimize(ctxt->myDoc);
        if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
        xmlFreeParserCtxt(ctxt);
    }
    state.SetItemsProcessed(state.iterations() * kStanzas);
}

void BM_XmppStreamParser(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) {
        platform::xmpp::XmlStreamParser parser;
        platform::xmpp::XmlStreamParser::Event ev;
        parser.feed(header());
        feedChunks(stanzas(), [&](const char* p, int n) {
            parser.feed(std::string_view(p, static_cast<std::size_t>(n)));
            while (parser.next(ev)) ++count;
        });
    }
    benchmark::DoNotOptimize(count);
    state.SetItemsProcessed(state.iterations() * kStanzas);
}

BENCHMARK(BM_LibXml2PushAlone);
BENCHMARK(BM_XmppStreamParser);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double limit = reporter.rates["BM_LibXml2PushAlone"];
    double ours = reporter.rates["BM_XmppStreamParser"];
    if (limit > 0 && ours > 0) {
        std::printf("stanzas/s: libxml2 alone %.0f, stream parser %.0f, ratio %.2f (target >= 0.70)\n",
                    limit, ours, ours / limit);
    }
    benchmark::Shutdown();
    return 0;
}
