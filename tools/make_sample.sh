#!/bin/sh
# Makes the bundled samples: samples/speech48k.raw, about seven seconds of
# synthetic English speech (espeak-ng), resampled to 48 kHz, 16-bit signed
# little-endian, one channel, no header, peak-normalised to -3 dBFS; and
# samples/speech48k.wav, the same samples in a WAV file. Neither step
# dithers (sox -D), so the files come out the same byte for byte on every run.
# Needs Debian's espeak-ng and sox. Run from the project root:
#   sh tools/make_sample.sh          both files, the raw one made anew
#   sh tools/make_sample.sh --wav    only the WAV file, from the raw one
#   sh tools/make_sample.sh --check  both made in a scratch folder and compared
#                                    with the committed ones (status 1 if they differ)
set -eu
mode=${1:-}
dir=samples
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ "$mode" = "--check" ]; then
    dir=$tmp/samples
    mkdir "$dir"
fi
if [ "$mode" != "--wav" ]; then
    espeak-ng -v en -s 150 -w "$tmp/speech.wav" \
      "The quick brown fox jumps over the lazy dog. Reference conditions make listening tests comparable."
    sox -D "$tmp/speech.wav" -r 48000 -b 16 -e signed-integer -c 1 -L -t raw "$dir/speech48k.raw" \
      gain -n -3
fi
# The WAV file holds exactly the raw file's samples (no dither, no gain).
sox -D -t raw -r 48000 -b 16 -e signed-integer -c 1 -L "$dir/speech48k.raw" \
  -t wav "$dir/speech48k.wav"
if [ "$mode" = "--check" ]; then
    for f in speech48k.raw speech48k.wav; do
        if ! cmp "$dir/$f" "samples/$f"; then
            echo "tools/make_sample.sh makes another samples/$f than the committed one"
            exit 1
        fi
    done
    echo "tools/make_sample.sh makes the committed samples byte for byte"
fi
