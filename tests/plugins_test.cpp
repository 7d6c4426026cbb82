// The plugins through a small host of our own: the LV2 and the LADSPA library opened with
// dlopen and driven through their descriptors, mono and stereo. Their output is checked
// against the engine's channel path, which gives the program's values (the program's float
// output is the path's value / 32768 as a float; tests/plugins/hosts.sh checks the program
// itself through ffmpeg, sox, lv2apply and GStreamer).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ladspa.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "plugins/instance.h"
#include "plugins/ports.h"
#include "tests/support.h"

namespace tp = talverno::plugins;

// ---- An allocation counter: malloc and its kin, counted while `counting` is set (the
// plugins are opened into this process, so their calls come here). Not with the sanitizers,
// which have allocators of their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNTS_ALLOCATIONS 1
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}
namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
void count() {
    if (counting) {
        ++allocations;
    }
}
}  // namespace
extern "C" {
void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, std::size_t alignment, std::size_t size) {
    count();
    *p = __libc_memalign(alignment, size);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
}
#endif

namespace {

enum class kind { lv2, ladspa };

// What the host's log got (the LV2 log feature).
std::string logged;
int log_printf(LV2_Log_Handle, LV2_URID, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logged += text;
    return n;
}
int log_vprintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) {
    char text[512];
    const int n = std::vsnprintf(text, sizeof text, format, args);
    logged += text;
    return n;
}
std::map<std::string, LV2_URID> urids;
LV2_URID map_uri(LV2_URID_Map_Handle, const char* uri) {
    auto [it, added] = urids.emplace(uri, static_cast<LV2_URID>(urids.size() + 1));
    return it->second;
}

// One plugin instance of either kind, its control ports held here.
class plugin {
public:
    plugin(kind k, unsigned channels, double rate) : kind_(k), channels_(channels) {
        const char* file = k == kind::lv2 ? TALVERNO_LV2_PLUGIN : TALVERNO_LADSPA_PLUGIN;
        library_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            ADD_FAILURE() << dlerror();
            return;
        }
        const unsigned index = channels == 1 ? 0 : 1;
        controls_[tp::PORT_Q] = 20.0f;
        if (k == kind::lv2) {
            auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library_, "lv2_descriptor"));
            lv2_ = entry(index);
            static LV2_URID_Map map{nullptr, map_uri};
            static LV2_Log_Log log{nullptr, log_printf, log_vprintf};
            static const LV2_Feature map_feature{LV2_URID__map, &map};
            static const LV2_Feature log_feature{LV2_LOG__log, &log};
            static const LV2_Feature* features[] = {&map_feature, &log_feature, nullptr};
            handle_ = lv2_->instantiate(lv2_, rate, "/nowhere/", features);
        } else {
            auto entry =
                reinterpret_cast<LADSPA_Descriptor_Function>(dlsym(library_, "ladspa_descriptor"));
            ladspa_ = entry(index);
            handle_ = ladspa_->instantiate(ladspa_, static_cast<unsigned long>(rate));
        }
        if (handle_ != nullptr) {
            for (unsigned p = 0; p < tp::CONTROL_PORTS; ++p) {
                connect(tp::port_index(channels, static_cast<tp::control_port>(p)), &controls_[p]);
            }
        }
    }
    ~plugin() {
        if (handle_ != nullptr) {
            if (kind_ == kind::lv2) {
                lv2_->cleanup(handle_);
            } else {
                ladspa_->cleanup(handle_);
            }
        }
        if (library_ != nullptr) {
            dlclose(library_);
        }
    }
    plugin(const plugin&) = delete;
    plugin& operator=(const plugin&) = delete;

    bool instantiated() const { return handle_ != nullptr; }
    float& control(tp::control_port p) { return controls_[p]; }

    void activate() {
        if (kind_ == kind::lv2) {
            lv2_->activate(handle_);
        } else {
            ladspa_->activate(handle_);
        }
    }
    void deactivate() {
        if (kind_ == kind::lv2) {
            lv2_->deactivate(handle_);
        } else {
            ladspa_->deactivate(handle_);
        }
    }
    // Runs frames at..at+n-1 of in (one array a channel) into out, the ports connected anew.
    void run(const std::vector<std::vector<float>>& in, std::vector<std::vector<float>>& out,
             std::size_t at, std::size_t n) {
        for (unsigned c = 0; c < channels_; ++c) {
            connect(c, const_cast<float*>(in[c].data() + at));
            connect(channels_ + c, out[c].data() + at);
        }
        if (kind_ == kind::lv2) {
            lv2_->run(handle_, static_cast<uint32_t>(n));
        } else {
            ladspa_->run(handle_, n);
        }
    }

