#include "audio/ogg_check.h"

#include <ogg/ogg.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <new>

namespace talverno::audio {

struct ogg_check::state {
    ogg_sync_state sync{};
    struct stream {
        long next_page = 0;    // the page number expected next
        bool ended = false;    // its end-of-stream page went by
        long number = 0;       // 1 for the first stream of the file, ...
    };
    std::map<long, stream> streams;  // by serial number
    std::uint64_t offset = 0;        // bytes of the stream taken as pages or skipped
    std::string problem;             // the first one found
    bool out_of_memory = false;
};

ogg_check::ogg_check() : s_(std::make_unique<state>()) { ogg_sync_init(&s_->sync); }

ogg_check::~ogg_check() { ogg_sync_clear(&s_->sync); }

void ogg_check::feed(const char* data, std::size_t n) noexcept {
    while (n > 0 && s_->problem.empty() && !s_->out_of_memory) {
        const std::size_t chunk = n < (1u << 16) ? n : (1u << 16);
        char* buffer = ogg_sync_buffer(&s_->sync, static_cast<long>(chunk));
        if (buffer == nullptr) {
            s_->out_of_memory = true;
            return;
        }
        std::memcpy(buffer, data, chunk);
        ogg_sync_wrote(&s_->sync, static_cast<long>(chunk));
        data += chunk;
        n -= chunk;
        take_pages();
    }
}

void ogg_check::take_pages() noexcept {
    // A stream's first page takes a map entry, a problem its text: memory
    // that runs out is kept for finish().
    try {
        take_pages_or_throw();
    } catch (const std::bad_alloc&) {
        s_->out_of_memory = true;
    }
}

void ogg_check::take_pages_or_throw() {
    state& s = *s_;
    ogg_page page;
    for (;;) {
        const long got = ogg_sync_pageseek(&s.sync, &page);
        if (got == 0) {
            return;  // the rest of a page is still to come
        }
        if (got < 0) {
            // Bytes that are no page: a page whose checksum fails, or damage
            // before the next capture pattern.
            s.problem = "bytes " + std::to_string(s.offset) + " to " +
                        std::to_string(s.offset - static_cast<std::uint64_t>(got)) +
                        " are not a sound Ogg page (a damaged page, or its checksum fails)";
            return;
        }
        const std::uint64_t at = s.offset;
        s.offset += static_cast<std::uint64_t>(got);
        const long serial = ogg_page_serialno(&page);
        const long number = ogg_page_pageno(&page);
        auto it = s.streams.find(serial);
        if (it == s.streams.end()) {
            if (ogg_page_bos(&page) == 0) {
                s.problem = "page " + std::to_string(number) + " at byte " + std::to_string(at) +
                            " belongs to no stream begun before it (pages are missing)";
                return;
            }
            state::stream fresh;
            fresh.number = static_cast<long>(s.streams.size()) + 1;
            it = s.streams.emplace(serial, fresh).first;
        }
        state::stream& st = it->second;
        if (st.ended) {
            s.problem = "stream " + std::to_string(st.number) + " goes on after its end (byte " +
                        std::to_string(at) + ")";
            return;
        }
        if (number != st.next_page) {
            s.problem = "page " + std::to_string(number) + " of stream " +
                        std::to_string(st.number) + " at byte " + std::to_string(at) +
                        " comes where page " + std::to_string(st.next_page) +
                        " should (pages are missing or out of order)";
            return;
        }
        st.next_page = number + 1;
        st.ended = ogg_page_eos(&page) != 0;
    }
}

std::string ogg_check::damage() const { return s_->problem; }

std::string ogg_check::finish() {
    state& s = *s_;
    if (s.out_of_memory) {
        throw std::bad_alloc();
    }
    if (!s.problem.empty()) {
        return s.problem;
    }
    if (s.sync.fill > s.sync.returned) {
        return "it ends inside a page at byte " + std::to_string(s.offset) + " (the file is cut)";
    }
    for (const auto& [serial, st] : s.streams) {
        if (!st.ended) {
            return "stream " + std::to_string(st.number) + " ends after page " +
                   std::to_string(st.next_page - 1) +
                   " without its end-of-stream page (the file is cut)";
        }
    }
    return {};
}

}  // namespace talverno::audio
