// The audio rooms under one name, for code written before they were split:
// new code includes the room it uses. sniff.h (containers), formats.h
// (format table, output-format rules, describe), input.h (opening an input),
// io.h (stream description, source and sink), raw_io.h (headerless 16-bit
// files), sndfile_source.h and sndfile_sink.h (libsndfile's formats).
#ifndef TALVERNO_AUDIO_FILES_H
#define TALVERNO_AUDIO_FILES_H

#include "audio/formats.h"
#include "audio/input.h"
#include "audio/io.h"
#include "audio/raw_io.h"
#include "audio/sndfile_sink.h"
#include "audio/sndfile_source.h"
#include "audio/sniff.h"

#endif
