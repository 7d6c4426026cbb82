/*
 * Turns a status code into fixed English text through one switch; the strings are literals, so the
 * caller neither frees them nor has to copy them.
 */
#include "mnru/status.h"

#include "talverno/talverno.h"

// The # operator doesn't expand its argument, so STATUS_TEXT_OF expands a macro first and passes
// on its value; used directly, this one would print the macro's name.
#define STATUS_TEXT_OF_VALUE(x) #x
#define STATUS_TEXT_OF(x) STATUS_TEXT_OF_VALUE(x)

namespace mnru {

const char* status_text(int status) {
    switch (status) {
        case TALVERNO_OK:
            return "success";
        case TALVERNO_ERR_MODE:
            return "unknown mode (use M, N or S)";
        case TALVERNO_ERR_Q:
            return "Q out of range (Q and its noise gain must be finite)";
        case TALVERNO_ERR_NULL:
            return "null argument";
        case TALVERNO_ERR_ALLOC:
            return "can't allocate memory";
        case TALVERNO_ERR_THREADS:
            return "thread count out of range (1 to " STATUS_TEXT_OF(TALVERNO_MAX_THREADS) ")";
        case TALVERNO_ERR_THREAD_START:
            return "can't start a thread";
        case TALVERNO_ERR_LENGTH:
            return "output shorter than input";
        case TALVERNO_ERR_METER_ARG:
            return "level meter argument out of range (rate, channels, channel or frame count)";
        case TALVERNO_ERR_NOT_FINITE:
            return "a value is not finite (NaN or infinity)";
        case TALVERNO_ERR_NO_SPEECH:
            return "no active speech (silence, or the margin is never reached)";
        case TALVERNO_ERR_LEVEL_RANGE:
            return "active level outside the meter's range (about -104 to +26 dBov)";
        default:
            // A new status code without its own case above also ends here, so add its text
            // together with the code.
            return nullptr;
    }
}

}  // namespace mnru
