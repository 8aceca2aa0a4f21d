// The figures gathered during the run, printed as a summary at its end.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace qmbench {

// Passes everything to the console and keeps the median of each counter of
// each benchmark (or the single run's value without repetitions).
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // Benchmark name (without the aggregate suffix) -> counter -> value.
    const std::map<std::string, std::map<std::string, double>>& Medians() const { return medians_; }

private:
    std::map<std::string, std::map<std::string, double>> medians_;
    std::map<std::string, std::map<std::string, double>> singles_;
};

}  // namespace qmbench
