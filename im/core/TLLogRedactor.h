#pragma once
// Takes secrets out of log lines before they reach a log file or the console: passwords, tokens,
// Authorization headers and the SASL exchange of the XMPP stream. Log files are uploaded, so
// nothing of these may remain.
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <vector>

namespace TLLogRedactor {

inline constexpr const char* kRedacted = "[REDACTED]";

// `line` with every secret replaced by kRedacted; the rest stays as it was.
std::string redact(std::string_view line);

}  // namespace TLLogRedactor

// A sink that redacts each line and hands it to its inner sinks.
class TLRedactingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit TLRedactingSink(std::vector<spdlog::sink_ptr> sinks);
    const std::vector<spdlog::sink_ptr>& sinks() const { return sinks_; }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    std::vector<spdlog::sink_ptr> sinks_;
};