private:
    void connect(unsigned port, float* data) {
        if (kind_ == kind::lv2) {
            lv2_->connect_port(handle_, port, data);
        } else {
            ladspa_->connect_port(handle_, port, data);
        }
    }

    kind kind_;
    unsigned channels_;
    void* library_ = nullptr;
    const LV2_Descriptor* lv2_ = nullptr;
    const LADSPA_Descriptor* ladspa_ = nullptr;
    void* handle_ = nullptr;
    float controls_[tp::CONTROL_PORTS] = {};
};

using signal = std::vector<std::vector<float>>;  // one array a channel

// The bundled speech (its first `frames` samples) as floats of full scale 1; channel 1 is
// the same speech from a second on, so that the channels differ.
signal speech(unsigned channels, std::size_t frames) {
    std::ifstream file(TALVERNO_SAMPLE, std::ios::binary);
    std::vector<std::int16_t> samples(frames + 48000);
    file.read(reinterpret_cast<char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
    EXPECT_TRUE(file) << TALVERNO_SAMPLE;
    signal s(channels, std::vector<float>(frames));
    for (unsigned c = 0; c < channels; ++c) {
        for (std::size_t i = 0; i < frames; ++i) {
            s[c][i] = static_cast<float>(samples[i + c * 48000] / 32768.0);
        }
    }
    return s;
}

// The program's float output for `in` at `rate`: the channel path's values / 32768 as floats,
// with the path's exact length at the end.
signal program_output(const signal& in, unsigned rate, const tp::run_settings& s) {
    const unsigned channels = static_cast<unsigned>(in.size());
    const std::size_t frames = in[0].size();
    talverno::engine::settings set;
    set.q_db = s.q_db;
    set.mode = s.mode;
    set.seed = s.seed;
    set.rate = rate;
    set.channels = channels;
    set.output_encoding = talverno::engine::encoding::floating;
    talverno::engine::channel_path path(set);
    std::vector<double> x(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            x[i * channels + c] = static_cast<double>(in[c][i]) * 32768.0;
        }
    }
    std::vector<double> y;
    EXPECT_TRUE(path.process(x.data(), frames, y)) << path.converter_reason();
    EXPECT_TRUE(path.finish(y));
    if (y.size() != frames * channels) {
        ADD_FAILURE() << "the path gave " << y.size() << " values";
        y.assign(frames * channels, 0.0);
    }
    signal out(channels, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            out[c][i] = static_cast<float>(y[i * channels + c] / 32768.0);
        }
    }
    return out;
}

// Block lengths that cover `frames`: fixed ones, or (0) random ones of 1 ... 5000.
std::vector<std::size_t> blocks(std::size_t frames, std::size_t length, unsigned seed = 1) {
    std::mt19937 random(seed);
    std::vector<std::size_t> b;
    for (std::size_t done = 0; done < frames;) {
        std::size_t n = length != 0 ? length : 1 + random() % 5000;
        n = std::min(n, frames - done);
        b.push_back(n);
        done += n;
    }
    return b;
}

void set_controls(plugin& p, const tp::run_settings& s) {
    p.control(tp::PORT_Q) = static_cast<float>(s.q_db);
    p.control(tp::PORT_MODE) = static_cast<float>(std::string("MNSR").find(s.mode));
    p.control(tp::PORT_SEED) = static_cast<float>(s.seed & 0xFFFFFFu);
    p.control(tp::PORT_SEED_HIGH) = static_cast<float>(s.seed >> 24);
}

