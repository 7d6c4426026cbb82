// Ctrl-C during the long calls the module makes without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "python/arguments.h"

namespace talverno::python {

// The interpreter's main thread, where signal handlers run.
inline unsigned long main_thread = 0;

// Between the blocks of a long call without the interpreter lock: on the main thread, every
// CHECK_EVERY the lock is taken back for a moment to run pending signal handlers (Ctrl-C),
// and a handler's exception ends the call. Other threads never see signals.
class interrupts {
public:
    static constexpr std::chrono::milliseconds CHECK_EVERY{20};

    interrupts() : main_(PyThread_get_thread_ident() == main_thread) {}

    // Without the lock. True once a handler raised: the call must stop.
    bool stop() {
        if (!main_ || raised_) {
            return raised_;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < CHECK_EVERY) {
            return false;
        }
        last_ = now;
        py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&type_, &value_, &trace_);
            raised_ = true;
        }
        return raised_;
    }

    // With the lock: raises the handler's exception, if any.
    void raise_if_stopped() {
        if (raised_) {
            raised_ = false;
            PyErr_Restore(type_, value_, trace_);
            throw py::error_already_set();
        }
    }

private:
    bool main_;
    bool raised_ = false;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

}  // namespace talverno::python
