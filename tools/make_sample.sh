#!/bin/sh
# Makes the bundled samples: samples/speech48k.raw, about seven seconds of
# synthetic English speech (espeak-ng), resampled to 48 kHz, 16-bit signed
# little-endian, one channel, no header, peak-normalised to -3 dBFS; and
# samples/speech48k.wav, the same samples in a WAV file.
# Needs Debian's espeak-ng and sox. Run from the project root:
#   sh tools/make_sample.sh          both files, the raw one made anew
#   sh tools/make_sample.sh --wav    only the WAV file, from the raw one
set -eu
if [ "${1:-}" != "--wav" ]; then
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
      "The quick brown fox jumps over the lazy dog. Reference conditions make listening tests comparable."
    sox "$tmp/speech.wav" -r 48000 -b 16 -e signed-integer -c 1 -L -t raw samples/speech48k.raw \
      gain -n -3
fi
# The WAV file holds exactly the raw file's samples (no dither, no gain).
sox -D -t raw -r 48000 -b 16 -e signed-integer -c 1 -L samples/speech48k.raw \
  -t wav samples/speech48k.wav
