/*
 * Negotiates zlib compression for an XMPP stream and then packs and unpacks its traffic.
 * XMPPStreamCompression is the stream's side: requestFor creates a compressor and its request,
 * handleResponse switches compression on if the server agrees, and compress and decompress pass
 * data through unchanged until then. XMPPZIPCompressor holds one deflate and one inflate state
 * that live across calls, so data must be passed in stream order, each piece once.
 */
#include "im/Utility/IMCommon/XMPPManager/XMPPZIPCompressor.h"

#include <cstring>
#include <new>

#include "platform/foundation/Log.h"

namespace {

namespace ns = platform::xmpp::ns;
using platform::xmpp::Element;
using platform::xmpp::ElementPtr;

constexpr const char* kMethodZlib = "zlib";

std::shared_ptr<spdlog::logger> log() {
    return platform::foundation::logger("xmpp");
}

}  // namespace

// A failed allocation leaves pOutput null instead of throwing; processInputData checks for that
// and reports failure.
XMPPZIPCompressor::XMPPZIPCompressor()
    : pOutput(new (std::nothrow) unsigned char[kOutputBufferSize]()) {}

XMPPZIPCompressor::~XMPPZIPCompressor() {
    endCompression();
}

ElementPtr XMPPZIPCompressor::generateCompressionRequest() {
    auto request = Element::make("compress", ns::kCompressProtocol);
    request->addChild("method", {}, kMethodZlib);
    prepareCompression();
    return request;
}

void XMPPZIPCompressor::prepareCompression() {
    endCompression();
    // Zeroed structures make zlib use its default allocators and start inflation with no pending
    // input. Any earlier pair was released just above.
    inflation_strm = z_stream{};
    deflation_strm = z_stream{};
    int in = inflateInit(&inflation_strm);
    int de = deflateInit(&deflation_strm, 9);
    if (in != Z_OK || de != Z_OK) {
        log()->error("zlib could not be prepared ({} / {})", in, de);
        // Only the half that was set up is released. prepared_ stays false, so endCompression will
        // not release it again and later calls report failure.
        if (in == Z_OK) inflateEnd(&inflation_strm);
        if (de == Z_OK) deflateEnd(&deflation_strm);
        return;
    }
    prepared_ = true;
}

void XMPPZIPCompressor::endCompression() {
    // prepared_ guards against ending the zlib states twice, as prepareCompression and the
    // destructor both come through here.
    if (!prepared_) return;
    inflateEnd(&inflation_strm);
    deflateEnd(&deflation_strm);
    prepared_ = false;
}

bool XMPPZIPCompressor::isSupportCompressionNode(const Element& element) const {
    return element.localName() == "compression" && element.xmlns() == ns::kCompressFeature;
}

bool XMPPZIPCompressor::isSupportCompression(const Element& features) const {
    // Offers carry the feature namespace, while the request and the server's answers to it carry
    // the protocol namespace.
    auto compression = features.child("compression", ns::kCompressFeature);
    if (!compression) return false;
    for (const auto& method : compression->children("method")) {
        if (method->text() == kMethodZlib) return true;
    }
    return false;
}

bool XMPPZIPCompressor::isSetupCompressionFailureReasonNode(const Element& element) const {
    return element.localName() == "failure" && element.xmlns() == ns::kCompressProtocol;
}

std::optional<std::string> XMPPZIPCompressor::setupCompressionFailureReason(
    const Element& element) const {
    if (!isSetupCompressionFailureReasonNode(element)) return std::nullopt;
    return element.name();
}

bool XMPPZIPCompressor::isSetupCompressionSuccessNode(const Element& element) const {
    return element.localName() == "compressed" && element.xmlns() == ns::kCompressProtocol;
}

bool XMPPZIPCompressor::isSetupCompressionSuccess(const Element& element) const {
    return isSetupCompressionSuccessNode(element);
}

std::optional<std::string> XMPPZIPCompressor::zip(std::string_view data) {
    return processOutputData(data);
}

std::optional<std::string> XMPPZIPCompressor::unzip(std::string_view data) {
    return processInputData(data);
}

std::optional<std::string> XMPPZIPCompressor::processOutputData(std::string_view data) {
    failed_ = false;
    if (!prepared_) {
        failed_ = true;
        return std::nullopt;
    }
    std::string out;
    try {
        out.resize(deflateBound(&deflation_strm, static_cast<uLong>(data.size())));
    } catch (const std::bad_alloc&) {
        failed_ = true;
        return std::nullopt;
    }
    deflation_strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    deflation_strm.avail_in = static_cast<uInt>(data.size());
    std::size_t produced = 0;
    // One call normally suffices; the flush marker can overrun the bound on tiny inputs.
    for (;;) {
        deflation_strm.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        deflation_strm.avail_out = static_cast<uInt>(out.size() - produced);
        // The partial flush pushes out everything for this input, so the peer can decode it
        // without waiting for more data. Z_BUF_ERROR only means that no progress was possible and
        // is not fatal.
        int rc = deflate(&deflation_strm, Z_PARTIAL_FLUSH);
        produced = out.size() - deflation_strm.avail_out;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            log()->error("deflate failed ({})", rc);
            failed_ = true;
            return std::nullopt;
        }
        if (deflation_strm.avail_out != 0 && deflation_strm.avail_in == 0) break;
        // A completely filled buffer may hide more output. If 30 bytes were all used, the buffer
        // grows to 94 and the next round writes from offset 30; the pointer is taken anew each
        // round because resize can move the data.
        out.resize(out.size() + 64);
    }
    out.resize(produced);
    return out;
}

