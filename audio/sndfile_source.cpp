#include "audio/sndfile_source.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "audio/mp3_check.h"
#include "audio/ogg_check.h"
#include "audio/pipe_feed.h"
#include "audio/sample_values.h"
#include "audio/sf_virtual.h"
#include "audio/sndfile_lock.h"

namespace talverno::audio {

namespace {

class sndfile_source final : public source {
public:
    ~sndfile_source() override {
        if (sf_ != nullptr) {
            sf_close(sf_);
        }
        feed_.stop();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    bool open(input_file& in, std::string& reason) {
        file_ = std::exchange(in.file, nullptr);
        const int fd = ::fileno(file_);
        int sf_fd = fd;
        // An Ogg or MP3 stream is checked beside its decoder (ogg_check.h,
        // mp3_check.h): a file whole before libsndfile opens it, so that its
        // decoders never meet the damage, a pipe's first bytes too, and the
        // rest of a pipe as it goes by.
        check_ = make_check(in.kind);
        if (check_) {
            std::string problem;
            if (in.seekable) {
                problem = check_file(fd, *check_);
                checked_ = true;
            } else {
                const std::unique_ptr<stream_check> first = make_check(in.kind);
                first->feed(in.prefix.data(), in.prefix.size());
                problem = first->damage();
            }
            if (!problem.empty()) {
                reason = std::string(check_kind_) + " stream is damaged: " + problem;
                return false;
            }
        }
        if (!in.seekable) {
            if (!feed_.start(fd, std::move(in.prefix), check_.get())) {
                reason = "can't set up reading from the pipe";
                return false;
            }
            sf_fd = feed_.fd();
        } else if (::lseek(fd, 0, SEEK_SET) != 0) {
            reason = std::strerror(errno);
            return false;
        }
        SF_INFO info{};
        if (in.seekable) {
            // A file: read through a buffer of large reads.
            reader_ = std::make_unique<block_reader>();
            sf_ = open_sndfile([&] { return reader_->open(info, fd); }, reason);
            if (sf_ == nullptr && !reader_->failure().empty()) {
                reason = reader_->failure();
            }
        } else {
            // libsndfile gets a descriptor of its own: it closes the one it
            // is given when an open fails, whatever it is told, and a
            // descriptor closed twice may by then be another thread's file.
            const int own = ::fcntl(sf_fd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) {
                reason = std::strerror(errno);
                return false;
            }
            sf_ = open_sndfile([&] { return sf_open_fd(own, SFM_READ, &info, SF_TRUE); }, reason);
        }
        if (sf_ == nullptr) {
            return false;
        }
        if (info.samplerate <= 0 || info.channels <= 0) {
            reason = "no sample rate or no channels in the header";
            return false;
        }
        info_.format = info.format;
        info_.rate = static_cast<unsigned>(info.samplerate);
        info_.channels = static_cast<unsigned>(info.channels);
        // SF_COUNT_MAX (a cut Ogg stream, for one) is a length libsndfile does not know.
        info_.length_known = in.seekable && info.frames >= 0 && info.frames < SF_COUNT_MAX / 2;
        info_.frames = info_.length_known ? static_cast<std::uint64_t>(info.frames) : 0;
        declared_ = declared_frames(info, in.seekable);
        for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type) {
            if (const char* s = sf_get_string(sf_, type)) {
                info_.strings.emplace_back(type, s);
            }
        }
        std::vector<int> map(info_.channels);
        if (sf_command(sf_, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                       static_cast<int>(map.size() * sizeof(int))) == SF_TRUE) {
            info_.channel_map = std::move(map);
        }
        integer_ = is_integer_pcm(kind_of(info.format));
        shorts_ = kind_of(info.format) == value_kind::int16;
        floats_ = holds_float32(info.format);
        return true;
    }

