/*
 * Runs the caller's open and copies any error text before the mutex is released.
 */
#include "audio/sndfile_lock.h"

namespace talverno::audio {

std::mutex& sndfile_mutex() {
    // Built on first use, thread-safely.
    static std::mutex m;
    return m;
}

SNDFILE* open_sndfile(const std::function<SNDFILE*()>& open, std::string& reason) {
    const std::lock_guard<std::mutex> lock(sndfile_mutex());
    SNDFILE* sf = open();
    if (sf == nullptr) {
        reason = sf_strerror(nullptr);
    }
    return sf;
}

}  // namespace talverno::audio
