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

typedef struct talverno_stream talverno_stream;

/* Creates a stream: q_db the noise level Q in dB, mode 'M', 'N' or 'S' in either case, seed
 * the noise realisation (0: the standard one). error may be null.
 * Returns the stream, or null with *error set to a TALVERNO_ERR_ code. Free it with
 * talverno_destroy. */
TALVERNO_EXPORT talverno_stream *talverno_create(double q_db, char mode, uint32_t seed,
                                                 int *error);

/* As talverno_create, for a stream that uses `threads` threads (1 ... TALVERNO_MAX_THREADS): the
 * caller's and threads - 1 helpers, which start here, sleep while idle and end with the stream.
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
 * out may be the same array, but must not otherwise overlap.
 * Returns TALVERNO_OK, or TALVERNO_ERR_NULL for a null st, or null in/out with count > 0. */
TALVERNO_EXPORT int talverno_process_f64(talverno_stream *st, const double *in, double *out,
                                         size_t count);

/* Frees a stream of talverno_create or talverno_create_threaded (ending its helper threads);
 * null is harmless. The stream must not be used afterwards. */
TALVERNO_EXPORT void talverno_destroy(talverno_stream *st);

/* A one-line English text for a status code (an unknown code has a text too).
 * The text is static: do not free or modify it. */
TALVERNO_EXPORT const char *talverno_strerror(int error);

/* The library's version, "1.1.0" style, as it was built (may differ from this header's).
 * The text is static: do not free or modify it. */
TALVERNO_EXPORT const char *talverno_version(void);

#ifdef __cplusplus
}
#endif

#endif
