// Degrades a block through the installed library's C++ interface, with the
// overloads of the standard it is built for, and checks them against the C
// interface and the errors the wrapper throws.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <talverno/talverno.hpp>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

// The code a call throws, or TALVERNO_OK if it throws nothing.
template <class Call>
int thrown_code(Call call) {
    try {
        call();
    } catch (const talverno::Error& e) {
        return e.code();
    }
    return TALVERNO_OK;
}

}  // namespace

int main() {
    // The level's and mode's standard noise, from the C interface.
    std::vector<std::int16_t> in(4800);
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<std::int16_t>(i % 96 < 48 ? 8000 : -8000);
    }
    std::vector<std::int16_t> expected(in.size());
    talverno_stream* c = talverno_create(20.0, 'M', 0, nullptr);
    expect(c != nullptr &&
               talverno_process_s16(c, in.data(), expected.data(), in.size()) == TALVERNO_OK,
           "the C interface degrades the block");
    talverno_destroy(c);

    // Pointers and counts, in two calls, the second in place.
    talverno::Stream pointers(20.0, 'M');
    std::vector<std::int16_t> out(in.size());
    pointers.process(in.data(), 1000, out.data(), 1000);
    std::vector<std::int16_t> rest(in.begin() + 1000, in.end());
    pointers.process(rest.data(), rest.size(), rest.data(), rest.size());
    std::copy(rest.begin(), rest.end(), out.begin() + 1000);
    expect(out == expected, "pointer overloads give the C interface's samples");

    std::vector<double> values(in.begin(), in.end());
    talverno::Stream doubles(20.0, 'M');
    doubles.process(values.data(), values.size(), values.data(), values.size());
    expect(values[100] != static_cast<double>(in[100]), "the double overload degrades");

    expect(
        thrown_code([&] { pointers.process(in.data(), 10, out.data(), 9); }) == TALVERNO_ERR_LENGTH,
        "a short output throws TALVERNO_ERR_LENGTH");
    expect(thrown_code([&] { pointers.process(nullptr, 10, out.data(), 10); }) == TALVERNO_ERR_NULL,
           "a null input throws TALVERNO_ERR_NULL");
    expect(thrown_code([] { talverno::Stream bad(20.0, 'X'); }) == TALVERNO_ERR_MODE,
           "a bad mode throws TALVERNO_ERR_MODE");

#if CONSUMER_STANDARD >= 20
    // The span overloads, which C++20 adds.
    talverno::Stream spans(20.0, 'M');
    std::vector<std::int16_t> span_out(in.size());
    spans.process(std::span(in), std::span(span_out));
    expect(span_out == expected, "span overloads give the C interface's samples");
    expect(thrown_code([&] { spans.process(std::span(in), std::span(span_out).first(10)); }) ==
               TALVERNO_ERR_LENGTH,
           "a short output span throws TALVERNO_ERR_LENGTH");
#endif

    std::printf("talverno %s, C++ %ld: %s\n", talverno::version().c_str(),
                static_cast<long>(__cplusplus), failures == 0 ? "all checks passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
