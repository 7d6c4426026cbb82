#include "audio/sndfile_sink.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "audio/formats.h"
#include "audio/ogg_serial.h"
#include "audio/pipe_out.h"
#include "audio/same_file.h"
#include "audio/sample_values.h"
#include "audio/sf_virtual.h"
#include "audio/sndfile_lock.h"
#include "audio/wav_pipe_header.h"
#include "mnru/convert.h"

namespace talverno::audio {

namespace {

// Frames a sink collects before it hands them to libsndfile.
constexpr std::size_t SINK_BATCH = 8192;

// Writes every frame in the output encoding through libsndfile, in batches.
class batch_writer {
public:
    batch_writer(int format, unsigned channels)
        : kind_(kind_of(format)),
          channels_(channels),
          companded_(is_companded(format)),
          float32_(holds_float32(format)) {}

    bool add(SNDFILE* sf, const double* in, std::size_t frames) {
        const std::size_t values = frames * channels_;
        pending_.insert(pending_.end(), in, in + values);
        return pending_.size() >= SINK_BATCH * channels_ ? flush(sf) : true;
    }

    bool flush(SNDFILE* sf) {
        const std::size_t values = pending_.size();
        const auto frames = static_cast<sf_count_t>(values / channels_);
        sf_count_t written = 0;
        if (kind_ == value_kind::int16) {
            shorts_.resize(values);
            mnru::values_to_samples(kernel_, pending_.data(), shorts_.data(), values);
            written = sf_writef_short(sf, shorts_.data(), frames);
        } else if (is_integer_pcm(kind_)) {
            ints_.resize(values);
            to_int32(pending_.data(), ints_.data(), values, kind_);
            written = sf_writef_int(sf, ints_.data(), frames);
        } else if (float32_) {
            // float(v / 32768), the value libsndfile writes of a double, in one pass.
            floats_.resize(values);
            for (std::size_t i = 0; i < values; ++i) {
                floats_[i] = static_cast<float>(pending_[i] / 32768.0);
            }
            written = sf_writef_float(sf, floats_.data(), frames);
        } else {
            for (double& v : pending_) {
                v /= 32768.0;
            }
            if (companded_) {
                saturate_at_full_scale(pending_);
            }
            written = sf_writef_double(sf, pending_.data(), frames);
        }
        pending_.clear();
        return written == frames;
    }

private:
    // A-law and mu-law: libsndfile's encoders ignore SFC_SET_CLIPPING and index past their
    // tables beyond full scale.
    static bool is_companded(int format) {
        const int subtype = format & SF_FORMAT_SUBMASK;
        return subtype == SF_FORMAT_ALAW || subtype == SF_FORMAT_ULAW;
    }

    // Values beyond full scale (1) become full scale, the encodings' largest value; NaN
    // stays NaN (libsndfile writes it as 0).
    static void saturate_at_full_scale(std::vector<double>& values) {
        for (double& v : values) {
            v = v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v);
        }
    }

    value_kind kind_;
    unsigned channels_;
    bool companded_;
    bool float32_;  // 32-bit floats: written as floats
    std::vector<double> pending_;
    std::vector<short> shorts_;
    std::vector<int> ints_;
    std::vector<float> floats_;
    const mnru::kernel kernel_ = mnru::best_kernel();  // of the 16-bit conversion
};

void set_up(SNDFILE* sf, const audio_info& info) {
    // No PEAK chunk: it holds the time of the run, and two runs of one job
    // write the same bytes.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Codecs are clipped at full scale (they would wrap); floats stay as they are.
    const value_kind kind = kind_of(info.format);
    sf_command(sf, SFC_SET_CLIPPING, nullptr, kind == value_kind::codec ? SF_TRUE : SF_FALSE);
    for (const auto& [type, text] : info.strings) {
        sf_set_string(sf, type, text.c_str());
    }
    if (!info.channel_map.empty()) {
        std::vector<int> map = info.channel_map;
        sf_command(sf, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                   static_cast<int>(map.size() * sizeof(int)));
    }
}

SF_INFO sf_info_of(const audio_info& info) {
    SF_INFO s{};
    s.samplerate = static_cast<int>(info.rate);
    s.channels = static_cast<int>(info.channels);
    s.format = info.format;
    return s;
}

// A libsndfile handle open for writing and its batches: what both sinks
// below write through.
class sndfile_output {
public:
    sndfile_output() = default;
    sndfile_output(const sndfile_output&) = delete;
    sndfile_output& operator=(const sndfile_output&) = delete;
    ~sndfile_output() { abandon(); }

