// The texts of the library's status codes, one table for every build of the
// processor (the fast one and the plain one of the tests).
#ifndef MNRU_STATUS_H
#define MNRU_STATUS_H

namespace mnru {

// The text of a talverno.h status code (TALVERNO_OK, TALVERNO_ERR_*).
// Returns nullptr for a value that is none of them; static text otherwise.
const char* status_text(int status);

}  // namespace mnru

#endif
