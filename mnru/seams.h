// A recursion's run cut into pieces with checked seams. A piece after the
// first starts from a zero state some values (its warm-up) before its
// boundary; the SEAM_PIECES pieces run at once, interleaved, so that their
// latencies overlap. Each seam is then checked in order: the true chain's
// state at the boundary (the previous piece's end state, itself true once its
// own seam is checked) is compared bit for bit with the piece's state there.
// Where they differ, the true chain goes on past the boundary, one step at a
// time, writing the true values over the piece's, until its state equals the
// piece's at a step's end, or to the end of the piece.
//
// Why the values are exact: the recursion's next state and value are a
// function of its state and of the position (the input there), so two runs
// with equal states at one position give equal values from there on. Every
// value written is either the true chain's own or a piece's from a position
// at which its state equals the true chain's; a seam that never matches
// leaves the piece entirely the true chain's continuation.
#ifndef MNRU_SEAMS_H
#define MNRU_SEAMS_H

#include <cstdint>

#include "mnru/kernel_impl.h"

namespace mnru::detail {

// The cut of `total()` values: piece 0 covers [0, warm + piece), piece k >= 1
// covers [warm + k piece, warm + (k + 1) piece) and starts its chain at
// k piece, warm values early. warm and piece are multiples of step; piece >= step.
struct seam_layout {
    std::int32_t warm;
    std::int32_t piece;
    std::int32_t step;  // values between the states kept (marks) and compared
    std::int64_t total() const { return warm + static_cast<std::int64_t>(SEAM_PIECES) * piece; }
    std::int64_t boundary(int k) const {
        return k == 0 ? 0 : warm + static_cast<std::int64_t>(k) * piece;
    }
    std::int64_t length(int k) const { return k == 0 ? warm + piece : piece; }
    // Marks: piece k's states at boundary(k) + j step, j = 0 ... length(k) / step, at
    // marks[first_mark(k) + j]; mark_count() in all.
    std::int64_t first_mark(int k) const { return boundary(k) / step + k; }
    std::int64_t mark_count() const { return total() / step + SEAM_PIECES; }
};

// How the seams of runs went (added up).
struct seam_report {
    std::int64_t at_boundary = 0;  // seams whose states were equal at the boundary
    std::int64_t late = 0;         // seams that matched after the boundary
    std::int64_t never = 0;        // pieces replaced entirely by the true chain
    std::int64_t again = 0;        // values the true chain computed past boundaries
};

// A run in pieces from `start` at position 0 over layout.total() values into out.
// begin, then each step: destinations(dst), the chain runs SEAM_PIECES chains of
// layout.step values from state and position (chain.run), stepped(); when done(),
// finish checks the seams and returns the true state at the end. marks
// (layout.mark_count() states) then holds the true state at every mark's position
// (state_at); scratch holds SEAM_PIECES * layout.step values.
// The chain provides:
//   state                                 its state (any trivially copyable type)
//   state zero_at(std::int64_t p)         the state that starts a piece's chain at p > 0
//   void run(state* st, double* const* dst, const std::int64_t* p, std::int32_t n)
//                                         SEAM_PIECES chains, chain k at position p[k], n values
//   void run_one(state& st, std::int64_t p, double* dst, std::int32_t n)   one chain
//   bool same(const state& a, const state& b)                              bit for bit
template <class Chain>
struct piece_run {
    using state = typename Chain::state;
    static constexpr int P = SEAM_PIECES;
    seam_layout layout{};
    double* out = nullptr;
    state* marks = nullptr;
    double* scratch = nullptr;
    state st[P]{};
    std::int64_t pos[P]{};
    std::int64_t ran = 0;  // values each chain has run

    void begin(Chain& chain, const state& start, const seam_layout& l, double* o, state* m,
               double* s) {
        layout = l;
        out = o;
        marks = m;
        scratch = s;
        ran = 0;
        for (int k = 0; k < P; ++k) {
            pos[k] = layout.boundary(k) - (k == 0 ? 0 : layout.warm);
            st[k] = k == 0 ? start : chain.zero_at(pos[k]);
        }
    }

    bool done() const { return ran == layout.warm + static_cast<std::int64_t>(layout.piece); }

    // Where the next step's values go (a piece's warm-up values to scratch); keeps
    // the marks of the states at its start.
    void destinations(double** dst) {
        for (int k = 0; k < P; ++k) {
            const std::int64_t from = pos[k] - layout.boundary(k);
            if (from >= 0) {
                marks[layout.first_mark(k) + from / layout.step] = st[k];
                dst[k] = out + pos[k];
            } else {
                dst[k] = scratch + static_cast<std::int64_t>(k) * layout.step;
            }
        }
    }

    void stepped() {
        for (int k = 0; k < P; ++k) {
            pos[k] += layout.step;
        }
        ran += layout.step;
        if (done()) {
            for (int k = 0; k < P; ++k) {
                marks[layout.first_mark(k) + layout.length(k) / layout.step] = st[k];
            }
        }
    }

    // The steps left, at once.
    void complete(Chain& chain) {
        while (!done()) {
            double* dst[P];
            destinations(dst);
            chain.run(st, dst, pos, layout.step);
            stepped();
        }
    }

    // The seams in order, once done(): st[k - 1] is the true state at boundary(k).
    state finish(Chain& chain, seam_report* report) {
        const std::int32_t step = layout.step;
        seam_report r;
        for (int k = 1; k < P; ++k) {
            state* mark = marks + layout.first_mark(k);
            const std::int64_t steps = layout.length(k) / step;
            state truth = st[k - 1];
            if (chain.same(truth, mark[0])) {
                ++r.at_boundary;
                continue;  // piece k is the true chain's
            }
            std::int64_t j = 0;
            for (; j < steps; ++j) {
                mark[j] = truth;
                const std::int64_t p = layout.boundary(k) + j * step;
                chain.run_one(truth, p, out + p, step);
                r.again += step;
                if (chain.same(truth, mark[j + 1])) {
                    break;  // from here on piece k's values are the true chain's
                }
            }
            if (j < steps) {
                ++r.late;
            } else {
                ++r.never;
                mark[steps] = truth;
                st[k] = truth;
            }
        }
        if (report != nullptr) {
            report->at_boundary += r.at_boundary;
            report->late += r.late;
            report->never += r.never;
            report->again += r.again;
        }
        return st[P - 1];
    }
};

// A whole run_in_pieces at once (piece_run); returns the true state at the end.
template <class Chain>
typename Chain::state run_in_pieces(Chain& chain, const typename Chain::state& start,
                                    const seam_layout& layout, double* out,
                                    typename Chain::state* marks, double* scratch,
                                    seam_report* report = nullptr) {
    piece_run<Chain> run;
    run.begin(chain, start, layout, out, marks, scratch);
    run.complete(chain);
    return run.finish(chain, report);
}

// The true state at position p of a run_in_pieces, 0 <= p <= layout.total(),
// from its marks: the mark at or before p, run on to p (its values into scratch,
// layout.step of room).
template <class Chain>
typename Chain::state state_at(Chain& chain, const seam_layout& layout,
                               const typename Chain::state* marks, std::int64_t p,
                               double* scratch) {
    int k = SEAM_PIECES - 1;
    while (k > 0 && p < layout.boundary(k)) {
        --k;
    }
    const std::int64_t j = (p - layout.boundary(k)) / layout.step;
    typename Chain::state st = marks[layout.first_mark(k) + j];
    const std::int64_t at = layout.boundary(k) + j * layout.step;
    chain.run_one(st, at, scratch, static_cast<std::int32_t>(p - at));
    return st;
}

}  // namespace mnru::detail

#endif