    std::int64_t read(double* out, std::size_t frames) override {
        const std::size_t values = frames * info_.channels;
        sf_count_t got = 0;
        if (shorts_) {
            // 16-bit samples as libsndfile holds them, without its widening to int.
            samples_.resize(values);
            got = sf_readf_short(sf_, samples_.data(), static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                out[i] = samples_[i];
            }
        } else if (integer_) {
            ints_.resize(values);
            got = sf_readf_int(sf_, ints_.data(), static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                out[i] = ints_[i] / 65536.0;  // exact: the sample sits in the top bits
            }
        } else if (floats_) {
            // 32-bit floats as libsndfile holds them, widened here: the values its double
            // reads give, times 32768.
            float_values_.resize(values);
            got = sf_readf_float(sf_, float_values_.data(), static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                out[i] = static_cast<double>(float_values_[i]) * 32768.0;
            }
        } else {
            got = sf_readf_double(sf_, out, static_cast<sf_count_t>(frames));
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) * info_.channels; ++i) {
                out[i] *= 32768.0;
            }
        }
        if (got > 0) {
            read_ += static_cast<std::uint64_t>(got);
        }
        if (got < static_cast<sf_count_t>(frames)) {
            // The end, or a failure: a decoder's error, a pipe that broke, or
            // fewer frames than the header declares (a damaged stream that
            // lost frames, or a producer that stopped early).
            const bool read_failed = reader_ != nullptr && !reader_->failure().empty();
            if (sf_error(sf_) != SF_ERR_NO_ERROR || read_failed) {
                failure_ = "decoding failed after frame " + std::to_string(read_) + ": " +
                           (sf_error(sf_) != SF_ERR_NO_ERROR ? std::string(sf_strerror(sf_))
                                                             : reader_->failure());
                return -1;
            }
            if (feed_.failed()) {
                return -1;
            }
            if (check_ && !checked_) {  // a pipe's stream, now that all of it went by
                checked_ = true;
                const std::string problem = feed_.drain() ? check_->finish() : "the pipe failed";
                if (!problem.empty()) {
                    failure_ = std::string(check_kind_) + " stream is damaged: " + problem + "; " +
                               std::to_string(read_) + " frames decoded";
                    return -1;
                }
            }
            if (declared_ != 0 && read_ < declared_) {
                failure_ = "it ends at frame " + std::to_string(read_) + " of the " +
                           std::to_string(declared_) + " its header declares";
                return -1;
            }
        }
        return got;
    }

private:
    // The check of an Ogg or MP3 stream (null for other containers); sets check_kind_.
    std::unique_ptr<stream_check> make_check(container kind) {
        if (kind == container::ogg) {
            check_kind_ = "the Ogg";
            return std::make_unique<ogg_check>();
        }
        if (kind == container::mp3) {
            check_kind_ = "the MP3";
            return std::make_unique<mp3_check>();
        }
        return nullptr;
    }

    // The frames the header declares, or 0 when it declares none: a length
    // libsndfile does not know, or on a pipe a placeholder (a data size of
    // 2 GiB - 64 KiB or more, as programs that stream write one, e.g.
    // 0x7FFFF000 or 0xFFFFFFFF).
    static std::uint64_t declared_frames(const SF_INFO& info, bool seekable) {
        if (info.frames <= 0 || info.frames >= SF_COUNT_MAX / 2) {
            return 0;
        }
        const auto frames = static_cast<std::uint64_t>(info.frames);
        if (!seekable) {
            const std::uint64_t width = bytes_per_sample(info.format);
            if (width == 0 ||
                frames * static_cast<std::uint64_t>(info.channels) * width >= 0x7FFF0000u) {
                return 0;
            }
        }
        return frames;
    }
    // Bytes a sample of a PCM or float encoding takes in the file; 0 for a
    // compressed one.
    static std::uint64_t bytes_per_sample(int format) {
        switch (format & SF_FORMAT_SUBMASK) {
            case SF_FORMAT_PCM_S8:
            case SF_FORMAT_PCM_U8:
            case SF_FORMAT_ULAW:
            case SF_FORMAT_ALAW:
                return 1;
            case SF_FORMAT_PCM_16:
                return 2;
            case SF_FORMAT_PCM_24:
                return 3;
            case SF_FORMAT_PCM_32:
            case SF_FORMAT_FLOAT:
                return 4;
            case SF_FORMAT_DOUBLE:
                return 8;
            default:
                return 0;
        }
    }

    std::FILE* file_ = nullptr;
    std::unique_ptr<block_reader> reader_;  // a file's; null for a pipe
    SNDFILE* sf_ = nullptr;
    std::unique_ptr<stream_check> check_;  // of an Ogg or MP3 stream; declared before the
    pipe_feed feed_;                        // feed, whose thread feeds it from a pipe
    const char* check_kind_ = "";           // "the Ogg", "the MP3"
    bool checked_ = false;  // the check has had the whole stream
    bool integer_ = false;
    bool shorts_ = false;  // 16-bit samples, read as such
    bool floats_ = false;  // 32-bit floats, read as such
    std::uint64_t declared_ = 0;  // frames the header declares; 0: none
    std::uint64_t read_ = 0;      // frames read so far
    std::vector<int> ints_;
    std::vector<short> samples_;
    std::vector<float> float_values_;
};

}  // namespace

std::unique_ptr<source> open_sndfile_source(input_file& in, std::string& reason) {
    auto s = std::make_unique<sndfile_source>();
    if (!s->open(in, reason)) {
        return nullptr;
    }
    return s;
}

}  // namespace talverno::audio
