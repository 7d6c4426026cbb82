/* Degrades one second of a tone through the installed library. */
#include <stdio.h>
#include <talverno/talverno.h>

/* Fills one buffer with a square wave of period 96 samples, passes it as both input and output,
   and exits with 0 only if creation and processing both succeed. */
int main(void) {
    int16_t pcm[48000];
    for (int i = 0; i < 48000; ++i) pcm[i] = (int16_t)((i % 96 < 48) ? 8000 : -8000);
    int error = 0;
    talverno_stream *st = talverno_create(20.0, 'M', 0, &error);
    if (!st) { fprintf(stderr, "talverno_create: %s\n", talverno_strerror(error)); return 1; }
    error = talverno_process_s16(st, pcm, pcm, 48000);
    talverno_destroy(st);
    printf("talverno %s: %s, first samples %d %d\n", talverno_version(), talverno_strerror(error), pcm[0], pcm[1]);
    return error == TALVERNO_OK ? 0 : 1;
}
