#include "audio/raw_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "audio/same_file.h"
#include "mnru/convert.h"

namespace talverno::audio {

namespace {

class raw_source final : public source {
public:
    raw_source(std::FILE* f, std::string prefix, unsigned rate, const input_file& in)
        : file_(f), prefix_(std::move(prefix)) {
        // Larger stream buffers than the default: fewer system calls per block.
        std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof stream_buffer_);
        info_.format = 0;
        info_.rate = rate;
        info_.channels = 1;
        info_.length_known = in.seekable;
        info_.frames = in.seekable && in.size > 0 ? static_cast<std::uint64_t>(in.size) / 2 : 0;
    }
    ~raw_source() override { std::fclose(file_); }

    std::int64_t read(double* out, std::size_t frames) override {
        buffer_.resize(frames);
        auto* bytes = reinterpret_cast<unsigned char*>(buffer_.data());
        std::size_t got = 0;
        const std::size_t wanted = frames * 2;
        // Bytes kept from sniffing come first.
        if (prefix_used_ < prefix_.size()) {
            const std::size_t n = std::min(wanted, prefix_.size() - prefix_used_);
            std::memcpy(bytes, prefix_.data() + prefix_used_, n);
            prefix_used_ += n;
            got = n;
        }
        if (got < wanted) {
            got += std::fread(bytes + got, 1, wanted - got, file_);
            if (got < wanted && std::ferror(file_) != 0) {
                return -1;
            }
        }
        // A trailing odd byte forms no sample.
        const std::size_t samples = got / 2;
        if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t i = 0; i < samples; ++i) {
                buffer_[i] = static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
            }
        }
        mnru::samples_to_values(kernel_, buffer_.data(), out, samples);
        return static_cast<std::int64_t>(samples);
    }

private:
    std::FILE* file_;
    std::string prefix_;
    std::size_t prefix_used_ = 0;
    std::vector<std::int16_t> buffer_;  // the bytes read, then their samples
    char stream_buffer_[1 << 16];
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the sample conversion
};

class raw_sink final : public sink {
public:
    // writeback: f is a regular file, synced by the caller once complete.
    raw_sink(std::FILE* f, unsigned channels, bool writeback)
        : file_(f), channels_(channels), writeback_(writeback) {
        std::setvbuf(file_, stream_buffer_, _IOFBF, sizeof stream_buffer_);
    }
    ~raw_sink() override {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    bool write(const double* in, std::size_t frames) override {
        if (frames == 0) {
            return true;
        }
        const std::size_t values = frames * channels_;
        samples_.resize(values);
        mnru::values_to_samples(kernel_, in, samples_.data(), values);
        if constexpr (std::endian::native != std::endian::little) {
            for (std::int16_t& v : samples_) {
                const auto u = static_cast<std::uint16_t>(v);
                v = static_cast<std::int16_t>(static_cast<std::uint16_t>((u >> 8) | (u << 8)));
            }
        }
        // The stream hands its buffer to the system when a write does not
        // fit in what is left of it, or, in some C libraries, when it fills
        // it; what a write that does not fit leaves in it is the part beyond
        // whole buffers.
        const std::size_t bytes = values * 2;
        if (buffered_ + bytes >= sizeof stream_buffer_) {
            about_to_write();
        }
        if (buffered_ + bytes > sizeof stream_buffer_) {
            buffered_ = (buffered_ + bytes - sizeof stream_buffer_) % sizeof stream_buffer_;
        } else {
            buffered_ += bytes;
        }
        const bool ok = std::fwrite(samples_.data(), 2, values, file_) == values;
        unsynced_ += bytes;
        if (writeback_ && unsynced_ >= WRITEBACK_BYTES) {
            // The file is synced before it replaces the output: its writing
            // to the disk starts now, beside the work, so that the sync at
            // close waits for little. Only a start; nothing waits here.
            unsynced_ = 0;
#if defined(__linux__)
            (void)::sync_file_range(::fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        }
        return ok;
    }
    bool close() override {
        about_to_write();
        const bool flushed = std::fflush(file_) == 0;
        const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
        return flushed && closed;
    }

private:
    std::FILE* file_;
    unsigned channels_;
    bool writeback_;
    std::vector<std::int16_t> samples_;  // little-endian
    // Bytes written since the disk was last asked to take them (a regular file only).
    static constexpr std::size_t WRITEBACK_BYTES = std::size_t{8} << 20;
    std::size_t unsynced_ = 0;
    // Bytes the stream holds: before_writing() is called before every
    // write the stream may make (sometimes also earlier, which is harmless).
    std::size_t buffered_ = 0;
    char stream_buffer_[1 << 16];
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the sample conversion
};

// The sink on fd (owned from here on, also on failure); null when the
// stream cannot be set up.
std::unique_ptr<sink> make_raw_sink(int fd, unsigned channels, bool writeback) {
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        ::close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<raw_sink>(f, channels, writeback);
    } catch (const std::bad_alloc&) {
        std::fclose(f);
        return nullptr;
    }
}

}  // namespace

std::unique_ptr<source> open_raw_source(input_file& in, unsigned rate) {
    return std::make_unique<raw_source>(std::exchange(in.file, nullptr), std::move(in.prefix), rate,
                                        in);
}

std::unique_ptr<sink> open_raw_sink(const std::string& name, const struct stat& input,
                                    unsigned channels, sink_status& status, std::string& reason,
                                    int fd) {
    status = sink_status::cannot_open;
    reason.clear();
    if (name == "-") {
        fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return nullptr;
    }
    if (same_file(info, input) && (name != "-" || S_ISREG(info.st_mode))) {
        status = sink_status::same_file;
        ::close(fd);
        return nullptr;
    }
    // Everything that can fail comes before the truncation: once the old
    // content is gone, the run goes on.
    std::unique_ptr<sink> s = make_raw_sink(fd, channels, S_ISREG(info.st_mode));
    if (s == nullptr) {
        return nullptr;
    }
    if (name != "-" && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        return nullptr;
    }
    status = sink_status::ok;
    return s;
}

}  // namespace talverno::audio
