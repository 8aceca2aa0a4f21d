/*
 * Passes finished runs on to the console reporter, then keeps their counters by benchmark function
 * name, so that the medians can be read after the run.
 */
#include "summary.h"

namespace qmbench {

void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        std::map<std::string, double> values;
        for (const auto& [name, counter] : run.counters) values[name] = counter.value;
        const std::string name = run.run_name.function_name;
        if (run.run_type == Run::RT_Aggregate) {
            // Replaces the values an earlier single repetition may have left; other aggregates are
            // dropped.
            if (run.aggregate_name == "median") medians_[name] = values;
        } else if (medians_.find(name) == medians_.end()) {
            // Without repetitions the single run stands for the median.
            medians_[name] = values;
        }
    }
}

}  // namespace qmbench
