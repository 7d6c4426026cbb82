/*
 * Rewrites the serial number and checksum of each Ogg page in a byte stream, leaving page lengths
 * as they are. feed() gathers input in held_, asks page_length() whether a whole page stands at
 * the front, and lets stamp_page() change it before it is copied out. An unfinished page stays in
 * held_ until more bytes arrive or finish() passes it on unchanged. stamp_ogg_file() runs a file
 * through the same object with separate read and write offsets.
 */
#include "audio/ogg_serial.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace talverno::audio {

namespace {

// Ogg's page checksum: CRC-32, polynomial 0x04C11DB7, not reflected,
// starting from 0, over the page with its checksum field as zeros.
const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k) {
                // Each step shifts one bit out and folds the polynomial in when that bit was 1.
                // For i = 1, seven shifts give 0x80000000 and the eighth gives t[1] = 0x04C11DB7.
                r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04C11DB7u : r << 1;
            }
            t[i] = r;
        }
        return t;
    }();
    return table;
}

void put_le32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

constexpr std::size_t HEADER = 27;  // up to the segment count

// The length of the page starting at p (n bytes there): 0 while it is
// incomplete, SIZE_MAX when p does not start a page.
std::size_t page_length(const char* p, std::size_t n) {
    // With fewer than four bytes only those present are compared, so a trailing "Og" counts as an
    // incomplete page and is held rather than passed on.
    const std::size_t known = n < 4 ? n : 4;
    if (std::memcmp(p, "OggS", known) != 0) {
        return SIZE_MAX;
    }
    if (n < HEADER) {
        return 0;
    }
    const auto segments = static_cast<unsigned char>(p[26]);
    if (n < HEADER + segments) {
        return 0;
    }
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        body += static_cast<unsigned char>(p[HEADER + i]);
    }
    // The segment table's bytes add up to the body length: two segments of 255 and 10 give 27 + 2
    // + 265 = 294 bytes.
    const std::size_t total = HEADER + segments + body;
    return n < total ? 0 : total;
}

void stamp_page(char* page, std::size_t n, std::uint32_t serial) {
    put_le32(page + 14, serial);
    // The old checksum must be zeroed and the serial already be in place before the sum runs,
    // since both fields are covered by it.
    put_le32(page + 22, 0);
    const auto& table = crc_table();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc = (crc << 8) ^ table[((crc >> 24) ^ static_cast<unsigned char>(page[i])) & 0xFF];
    }
    put_le32(page + 22, crc);
}

}  // namespace

void ogg_serial_stamp::feed(const char* data, std::size_t n, std::string& out) {
    held_.append(data, n);
    std::size_t at = 0;
    while (at < held_.size()) {
        const std::size_t length = page_length(held_.data() + at, held_.size() - at);
        if (length == 0) {
            break;  // the rest of a page is still to come
        }
        if (length == SIZE_MAX) {
            out.push_back(held_[at]);  // not a page: passes as it is
            // Moving on by a single byte lets a page be found at any offset after foreign bytes.
            ++at;
            continue;
        }
        stamp_page(held_.data() + at, length, serial_);
        out.append(held_, at, length);
        at += length;
    }
    held_.erase(0, at);
}

void ogg_serial_stamp::finish(std::string& out) {
    out += held_;
    held_.clear();
}

bool stamp_ogg_file(int fd, std::uint32_t serial) {
    ogg_serial_stamp stamp(serial);
    std::string chunk(1 << 16, '\0');
    std::string done;
    off_t read_at = 0;
    off_t write_at = 0;
    // Writing in place is possible because the stamp never gives out more bytes than it has taken,
    // so write_at stays at or behind read_at. If 65536 bytes are read and the last whole page ends
    // at 60000, only 60000 are written and the other 5536 wait in the stamp.
    auto put = [&]() {
        std::size_t off = 0;
        while (off < done.size()) {
            const ssize_t w = ::pwrite(fd, done.data() + off, done.size() - off,
                                       write_at + static_cast<off_t>(off));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                return false;
            }
            off += static_cast<std::size_t>(w);
        }
        write_at += static_cast<off_t>(done.size());
        done.clear();
        return true;
    };
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), read_at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        read_at += n;
        stamp.feed(chunk.data(), static_cast<std::size_t>(n), done);
        if (!put()) {
            return false;
        }
    }
    stamp.finish(done);
    return put();
}

}  // namespace talverno::audio
