/* TALVERNO: speech degraded with speech-shaped modulated noise at a level Q.
 *
 * A stream degrades one channel of 48 kHz audio. Create it with the level,
 * the mode and a seed, feed it the samples in calls of any length, destroy
 * it. The output of a stream depends only on its arguments and its samples,
 * never on how the samples are cut into calls, on other streams or on
 * threads: the same arguments and samples always give the same output, bit
 * for bit, and seed 0 gives what the talverno program writes.
 *
 * Threads: any number of streams may exist and run at once, on any threads,
 * without locks. One stream must not be used by two threads at the same
 * time. Nothing in the library keeps process-wide state but the list of
 * threaded streams its fork handlers need (below).
 *
 * One long stream can also use several threads of its own
 * (talverno_create_threaded): helper threads compute the noise ahead of the
 * caller, which then only removes DC, adds and converts. The output is the
 * same, bit for bit, for every thread count. Threads pay for one long input
 * processed in long calls (calls of at least a few thousand samples; shorter
 * calls run on the caller's thread when nothing has been computed ahead);
 * for many inputs, one single-threaded stream per thread is the better use
 * of the cores.
 *
 * First call: a new stream builds its table of Gaussian values on its first
 * call in mode M or N, a one-time cost of some 30 to 130 us on a 2020s x86-64
 * server core, by kernel (a first call of 4,800 samples costs 1.4 to 1.9 times a
 * later one). Creating a stream is cheap (microseconds); where the first
 * block has a deadline, allow for the table in it.
 *
 * Q: the library takes q_db as the double it is given. The talverno program
 * (and the Python module) hold Q in single precision: for the program's
 * output at a Q, pass (double)(float)q. The two differ in a sample now and
 * then (Q = 12.3 on 6.9 s of speech: 4 samples of 328,945), not at all for
 * a Q that a float holds exactly, such as 20 or 12.5.
 *
 * Languages: this header is C99 and C++. talverno/talverno.hpp, the C++
 * wrapper, needs C++17; with C++20 it also takes std::span.
 *
 * Fork: a process may fork while it has streams, threaded ones included
 * (pthread_atfork handlers, installed with the first threaded stream, let the
 * helpers finish the block they are computing and hold them through the
 * fork). In the parent every stream goes on as before. In the child every
 * stream goes on from where it was, with the same output as without the
 * fork; a threaded stream starts its helper threads again at its first call
 * there (if they cannot start, the caller does their work: same output). A
 * stream that was inside a call on another thread at the moment of the fork
 * must not be used in the child: only the forking thread exists there, and
 * that call never ends.
 */
#ifndef TALVERNO_TALVERNO_H
#define TALVERNO_TALVERNO_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(TALVERNO_BUILDING_SHARED)
#define TALVERNO_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define TALVERNO_EXPORT __attribute__((visibility("default")))
#else
#define TALVERNO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes: 0 for success, negative for errors. */
#define TALVERNO_OK 0
#define TALVERNO_ERR_MODE (-1)         /* mode is not 'M', 'N' or 'S' (either case) */
#define TALVERNO_ERR_Q (-2)            /* Q, or the noise gain it gives, is not finite */
#define TALVERNO_ERR_NULL (-3)         /* a required pointer is null */
#define TALVERNO_ERR_ALLOC (-4)        /* memory could not be allocated */
#define TALVERNO_ERR_THREADS (-5)      /* thread count below 1 or above TALVERNO_MAX_THREADS */
#define TALVERNO_ERR_THREAD_START (-6) /* a helper thread could not be started */
#define TALVERNO_ERR_LENGTH (-7)       /* output shorter than input (talverno.hpp only) */
#define TALVERNO_ERR_METER_ARG (-8)    /* level meter: rate, channel count or channel out of range */
#define TALVERNO_ERR_NOT_FINITE (-9)   /* level meter: a value is NaN or infinite */
#define TALVERNO_ERR_NO_SPEECH (-10)   /* level meter: no active speech */
#define TALVERNO_ERR_LEVEL_RANGE (-11) /* level meter: level outside the meter's range */

/* Most threads one stream may use, the caller's included. */
#define TALVERNO_MAX_THREADS 64

/* The modes. */
#define TALVERNO_MODE_MODULATED 'M' /* output = x' * (1 + n): speech with modulated noise */
#define TALVERNO_MODE_NOISE 'N'     /* output = x' * n: the modulated noise alone */
#define TALVERNO_MODE_SIGNAL 'S'    /* output = input, unchanged */

/* The library's version as "major.minor.patch", and its parts. */
#define TALVERNO_VERSION_MAJOR 1
#define TALVERNO_VERSION_MINOR 2
#define TALVERNO_VERSION_PATCH 0

/* A stream: opaque, made by talverno_create or talverno_create_threaded and freed by
 * talverno_destroy. Use it only through these functions; never copy or free it yourself. */
typedef struct talverno_stream talverno_stream;

/* Creates a stream: q_db the noise level Q in dB (used as given, in double precision), mode
 * 'M', 'N' or 'S' in either case, seed the noise realisation (0: the standard one). error may
 * be null.
 * Returns the stream, or null with *error set to a TALVERNO_ERR_ code. Free it with
 * talverno_destroy. */
TALVERNO_EXPORT talverno_stream *talverno_create(double q_db, char mode, uint32_t seed,
                                                 int *error);

/* As talverno_create, for a stream that uses `threads` threads (1 ... TALVERNO_MAX_THREADS): the
 * caller's and up to 3 helpers (more do not shorten a call), which start here, sleep while idle
 * and end with the stream.
 * Returns the stream, or null with *error set (TALVERNO_ERR_THREADS for a bad count). Same output
 * as talverno_create for any count; one stream still must not be used by two callers at once. */
