// Stanzas parsed per second by the stream parser, against libxml2's push parser alone building
// the same per-stanza trees from the same input and freeing each stanza at its end tag, as a
// client reading a stream must (the limit). Prints the ratio of the two sides' medians over
// runs made in random alternation.
#include <benchmark/benchmark.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/support/Report.h"
#include "platform/xmpp/Parser.h"
#include "platform/dispatch/ProcessThreads.h"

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
            out +=
                "<message from='k_app_user" + std::to_string(i % 50) +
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

// libxml2's own tree builder, except that a stanza (a child of the stream's root) is unlinked
// and freed at its end tag, as a client handing each stanza on would.
void endElementFreeingStanzas(void* ctx, const xmlChar* localname, const xmlChar* prefix,
                              const xmlChar* uri) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNodePtr node = ctxt->node;
    const int depth = ctxt->nodeNr;
    xmlSAX2EndElementNs(ctx, localname, prefix, uri);
    if (depth == 2 && node) {
        benchmark::DoNotOptimize(node);
        xmlUnlinkNode(node);
        xmlFreeNode(node);
    }
}

xmlSAXHandler* freeingHandler() {
    static xmlSAXHandler h = [] {
        xmlSAXHandler handler{};
        xmlSAXVersion(&handler, 2);
        handler.endElementNs = endElementFreeingStanzas;
        return handler;
    }();
    return &h;
}

void BM_LibXml2PushAlone(benchmark::State& state) {
    for (auto _ : state) {
        xmlParserCtxtPtr ctxt =
            xmlCreatePushParserCtxt(freeingHandler(), nullptr, nullptr, 0, nullptr);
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
            if (r.run_type != Run::RT_Iteration) continue;
            auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates[r.run_name.function_name].push_back(it->second);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) const {
        auto it = rates.find(name);
        if (it == rates.end() || it->second.empty()) return 0;
        auto v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    // The worker pool and the I/O thread end with this, before main returns.
    platform::dispatch::ProcessThreads threads;
    // Unless told otherwise: 21 runs of each side in random alternation, the medians compared,
    // so that the load of a shared machine falls on both sides alike.
    std::vector<char*> args(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=21";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::string minTime = "--benchmark_min_time=0.1";
    const auto given = [&](const char* flag) {
        return std::any_of(args.begin() + 1, args.end(),
                           [&](const char* a) { return std::string(a).rfind(flag, 0) == 0; });
    };
    if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
    if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
    if (!given("--benchmark_min_time")) args.push_back(minTime.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double limit = reporter.median("BM_LibXml2PushAlone");
    const double ours = reporter.median("BM_XmppStreamParser");
    if (limit > 0 && ours > 0) {
        bench::Report("xmpp_parser_bench")
            .line(
                "stanzas parsed per second (median of alternated runs): stream parser / "
                "libxml2 per-stanza trees",
                ours / limit, ">= 0.95", ours / limit >= 0.95,
                bench::fmt("libxml2 %.0f/s, stream parser %.0f/s", limit, ours));
    }
    benchmark::Shutdown();
    return 0;
}
