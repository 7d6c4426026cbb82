// Degrades a block through the installed library's C++ interface.
#include <cstdint>
#include <cstdio>
#include <talverno/talverno.hpp>
#include <vector>

// Processes a block in place with mode 'M', then exits with 0 only if constructing a stream with
// mode 'X' throws an Error carrying TALVERNO_ERR_MODE.
int main() {
    std::vector<std::int16_t> pcm(4800, 1000);
    talverno::Stream stream(20.0, 'M');
    stream.process(pcm, pcm);
    try {
        talverno::Stream bad(20.0, 'X');
        return 1;
    } catch (const talverno::Error& e) {
        std::printf("talverno %s: bad mode gives %d (%s)\n", talverno::version().c_str(), e.code(),
                    e.what());
        return e.code() == TALVERNO_ERR_MODE ? 0 : 1;
    }
}
