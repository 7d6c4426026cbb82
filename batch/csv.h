// A small CSV reader for manifests (RFC 4180).
//
// None of the libraries the program uses reads CSV, and a manifest needs only
// the common core of the format, so it is read here: fields separated by
// commas, records by CRLF or LF, fields in double quotes may hold commas,
// line breaks and doubled quotes. Anything else is an error with its line.
#ifndef TALVERNO_BATCH_CSV_H
#define TALVERNO_BATCH_CSV_H

#include <string>
#include <string_view>
#include <vector>

namespace talverno::csv {

struct record {
    std::vector<std::string> fields;
    long line = 0;  // the line of the text the record starts on, from 1
};

struct result {
    std::vector<record> records;
    std::string error;  // empty when the whole text was read
    long error_line = 0;
};

// Reads every record of text. A UTF-8 byte-order mark at the start is
// skipped; a final line break does not start a record; blank lines are
// records of one empty field (callers decide whether to skip them). On a
// malformed field (a quote inside an unquoted field, text after a closing
// quote, a quoted field left open) error says what and error_line where, and
// records holds the records before it.
result read(std::string_view text);

}  // namespace talverno::csv

#endif