TALVERNO_EXPORT talverno_stream *talverno_create_threaded(double q_db, char mode, uint32_t seed,
                                                          int threads, int *error);

/* Degrades count 16-bit samples from in into out (rounded half away from zero, saturated,
 * NaN as 0); in and out may be the same array, but must not otherwise overlap.
 * Returns TALVERNO_OK, or TALVERNO_ERR_NULL for a null st, or null in/out with count > 0. */
TALVERNO_EXPORT int talverno_process_s16(talverno_stream *st, const int16_t *in, int16_t *out,
                                         size_t count);

/* Degrades count values in 16-bit scale (full scale 32768) from in into out, unrounded; in and
 * out may be the same array, but must not otherwise overlap. A NaN or infinite value of in is
 * taken as 0 (in every mode) and counted (talverno_nonfinite_count): it never reaches a filter.
 * Returns TALVERNO_OK, or TALVERNO_ERR_NULL for a null st, or null in/out with count > 0. */
TALVERNO_EXPORT int talverno_process_f64(talverno_stream *st, const double *in, double *out,
                                         size_t count);

/* The input values of st's calls to talverno_process_f64 that were not finite (NaN or
 * infinity): each is taken as 0, so that the damage is that one sample. st must not be null. */
TALVERNO_EXPORT uint64_t talverno_nonfinite_count(const talverno_stream *st);

/* Frees a stream of talverno_create or talverno_create_threaded (ending its helper threads);
 * null is harmless. The stream must not be used afterwards. */
TALVERNO_EXPORT void talverno_destroy(talverno_stream *st);

/* A one-line English text for a status code (an unknown code has a text too).
 * The text is static: do not free or modify it. */
TALVERNO_EXPORT const char *talverno_strerror(int error);

/* The library's version, "1.1.0" style, as it was built (may differ from this header's).
 * The text is static: do not free or modify it. */
TALVERNO_EXPORT const char *talverno_version(void);

/* The active speech level meter (P.56, method B): the level of the speech while it is active, in
 * dBov (0 dBov: a square wave at full scale; a full-scale sine is at -3.01 dBov), and the activity
 * factor, the fraction of the time it is active. A meter takes interleaved frames of one or more
 * channels at any rate, in calls of any length; its results do not depend on how the frames are
 * cut into calls. Each channel is measured on its own; TALVERNO_LEVEL_ALL pools all samples of all
 * channels (energies and active counts summed). Envelope thresholds: one per 2 dB from -120 to
 * +10 dBov; measurable levels: about -104 to +26 dBov. One meter must not be used by two threads
 * at the same time; meters share nothing. */
typedef struct talverno_level_meter talverno_level_meter;

#define TALVERNO_LEVEL_ALL (-1)               /* the channel of all channels pooled */
#define TALVERNO_LEVEL_MIN_RATE 1000u         /* sample rates in Hz, inclusive */
#define TALVERNO_LEVEL_MAX_RATE 1000000u
#define TALVERNO_LEVEL_MAX_CHANNELS 1024u

/* Creates a meter for `rate` Hz (TALVERNO_LEVEL_MIN_RATE ... _MAX_RATE) and 1 ...
 * TALVERNO_LEVEL_MAX_CHANNELS channels. error may be null. Returns the meter, or null with *error
 * set (TALVERNO_ERR_METER_ARG, TALVERNO_ERR_ALLOC). Free it with talverno_level_destroy. */
TALVERNO_EXPORT talverno_level_meter *talverno_level_create(unsigned rate, unsigned channels,
                                                            int *error);

/* Adds `frames` frames of 16-bit samples, the channels interleaved (frames * channels values).
 * Returns TALVERNO_OK, or TALVERNO_ERR_NULL for a null meter, or null samples with frames > 0
 * (TALVERNO_ERR_METER_ARG if frames * channels overflows a size_t). */
TALVERNO_EXPORT int talverno_level_add_s16(talverno_level_meter *m, const int16_t *samples,
                                           size_t frames);

/* Adds `frames` frames of values in 16-bit scale (full scale 32768), the channels interleaved.
 * Returns TALVERNO_OK, TALVERNO_ERR_NULL as above, or TALVERNO_ERR_NOT_FINITE (a NaN or infinite
 * value: nothing of the call is added). Values beyond full scale are measured as they are. */
TALVERNO_EXPORT int talverno_level_add_f64(talverno_level_meter *m, const double *samples,
                                           size_t frames);

/* The active level (dBov) and the activity factor (0 ... 1) of one channel (0 ... channels - 1),
 * or of all of them (TALVERNO_LEVEL_ALL), over the frames added so far; the meter goes on after.
 * Either pointer may be null. Returns TALVERNO_OK; or TALVERNO_ERR_NO_SPEECH (nothing added,
 * digital silence, or the margin is never reached), TALVERNO_ERR_LEVEL_RANGE (below about -104
 * or above about +26 dBov), both with NaN in *level_dbov and *activity; or TALVERNO_ERR_NULL,
 * TALVERNO_ERR_METER_ARG (no such channel), with the outputs untouched. */
TALVERNO_EXPORT int talverno_level_result(const talverno_level_meter *m, int channel,
                                          double *level_dbov, double *activity);

/* Frees a meter of talverno_level_create; null is harmless. It must not be used afterwards. */
TALVERNO_EXPORT void talverno_level_destroy(talverno_level_meter *m);

#ifdef __cplusplus
}
#endif

#endif