// The plugin's output for `in` in the blocks given, after activation with s.
signal plugin_output(plugin& p, const signal& in, const std::vector<std::size_t>& lengths) {
    signal out(in.size(), std::vector<float>(in[0].size(), -99.0f));
    std::size_t at = 0;
    for (std::size_t n : lengths) {
        p.run(in, out, at, n);
        at += n;
    }
    return out;
}

// How many samples of a (from frame `from`) differ from b shifted by `lag` frames.
std::size_t differences(const signal& expected, const signal& got, std::size_t lag = 0,
                        std::size_t count = std::numeric_limits<std::size_t>::max()) {
    std::size_t n = 0;
    for (std::size_t c = 0; c < expected.size(); ++c) {
        const std::size_t frames = std::min(count, expected[c].size());
        for (std::size_t i = 0; i < frames; ++i) {
            if (std::memcmp(&expected[c][i], &got[c][i + lag], sizeof(float)) != 0) {
                ++n;
            }
        }
    }
    return n;
}

struct flavour {
    kind k;
    unsigned channels;
};
std::string name_of(const testing::TestParamInfo<flavour>& info) {
    return std::string(info.param.k == kind::lv2 ? "LV2" : "LADSPA") +
           (info.param.channels == 1 ? "Mono" : "Stereo");
}

class Plugins : public testing::TestWithParam<flavour> {
protected:
    kind k() const { return GetParam().k; }
    unsigned channels() const { return GetParam().channels; }
};

// Settings of the host tests: Q 20 M, 5.5 N, S, R; seeds 0, 2^24 - 1 and 2^32 - 1.
const tp::run_settings SETTINGS[] = {
    {20.0, 'M', 0}, {static_cast<double>(5.5f), 'N', 16777215}, {20.0, 'S', 0},
    {20.0, 'R', 0}, {12.0, 'M', 4294967295u},
};

TEST_P(Plugins, AtTheProcessingRateGiveTheProgramsOutputWhateverTheBlocks) {
    const signal in = speech(channels(), 30000);
    for (const tp::run_settings& s : SETTINGS) {
        const signal expected = program_output(in, 48000, s);
        for (std::size_t length : {std::size_t{1}, std::size_t{7}, std::size_t{64},
                                   std::size_t{4096}, std::size_t{30000}, std::size_t{0}}) {
            plugin p(k(), channels(), 48000);
            ASSERT_TRUE(p.instantiated());
            set_controls(p, s);
            p.activate();
            const signal got = plugin_output(p, in, blocks(in[0].size(), length));
            EXPECT_EQ(differences(expected, got), 0u)
                << "Q " << s.q_db << " " << s.mode << " seed " << s.seed << ", blocks of "
                << length;
            EXPECT_EQ(p.control(tp::PORT_LATENCY), 0.0f);
        }
    }
}

TEST_P(Plugins, AtOtherRatesGiveTheProgramsOutputLateByTheLatency) {
    for (unsigned rate : {44100u, 8000u, 96000u}) {
        const signal in = speech(channels(), 30000);
        const tp::run_settings s{20.0, 'M', 3};
        plugin p(k(), channels(), rate);
        ASSERT_TRUE(p.instantiated());
        set_controls(p, s);
        p.activate();
        // After the plugin's loading, which fixed libsoxr's engine in this process (its host):
        // the program's converters refuse to run before that.
        const signal expected = program_output(in, rate, s);
        const auto latency = static_cast<std::size_t>(p.control(tp::PORT_LATENCY));
        EXPECT_EQ(latency, tp::latency_frames(rate));
        ASSERT_GT(latency, 0u);
        // The input, then the latency's frames of silence to bring the rest out.
        signal padded = in;
        for (auto& c : padded) {
            c.resize(c.size() + latency, 0.0f);
        }
        const signal got = plugin_output(p, padded, blocks(padded[0].size(), 0, rate));
        for (std::size_t c = 0; c < got.size(); ++c) {
            for (std::size_t i = 0; i < latency; ++i) {
                ASSERT_EQ(got[c][i], 0.0f) << rate << " Hz, frame " << i;
            }
        }
        // All but the end agree exactly: the program ends its converters there, the plugin
        // goes on into the silence.
        EXPECT_EQ(differences(expected, got, latency, in[0].size() - latency), 0u)
            << rate << " Hz";
    }
}

