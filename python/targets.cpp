#include "python/targets.h"

#include <cstdio>

namespace talverno::python {

std::string target_failure(const engine::target_result& r, const engine::targets& t,
                           const std::string& what) {
    char text[400];
    switch (r.status) {
        case engine::target_status::met:
        case engine::target_status::source_failed:
            return "";
        case engine::target_status::converter_setup:
        case engine::target_status::converter_failed:
            return std::string("can't convert the rate: ") + r.converter_reason;
        case engine::target_status::input_no_level:
            return "can't set the input level of " + what + ": " +
                   engine::level_problem(*r.input_level);
        case engine::target_status::no_snr:
            std::snprintf(text, sizeof text,
                          "can't find the Q for an SNR of %g dB: %s has no measurable SNR "
                          "(it is silent after the DC removal)",
                          *t.snr, what.c_str());
            return text;
        case engine::target_status::output_no_level:
            return "can't set the output level of " + what + ": " +
                   engine::level_problem(*r.output_level) + " in the output";
        case engine::target_status::snr_missed:
            std::snprintf(text, sizeof text,
                          "can't reach an SNR of %g dB for %s: %.3f dB at Q %g dB after %d "
                          "passes (the output clips: lower level= or input_level=)",
                          *t.snr, what.c_str(), *r.snr, r.found.q_db, r.passes);
            return text;
        case engine::target_status::level_missed:
            std::snprintf(text, sizeof text,
                          "can't reach a level of %g dBov for %s: %.3f dBov after %d passes "
                          "(the output clips: lower level=)",
                          *t.level, what.c_str(), r.output_level->dbov, r.passes);
            return text;
    }
    return "";
}

}  // namespace talverno::python
