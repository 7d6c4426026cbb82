#!/bin/sh
# Makes the bundled sample samples/speech48k.raw: about four seconds of
# synthetic English speech (espeak-ng), resampled to 48 kHz, 16-bit signed
# little-endian, one channel, no header, peak-normalised to -3 dBFS.
# Needs Debian's espeak-ng and sox. Run from the project root:
#   sh tools/make_sample.sh
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
  "The quick brown fox jumps over the lazy dog. Reference conditions make listening tests comparable."
sox "$tmp/speech.wav" -r 48000 -b 16 -e signed-integer -c 1 -L -t raw samples/speech48k.raw \
  gain -n -3