    // Takes sf, as open_sndfile returned it (reason then set), and sets it up
    // for info. False when sf is null.
    bool start(SNDFILE* sf, const audio_info& info, std::string& reason) {
        sf_ = sf;
        if (sf_ == nullptr) {
            if (reason.empty()) {
                reason = "can't open the output";
            }
            return false;
        }
        set_up(sf_, info);
        writer_.emplace(info.format, info.channels);
        return true;
    }

    bool write(const double* in, std::size_t frames) {
        frames_ += frames;
        return writer_->add(sf_, in, frames);
    }

    // The frames handed to write().
    std::uint64_t frames() const { return frames_; }

    // Writes what is pending and closes the handle; false on any error.
    bool finish() {
        bool ok = writer_->flush(sf_);
        ok = sf_close(std::exchange(sf_, nullptr)) == 0 && ok;
        return ok;
    }

    // Closes the handle without writing what is pending. Safe to call again.
    void abandon() {
        if (sf_ != nullptr) {
            sf_close(std::exchange(sf_, nullptr));
        }
    }

private:
    SNDFILE* sf_ = nullptr;
    std::optional<batch_writer> writer_;
    std::uint64_t frames_ = 0;
};

bool is_ogg(const audio_info& info) {
    return (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
}

// The text for an output without audio that libsndfile cannot read back
// (FLAC, MP3 and Opus have no empty form it reads).
std::string empty_reason(const audio_info& info) {
    const format_entry* entry = format_of_major(info.format);
    std::string name = entry != nullptr ? entry->name : "audio";
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS) {
        name = "opus";
    }
    return "no audio to write, and an empty " + name + " file is not readable";
}

// A file in memory for libsndfile's virtual I/O, for reading and writing.
struct memory_file {
    std::string bytes;
    sf_count_t at = 0;

    SF_VIRTUAL_IO io() {
        SF_VIRTUAL_IO v{};
        v.get_filelen = [](void* u) {
            return static_cast<sf_count_t>(static_cast<memory_file*>(u)->bytes.size());
        };
        v.seek = [](sf_count_t offset, int whence, void* u) {
            auto* f = static_cast<memory_file*>(u);
            const auto size = static_cast<sf_count_t>(f->bytes.size());
            const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : size;
            f->at = std::max<sf_count_t>(0, base + offset);
            return f->at;
        };
        v.read = [](void* p, sf_count_t count, void* u) {
            auto* f = static_cast<memory_file*>(u);
            const auto size = static_cast<sf_count_t>(f->bytes.size());
            const sf_count_t n = std::max<sf_count_t>(0, std::min(count, size - f->at));
            std::memcpy(p, f->bytes.data() + f->at, static_cast<std::size_t>(n));
            f->at += n;
            return n;
        };
        v.write = [](const void* p, sf_count_t count, void* u) {
            auto* f = static_cast<memory_file*>(u);
            const auto end = static_cast<std::size_t>(f->at + count);
            if (f->bytes.size() < end) {
                f->bytes.resize(end);
            }
            std::memcpy(f->bytes.data() + f->at, p, static_cast<std::size_t>(count));
            f->at += count;
            return count;
        };
        v.tell = [](void* u) { return static_cast<memory_file*>(u)->at; };
        return v;
    }
};

// libsndfile writing to fd, through a descriptor of its own: it closes the
// one it is given when an open fails, whatever it is told, and a descriptor
// closed twice may by then be another thread's file. Null, reason set, when
// the open fails.
SNDFILE* open_for_writing(int fd, SF_INFO& s, std::string& reason) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    return open_sndfile([&] { return sf_open_fd(own, SFM_WRITE, &s, SF_TRUE); }, reason);
}

// Whether libsndfile reads `bytes` as an audio file without audio: an empty
// output must be one (libsndfile 1.2.0 writes a float AIFF-C file of no
// frames that declares some, its PEAK chunk's room taken for a second SSND
// chunk).
bool readable(const std::string& bytes) {
    memory_file m{bytes};
    SF_VIRTUAL_IO io = m.io();
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (sf == nullptr) {
        return false;
    }
    std::vector<double> frame(static_cast<std::size_t>(info.channels > 0 ? info.channels : 1));
    const bool empty = (info.frames == 0 || info.frames >= SF_COUNT_MAX / 2) &&
                       sf_readf_double(sf, frame.data(), 1) == 0;
    sf_close(sf);
    return empty;
}