std::optional<std::string> XMPPZIPCompressor::processInputData(std::string_view data) {
    failed_ = false;
    if (data.empty()) return std::nullopt;
    if (!prepared_ || !pOutput) {
        failed_ = true;
        return std::nullopt;
    }
    std::string gathered;
    bool gathering = false;
    std::string last;
    std::size_t offset = 0;
    while (offset < data.size()) {
        // Input of kInflateChunk + 1 bytes takes two rounds: a full chunk, then a last one of a
        // single byte. inflateSteps_ counts these rounds, not the calls to inflate.
        std::size_t len = std::min(kInflateChunk, data.size() - offset);
        bool isLast = offset + len == data.size();
        inflation_strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
        inflation_strm.avail_in = static_cast<uInt>(len);
        ++inflateSteps_;
        std::string chunkOut;
        // Refill the one output buffer until this chunk yields nothing more.
        for (;;) {
            inflation_strm.next_out = pOutput.get();
            inflation_strm.avail_out = static_cast<uInt>(kOutputBufferSize);
            int rc = inflate(&inflation_strm, isLast ? Z_SYNC_FLUSH : Z_NO_FLUSH);
            std::size_t n = kOutputBufferSize - inflation_strm.avail_out;
            // When output exactly fills the buffer, the loop calls inflate once more; with nothing
            // left it returns Z_BUF_ERROR and n is 0, which is a normal end. Other errors return
            // an empty string with failed_ set, and the output gathered so far is discarded.
            if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && n == 0)) {
                log()->error("inflate failed ({}); {} bytes lost", rc, data.size());
                failed_ = true;
                return std::string();
            }
            chunkOut.append(reinterpret_cast<const char*>(pOutput.get()), n);
            if (inflation_strm.avail_out != 0 || rc == Z_STREAM_END) break;
        }
        // The last chunk's output is kept apart, so input that fits in one chunk is returned
        // without going through the gathering buffer.
        if (isLast) {
            last = std::move(chunkOut);
        } else if (!chunkOut.empty()) {
            if (!gathering) {
                gathered.reserve(kGatherInitialCapacity);
                gathering = true;
            }
            gathered += chunkOut;
        }
        offset += len;
    }
    if (gathering) {
        gathered += last;
        return gathered;
    }
    // No output and no failure: the bytes were taken in but yielded no text yet. failed_ stays
    // false, which is how callers tell this from an error.
    if (last.empty()) return std::nullopt;
    return last;
}

// --- the stream's side ---------------------------------------------------------------------------

ElementPtr XMPPStreamCompression::requestFor(const Element& features) {
    if (!isEnableCompression_) return nullptr;
    // The offered methods are not looked at: the server that offers compression speaks zlib.
    if (!features.child("compression", ns::kCompressFeature)) return nullptr;
    // A new compressor for each request, since zlib's history belongs to one stream and must not
    // carry over.
    xmppCompressor_ = std::make_unique<XMPPZIPCompressor>();
    auto request = xmppCompressor_->generateCompressionRequest();
    log()->debug("SEND: {}", request->compactString());
    return request;
}

bool XMPPStreamCompression::handleResponse(const Element& response) {
    if (xmppCompressor_ && xmppCompressor_->isSetupCompressionSuccess(response)) {
        compressionMethod_ = 1;
        return true;
    }
    // Any other answer, or one that comes without a request, leaves the traffic uncompressed.
    compressionMethod_ = 0;
    return false;
}

std::optional<std::string> XMPPStreamCompression::compress(std::string_view data) {
    if (compressionMethod_ != 1 || !xmppCompressor_) return std::string(data);
    auto out = xmppCompressor_->zip(data);
    // failed_ is reset by each zip or unzip, so it has to be read right after the call.
    if (xmppCompressor_->hasFailed()) return std::nullopt;
    return out ? std::move(*out) : std::string();
}

std::optional<std::string> XMPPStreamCompression::decompress(std::string_view data) {
    if (compressionMethod_ != 1 || !xmppCompressor_) return std::string(data);
    auto out = xmppCompressor_->unzip(data);
    // std::nullopt is kept for failure; input that yields nothing yet becomes an empty string.
    if (xmppCompressor_->hasFailed()) return std::nullopt;
    return out ? std::move(*out) : std::string();
}

void XMPPStreamCompression::reset() {
    // Data passes through unchanged again, and destroying the compressor releases its zlib states.
    compressionMethod_ = 0;
    xmppCompressor_.reset();
}
