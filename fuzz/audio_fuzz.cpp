// Fuzz target: the program's audio-file reading path on arbitrary bytes:
// recognising the container from the first bytes, libsndfile's open of a
// file that carries a known signature, and reading every frame. Corrupt and
// truncated headers must give a clean refusal or a clean read, never a crash,
// a hang or a sanitizer report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/formats.h"
#include "audio/input.h"
#include "audio/raw_io.h"
#include "audio/sndfile_source.h"

// Leaks inside the decoders' own libraries on damaged streams are theirs, not
// the program's: LeakSanitizer leaves them out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvorbis.so\nleak:libogg.so\nleak:libFLAC.so\nleak:libopus.so\n"
           "leak:libmpg123.so\nleak:libmp3lame.so\nleak:libsndfile.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The bytes as a file with a path, as the program meets its input.
    const int fd = ::memfd_create("talverno-fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0) {
            ::close(fd);
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    talverno::audio::input_file in;
    if (talverno::audio::open_input(path, in) == talverno::audio::open_status::ok) {
        std::unique_ptr<talverno::audio::source> source;
        std::string reason;
        if (in.kind != talverno::audio::container::none) {
            source = talverno::audio::open_sndfile_source(in, reason);
        } else {
            source = talverno::audio::open_raw_source(in, 48000);
        }
        if (source != nullptr) {
            const auto& info = source->info();
            // A header may claim any number of channels; read a bounded amount.
            if (info.channels > 0 && info.channels <= 1024) {
                std::vector<double> block(256 * static_cast<std::size_t>(info.channels));
                std::size_t frames = 0;
                for (std::int64_t n;
                     frames < (1u << 20) && (n = source->read(block.data(), 256)) > 0;) {
                    frames += static_cast<std::size_t>(n);
                }
            }
            (void)talverno::audio::describe(info);
        }
    }
    ::close(fd);
    return 0;
}