// Whether libsndfile reads back a file of `info` without audio, as it
// writes one where it can seek.
bool empty_form_readable(const audio_info& info) {
    memory_file m;
    SF_VIRTUAL_IO io = m.io();
    SF_INFO s = sf_info_of(info);
    SNDFILE* sf = sf_open_virtual(&io, SFM_WRITE, &s, &m);
    if (sf == nullptr) {
        return false;
    }
    set_up(sf, info);
    sf_close(sf);
    return readable(m.bytes);
}

// libsndfile writes an RF64 header whole when it opens the file, so that a
// PEAK chunk is in it whatever SFC_SET_ADD_PEAK_CHUNK says afterwards, with
// the time of the run: the time is set to 0 here. False on a read or write
// error.
bool clear_peak_time(int fd) {
    unsigned char head[4096];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n < 0) {
        return false;
    }
    const auto size = static_cast<std::size_t>(n);
    for (std::size_t at = 12; at + 8 <= size;) {
        const std::uint32_t length = static_cast<std::uint32_t>(head[at + 4]) |
                                     (static_cast<std::uint32_t>(head[at + 5]) << 8) |
                                     (static_cast<std::uint32_t>(head[at + 6]) << 16) |
                                     (static_cast<std::uint32_t>(head[at + 7]) << 24);
        if (std::memcmp(head + at, "data", 4) == 0) {
            break;
        }
        if (std::memcmp(head + at, "PEAK", 4) == 0 && at + 16 <= size) {
            const unsigned char zero[4] = {0, 0, 0, 0};
            // The chunk: version, then the time in seconds.
            return ::pwrite(fd, zero, 4, static_cast<off_t>(at + 12)) == 4;
        }
        at += 8 + static_cast<std::size_t>(length) + (length & 1);
    }
    return true;
}

