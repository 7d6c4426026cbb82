/*
 * Words a failed target search using the engine's text, with targets named as Python keyword
 * arguments.
 */
#include "python/targets.h"

namespace talverno::python {

std::string target_failure(const engine::target_result& r, const engine::targets& t,
                           const std::string& what) {
    return engine::failure_text(r, t, what, engine::target_names{"input_level=", "level="});
}

}  // namespace talverno::python
