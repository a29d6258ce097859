// How every benchmark states a figure: what it measures, the figure, the goal and whether it is
// met, one line each, and the same lines as JSON rows in $BENCH_RESULTS when set (the README's
// table is made from those).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace bench {

inline std::string fmt(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

class Report {
  public:
    explicit Report(std::string program) : program_(std::move(program)) {}
    void line(const std::string& what, double figure, const std::string& goal, bool met,
              const std::string& detail) {
        std::printf("%-78s %9.3f  goal %-8s %s%s%s\n", what.c_str(), figure, goal.c_str(),
                    met ? "MET" : "MISSED", detail.empty() ? "" : "  (",
                    detail.empty() ? "" : (detail + ")").c_str());
        std::fflush(stdout);
        if (const char* file = std::getenv("BENCH_RESULTS"); file && *file) {
            char date[16];
            std::time_t now = std::time(nullptr);
            std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&now));
            nlohmann::ordered_json row = {{"program", program_}, {"what", what}, {"figure", figure},
                                          {"goal", goal},        {"met", met},   {"detail", detail},
                                          {"date", date}};
            std::ofstream(file, std::ios::app) << row.dump() << "\n";
        }
    }

  private:
    std::string program_;
};

}  // namespace bench