// A regular file the caller opened for reading and writing (owned from
// here on), written from its start. The caller puts it under its name.
class file_sink final : public sink {
public:
    // libsndfile lets go of the file before its descriptor is closed.
    ~file_sink() override {
        output_.abandon();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool open(int fd, const audio_info& info, std::string& reason) {
        fd_ = fd;
        info_ = info;
        SF_INFO s = sf_info_of(info);
        return output_.start(open_sndfile([&] { return file_.open(s, fd_); }, reason), info,
                             reason);
    }

    bool write(const double* in, std::size_t frames) override { return output_.write(in, frames); }

    bool close() override {
        const bool finished = output_.finish();
        bool ok = file_.finish() && finished;
        const int major = info_.format & SF_FORMAT_TYPEMASK;
        ok = ok && !(major == SF_FORMAT_OGG && !stamp_ogg_file(fd_, info_.serial)) &&
             !(major == SF_FORMAT_RF64 && !clear_peak_time(fd_));
        if (ok && output_.frames() == 0 && !readable_file()) {
            reason_ = empty_reason(info_);
            ok = false;
        }
        return ::close(std::exchange(fd_, -1)) == 0 && ok;
    }

    std::string failure_reason() const override { return reason_; }

private:
    // Whether libsndfile reads the file back, without audio.
    bool readable_file() {
        std::string bytes;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(fd_, chunk, sizeof chunk, at);
            if (n <= 0) {
                break;
            }
            bytes.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        return readable(bytes);
    }

    int fd_ = -1;
    block_writer file_;  // what libsndfile writes fd_ through
    sndfile_output output_;
    audio_info info_;
    std::string reason_;
};

// Standard output, a pipe or a device, written in place. What goes to a
// pipe (and every Ogg stream) goes through a pipe_out: in whole blocks, the
// header with the first audio.
class stream_sink final : public sink {
public:
    ~stream_sink() override {
        output_.abandon();  // before the descriptor it writes to is closed
        blocks_.stop();
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // fd is owned from here on.
    bool open(int fd, bool is_pipe, const audio_info& info, std::string& reason) {
        fd_ = fd;
        info_ = info;
        audio_info actual = info;
        SF_INFO s = sf_info_of(info);
        const int major = info.format & SF_FORMAT_TYPEMASK;
        int to = fd_;
        if (is_pipe || is_ogg(info)) {
            if (!blocks_.start(fd_, is_ogg(info), info.serial)) {
                reason = "can't start the output's thread";
                return false;
            }
            to = blocks_.fd();
            buffered_ = true;
        }
        SNDFILE* sf = nullptr;
        if (is_pipe && (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX)) {
            // libsndfile does not write WAV to a pipe: the header is written
            // here, with sizes that say "unknown", then the samples as raw data.
            int sub = info.format & SF_FORMAT_SUBMASK;
            if (sub != SF_FORMAT_PCM_U8 && sub != SF_FORMAT_PCM_16 && sub != SF_FORMAT_PCM_24 &&
                sub != SF_FORMAT_PCM_32 && sub != SF_FORMAT_FLOAT && sub != SF_FORMAT_DOUBLE) {
                sub = SF_FORMAT_PCM_16;
            }
            const std::string header = wav_pipe_header(sub, info);
            if (!write_all(to, header.data(), header.size())) {
                reason = std::strerror(errno);
                return false;
            }
            s.format = SF_FORMAT_RAW | sub | SF_ENDIAN_LITTLE;
            actual.format = s.format;
            actual.strings.clear();
            actual.channel_map.clear();
            sf = open_for_writing(to, s, reason);
        } else if (is_pipe && major == SF_FORMAT_FLAC) {
            // libsndfile's FLAC encoder rewrites its stream header at the end,
            // which a pipe cannot take: the rewrite is dropped and the header
            // keeps "length unknown", as FLAC allows.
            sf = open_sndfile([&] { return pipe_.open(s, to); }, reason);
        } else {
            sf = open_for_writing(to, s, reason);
        }
        return output_.start(sf, actual, reason);
    }

    bool write(const double* in, std::size_t frames) override {
        return output_.write(in, frames) && !pipe_.failed();
    }

    bool close() override {
        bool ok = output_.finish() && !pipe_.failed();
        if (buffered_ && output_.frames() == 0 && !blocks_.wrote_any()) {
            // Nothing has gone out yet: an empty stream goes out only when
            // it can be read back.
            std::string held;
            ok = blocks_.finish(&held) && ok;
            if (ok && !readable(held)) {
                reason_ = empty_reason(info_);
                ok = false;
            }
            ok = ok && write_all(fd_, held.data(), held.size());
        } else {
            ok = blocks_.finish(nullptr) && ok;
            if (ok && output_.frames() == 0 && !empty_form_readable(info_)) {
                reason_ = empty_reason(info_);  // what went out stays: it cannot be taken back
                ok = false;
            }
        }
        ok = ::close(std::exchange(fd_, -1)) == 0 && ok;
        return ok;
    }

    std::string failure_reason() const override { return reason_; }

private:
    int fd_ = -1;
    audio_info info_;
    std::string reason_;
    pipe_out blocks_;        // pipes and Ogg streams
    bool buffered_ = false;  // blocks_ started
    appending_file pipe_;    // FLAC to a pipe only
    sndfile_output output_;
};

}  // namespace

std::unique_ptr<sink> open_sndfile_sink(const std::string& name, const struct stat& input,
                                        const audio_info& info, sink_status& status,
                                        std::string& reason, int fd) {
    status = sink_status::cannot_open;
    const format_entry* entry = format_of_major(info.format);
    auto open_stream = [&](int fd) -> std::unique_ptr<sink> {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            reason = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        if (same_file(st, input) && S_ISREG(st.st_mode)) {
            status = sink_status::same_file;
            ::close(fd);
            return nullptr;
        }
        const bool is_pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
        if (is_pipe && (entry == nullptr || !entry->pipe_ok)) {
            status = sink_status::cannot_pipe;
            ::close(fd);
            return nullptr;
        }
        auto s = std::make_unique<stream_sink>();
        if (!s->open(fd, is_pipe, info, reason)) {
            return nullptr;
        }
        status = sink_status::ok;
        return s;
    };
    if (name == "-") {
        const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        return open_stream(fd);
    }
    if (fd < 0) {
        reason = std::strerror(EBADF);
        return nullptr;
    }
    // A file the caller opened: written where it is, truncated only once it
    // is known not to be the input.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (same_file(st, input)) {
        status = sink_status::same_file;
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        return open_stream(fd);
    }
    if (::ftruncate(fd, 0) != 0) {
        reason = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    auto s = std::make_unique<file_sink>();
    if (!s->open(fd, info, reason)) {
        return nullptr;
    }
    status = sink_status::ok;
    return s;
}

}  // namespace talverno::audio
