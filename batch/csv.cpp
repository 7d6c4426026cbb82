/*
 * Splits CSV text into records in one forward pass. Each turn of the outer loop makes a record and
 * each turn of the inner one a field, both moving the index i, while line counts the breaks
 * passed, quoted ones included. The first malformed field ends the reading through fail, which
 * leaves out the unfinished record.
 */
#include "batch/csv.h"

namespace talverno::csv {

result read(std::string_view text) {
    result out;
    std::size_t i = 0;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        i = 3;
    }
    long line = 1;
    const std::size_t n = text.size();
    auto fail = [&](const char* what) {
        out.error = what;
        out.error_line = line;
        return out;
    };
    while (i < n) {
        record rec;
        rec.line = line;
        // One record: fields until an unquoted line break or the end.
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                const long opened = line;
                ++i;
                for (;;) {
                    if (i >= n) {
                        // The scan has reached the end of the text by now, so the error is placed
                        // where the quote was opened.
                        line = opened;
                        return fail("quoted field is not closed");
                    }
                    const char c = text[i++];
                    if (c == '"') {
                        // Two quotes stand for one: "a""b" in the text gives a"b.
                        if (i < n && text[i] == '"') {
                            field.push_back('"');
                            ++i;
                            continue;
                        }
                        break;
                    }
                    if (c == '\n') {
                        ++line;
                    }
                    field.push_back(c);
                }
                if (i < n && text[i] != ',' && text[i] != '\n' &&
                    !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
                    return fail("text after a closing quote (quote the whole field)");
                }
            } else {
                // A '\r' without '\n' after it is ordinary text here.
                while (i < n && text[i] != ',' && text[i] != '\n' &&
                       !(text[i] == '\r' && i + 1 < n && text[i + 1] == '\n')) {
                    if (text[i] == '"') {
                        return fail("quote inside an unquoted field (quote the field, double the quote)");
                    }
                    field.push_back(text[i++]);
                }
            }
            rec.fields.push_back(std::move(field));
            // A comma promises another field even at the end: "a," gives "a" and an empty field.
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        // The record's end: CRLF, LF or the end of the text.
        if (i < n && text[i] == '\r') {
            // Fields stop at '\r' only before '\n', so CRLF counts as one break.
            ++i;
        }
        if (i < n && text[i] == '\n') {
            ++i;
            ++line;
        }
        out.records.push_back(std::move(rec));
    }
    return out;
}

}  // namespace talverno::csv
