// A replacement of the global operator new that can be made to fail, for
// code that must work without heap memory. Linked into one test program.
#ifndef TALVERNO_TESTS_FAILING_NEW_H
#define TALVERNO_TESTS_FAILING_NEW_H

namespace test_support {

// While set, operator new throws std::bad_alloc for every allocation.
extern bool new_fails;

}  // namespace test_support

#endif
