#include "audio/wav_pipe_header.h"

#include <sndfile.h>

#include <cstdint>

namespace talverno::audio {

namespace {

// The channel mask of the extensible header for info's channel map (without
// one: mono as front centre, stereo as front left and right); 0, the layout
// unspecified, where the map cannot be said as a mask.
std::uint32_t channel_mask(const audio_info& info) {
    if (info.channel_map.empty()) {
        return info.channels == 1 ? 0x4 : info.channels == 2 ? 0x3 : 0;
    }
    std::uint32_t mask = 0;
    for (int c : info.channel_map) {
        std::uint32_t bit = 0;
        switch (c) {
            case SF_CHANNEL_MAP_MONO:
            case SF_CHANNEL_MAP_CENTER:
            case SF_CHANNEL_MAP_FRONT_CENTER:
                bit = 0x4;
                break;
            case SF_CHANNEL_MAP_LEFT:
            case SF_CHANNEL_MAP_FRONT_LEFT:
                bit = 0x1;
                break;
            case SF_CHANNEL_MAP_RIGHT:
            case SF_CHANNEL_MAP_FRONT_RIGHT:
                bit = 0x2;
                break;
            case SF_CHANNEL_MAP_LFE:
                bit = 0x8;
                break;
            case SF_CHANNEL_MAP_REAR_LEFT:
                bit = 0x10;
                break;
            case SF_CHANNEL_MAP_REAR_RIGHT:
                bit = 0x20;
                break;
            case SF_CHANNEL_MAP_REAR_CENTER:
                bit = 0x100;
                break;
            case SF_CHANNEL_MAP_SIDE_LEFT:
                bit = 0x200;
                break;
            case SF_CHANNEL_MAP_SIDE_RIGHT:
                bit = 0x400;
                break;
            default:
                return 0;  // not expressible: leave the layout unspecified
        }
        if ((mask & bit) != 0 || bit < mask) {
            return 0;  // repeated or out of the mask's order
        }
        mask |= bit;
    }
    return mask;
}

}  // namespace

std::string wav_pipe_header(int sub, const audio_info& info) {
    const bool floating = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    const unsigned bits = sub == SF_FORMAT_PCM_U8   ? 8
                          : sub == SF_FORMAT_PCM_16 ? 16
                          : sub == SF_FORMAT_PCM_24 ? 24
                          : sub == SF_FORMAT_DOUBLE ? 64
                                                    : 32;
    const bool extensible = info.channels > 2 || (bits > 16 && !floating);
    std::string h;
    auto u16 = [&h](unsigned v) {
        h.push_back(static_cast<char>(v & 0xFF));
        h.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    const unsigned block = info.channels * bits / 8;
    // The sizes that say "unknown" as sox writes and reads them: sox takes
    // 0xFFFFFFFF as a length and warns of a premature end.
    const std::uint32_t unknown = 0x7FFFF000;
    const std::uint32_t header_bytes = extensible ? 68 : 44;
    h += "RIFF";
    u32(unknown + header_bytes - 8);
    h += "WAVEfmt ";
    u32(extensible ? 40 : 16);
    u16(extensible ? 0xFFFE : floating ? 3 : 1);
    u16(info.channels);
    u32(info.rate);
    u32(info.rate * block);
    u16(block);
    u16(bits);
    if (extensible) {
        u16(22);
        u16(bits);
        u32(channel_mask(info));
        u16(floating ? 3 : 1);  // the subformat GUID, KSDATAFORMAT_SUBTYPE_PCM or _IEEE_FLOAT
        h += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    h += "data";
    u32(unknown);
    // header_bytes above is this length.
    return h;
}

}  // namespace talverno::audio
