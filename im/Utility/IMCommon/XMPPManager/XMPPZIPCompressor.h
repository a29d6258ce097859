#pragma once
// zlib stream compression of the XMPP stream: builds and recognises the negotiation elements and
// deflates every write, inflates every read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "platform/xmpp/Element.h"
#include "platform/xmpp/Stream.h"

class IXMPPCompressor {
  public:
    virtual ~IXMPPCompressor() = default;
    virtual platform::xmpp::ElementPtr generateCompressionRequest() = 0;
    virtual bool isSupportCompressionNode(const platform::xmpp::Element& element) const = 0;
    virtual bool isSupportCompression(const platform::xmpp::Element& features) const = 0;
    virtual bool isSetupCompressionFailureReasonNode(
        const platform::xmpp::Element& element) const = 0;
    virtual std::optional<std::string> setupCompressionFailureReason(
        const platform::xmpp::Element& element) const = 0;
    virtual bool isSetupCompressionSuccessNode(const platform::xmpp::Element& element) const = 0;
    virtual bool isSetupCompressionSuccess(const platform::xmpp::Element& element) const = 0;
    // nullopt: nothing could be produced (failed allocation, no input).
    virtual std::optional<std::string> zip(std::string_view data) = 0;
    virtual std::optional<std::string> unzip(std::string_view data) = 0;
};

class XMPPZIPCompressor : public IXMPPCompressor {
  public:
    static constexpr std::size_t kOutputBufferSize = 102400;
    static constexpr std::size_t kInflateChunk = 256;
    static constexpr std::size_t kGatherInitialCapacity = 204800;

    XMPPZIPCompressor();
    ~XMPPZIPCompressor() override;
    XMPPZIPCompressor(const XMPPZIPCompressor&) = delete;
    XMPPZIPCompressor& operator=(const XMPPZIPCompressor&) = delete;

    platform::xmpp::ElementPtr generateCompressionRequest() override;
    void prepareCompression();
    void endCompression();

    bool isSupportCompressionNode(const platform::xmpp::Element& element) const override;
    bool isSupportCompression(const platform::xmpp::Element& features) const override;
    bool isSetupCompressionFailureReasonNode(const platform::xmpp::Element& element) const override;
    std::optional<std::string> setupCompressionFailureReason(
        const platform::xmpp::Element& element) const override;
    bool isSetupCompressionSuccessNode(const platform::xmpp::Element& element) const override;
    bool isSetupCompressionSuccess(const platform::xmpp::Element& element) const override;

    std::optional<std::string> zip(std::string_view data) override;
    std::optional<std::string> unzip(std::string_view data) override;

    // Number of inflate calls made with input so far (each 256-byte step counts once).
    uint64_t inflateSteps() const { return inflateSteps_; }
    // Whether the last zip or unzip met a zlib error (its data is lost; the states are unusable).
    bool hasFailed() const { return failed_; }

  private:
    std::optional<std::string> processOutputData(std::string_view data);
    std::optional<std::string> processInputData(std::string_view data);

    z_stream inflation_strm{};
    z_stream deflation_strm{};
    std::unique_ptr<unsigned char[]> pOutput;
    bool prepared_ = false;
    bool failed_ = false;
    uint64_t inflateSteps_ = 0;
};

// The stream's side of the negotiation: a new XMPPZIPCompressor per negotiation when enabled.
class XMPPStreamCompression : public platform::xmpp::StreamCompression {
  public:
    explicit XMPPStreamCompression(bool enabled) : isEnableCompression_(enabled) {}

    platform::xmpp::ElementPtr requestFor(const platform::xmpp::Element& features) override;
    bool handleResponse(const platform::xmpp::Element& response) override;
    // None after a zlib error: the stream closes rather than go on deaf or lose a stanza.
    std::optional<std::string> compress(std::string_view data) override;
    std::optional<std::string> decompress(std::string_view data) override;
    void reset() override;

    bool isEnableCompression() const { return isEnableCompression_; }
    // 0 none, 1 zlib.
    int compressionMethod() const { return compressionMethod_; }

  private:
    bool isEnableCompression_;
    std::atomic<int> compressionMethod_{0};
    std::unique_ptr<XMPPZIPCompressor> xmppCompressor_;
};