// Loading the plugin sets SOXR_USE_SIMD=0 in its host, whatever the host had, so that the
// conversions are libsoxr's scalar engine's, the program's. In a child: a fresh host.
TEST_P(Plugins, LoadingFixesLibsoxrsEngineInTheHost) {
    const auto result = test_support::run_in_child([this] {
        ::setenv("SOXR_USE_SIMD", "1", 1);
        ::setenv("SOXR_USE_SIMD64", "1", 1);
        plugin p(k(), channels(), 44100);
        const char* v = std::getenv("SOXR_USE_SIMD");
        if (!p.instantiated() || v == nullptr || std::strcmp(v, "0") != 0) {
            return 1;
        }
        p.activate();
        const signal in = speech(channels(), 20000);
        signal padded = in;
        for (auto& c : padded) {
            c.resize(c.size() + tp::latency_frames(44100), 0.0f);
        }
        const signal got = plugin_output(p, padded, blocks(padded[0].size(), 1024));
        const signal expected = program_output(in, 44100, tp::run_settings{20.0, 'M', 0});
        const std::size_t latency = tp::latency_frames(44100);
        return differences(expected, got, latency, in[0].size() - latency) == 0 ? 0 : 2;
    });
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST_P(Plugins, ControlsTakeEffectAtTheNextRunAsAFreshStartThere) {
    const signal in = speech(channels(), 20000);
    const std::size_t at = 7777;
    const tp::run_settings first{20.0, 'M', 0};
    const tp::run_settings second{static_cast<double>(5.5f), 'N', 16777216 + 9};
    plugin p(k(), channels(), 48000);
    ASSERT_TRUE(p.instantiated());
    // The controls as a host sets them only after activation, before the first run (ffmpeg).
    p.control(tp::PORT_Q) = 40.0f;
    p.activate();
    set_controls(p, first);
    signal got(channels(), std::vector<float>(in[0].size()));
    for (std::size_t done = 0; done < at; done += 1000) {
        p.run(in, got, done, std::min<std::size_t>(1000, at - done));
    }
    set_controls(p, second);
    for (std::size_t done = at; done < in[0].size(); done += 1000) {
        p.run(in, got, done, std::min<std::size_t>(1000, in[0].size() - done));
    }
    const signal before = program_output(in, 48000, first);
    signal rest = in;
    for (auto& c : rest) {
        c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const signal after = program_output(rest, 48000, second);
    EXPECT_EQ(differences(before, got, 0, at), 0u);
    EXPECT_EQ(differences(after, got, at), 0u);
}

TEST_P(Plugins, ActivatingAgainStartsTheNoiseFromTheBeginning) {
    const signal in = speech(channels(), 12000);
    plugin p(k(), channels(), 44100);
    ASSERT_TRUE(p.instantiated());
    p.control(tp::PORT_MODE) = 1.0f;
    p.activate();
    const signal first = plugin_output(p, in, blocks(in[0].size(), 0));
    p.deactivate();
    p.activate();
    const signal second = plugin_output(p, in, blocks(in[0].size(), 0, 2));
    EXPECT_EQ(differences(first, second), 0u);
    // Without the restart the noise would go on: a run that continues differs.
    const signal third = plugin_output(p, in, blocks(in[0].size(), 0, 3));
    EXPECT_NE(differences(first, third), 0u);
}

TEST_P(Plugins, NonFiniteInputsAreTakenAsZeroAndCounted) {
    const signal in = speech(channels(), 10000);
    signal bad = in;
    signal zeroed = in;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<std::size_t, float> spoilt[] = {{0, nan}, {17, inf}, {5000, -inf}, {9999, nan}};
    for (auto [i, v] : spoilt) {
        bad[0][i] = v;
        zeroed[0][i] = 0.0f;
    }
    const tp::run_settings s{20.0, 'M', 0};
    plugin p(k(), channels(), 48000);
    ASSERT_TRUE(p.instantiated());
    set_controls(p, s);
    p.activate();
    const signal got = plugin_output(p, bad, blocks(in[0].size(), 0));
    EXPECT_EQ(differences(program_output(zeroed, 48000, s), got), 0u);
    EXPECT_EQ(p.control(tp::PORT_NONFINITE), 4.0f);
    p.deactivate();
    p.activate();
    EXPECT_EQ(p.control(tp::PORT_NONFINITE), 0.0f);
}

TEST_P(Plugins, RatesOutsideTheRangeFailInstantiation) {
    for (double rate : {0.0, 999.0, 768001.0, 44100.5, 1e12}) {
        if (k() == kind::ladspa && rate != std::floor(rate)) {
            continue;  // LADSPA's rates are whole numbers
        }
        logged.clear();
        plugin p(k(), channels(), rate);
        EXPECT_FALSE(p.instantiated()) << rate;
        if (k() == kind::lv2) {
            EXPECT_NE(logged.find("1000 to 768000 Hz"), std::string::npos) << logged;
        }
    }
    for (double rate : {1000.0, 768000.0}) {
        plugin p(k(), channels(), rate);
        EXPECT_TRUE(p.instantiated()) << rate;
    }
}

// At 48 kHz a run allocates nothing, from its first call on, a change of settings included. At
// other rates libsoxr, the rate converter, enlarges buffers of its own during the first calls
// (at 44.1 kHz within the first 12000 frames in these blocks); after the first second, none.
TEST_P(Plugins, RunAllocatesNothing) {
#ifndef COUNTS_ALLOCATIONS
    GTEST_SKIP() << "the sanitizers' allocators are not counted";
#else
    for (unsigned rate : {48000u, 44100u}) {
        const std::size_t settled = rate == 48000 ? 0 : rate;
        const signal in = speech(channels(), rate == 48000 ? 40000 : 5 * 44100);
        signal out(channels(), std::vector<float>(in[0].size()));
        allocations = 0;
        counting = true;
        auto p = std::make_unique<plugin>(k(), channels(), rate);
        p->activate();
        counting = false;
        // The counter sees the plugin's allocations: setting up makes memory.
        EXPECT_GT(allocations, 0) << rate;
        const auto lengths = blocks(in[0].size(), 0);
        std::size_t at = 0;
        long in_run = 0;
        for (std::size_t b = 0; b < lengths.size(); ++b) {
            if (b == lengths.size() / 2) {
                p->control(tp::PORT_Q) = 7.0f;  // a restart with other settings, mid-run
                p->control(tp::PORT_MODE) = 3.0f;
                p->control(tp::PORT_SEED) = 99.0f;
            }
            allocations = 0;
            counting = true;
            p->run(in, out, at, lengths[b]);
            counting = false;
            if (at >= settled) {
                in_run += allocations;
            }
            at += lengths[b];
        }
        EXPECT_EQ(in_run, 0) << rate << " Hz: allocations during run";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(, Plugins,
                         testing::Values(flavour{kind::lv2, 1}, flavour{kind::lv2, 2},
                                         flavour{kind::ladspa, 1}, flavour{kind::ladspa, 2}),
                         name_of);

// The control values as the plugins read them.
TEST(PluginControls, SeedsModesAndOddValues) {
    struct row {
        tp::controls c;
        double q;
        char mode;
        std::uint32_t seed;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const row rows[] = {
        {{20.0f, 0.0f, 0.0f, 0.0f}, 20.0, 'M', 0},
        {{5.5f, 1.0f, 16777215.0f, 0.0f}, 5.5, 'N', 16777215},
        {{5.5f, 2.4f, 16777215.0f, 255.0f}, 5.5, 'S', 4294967295u},
        {{0.1f, 2.6f, 1.0f, 1.0f}, static_cast<double>(0.1f), 'R', 16777217},
        {{-3.0f, nan, nan, nan}, -3.0, 'M', 0},
        {{20.0f, -1.0f, -5.0f, -5.0f}, 20.0, 'M', 0},
        {{20.0f, 9.0f, 1e9f, 1e9f}, 20.0, 'R', 4294967295u},
    };
    for (const row& r : rows) {
        const tp::run_settings s = tp::settings_of(r.c);
        EXPECT_EQ(s.q_db, r.q);
        EXPECT_EQ(s.mode, r.mode);
        EXPECT_EQ(s.seed, r.seed);
    }
}

}  // namespace
