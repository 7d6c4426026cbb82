// libsndfile keeps process-wide state on its open path: the text of the last
// failed open (sf_strerror(NULL)) and what its first opens set up. Every call
// of this program that touches that state runs under this one lock, so that
// batch rows opening files on several threads at once neither race in
// libsndfile nor read each other's error texts.
#ifndef TALVERNO_AUDIO_SNDFILE_LOCK_H
#define TALVERNO_AUDIO_SNDFILE_LOCK_H

#include <sndfile.h>

#include <functional>
#include <mutex>
#include <string>

namespace talverno::audio {

// The lock around libsndfile's process-wide state.
std::mutex& sndfile_mutex();

// Opens through `open` (an sf_open* call) under the lock; on failure, reason
// receives libsndfile's text for it, read under the same lock. Returns what
// open returned.
SNDFILE* open_sndfile(const std::function<SNDFILE*()>& open, std::string& reason);

}  // namespace talverno::audio

#endif
