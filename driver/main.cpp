#include <cstdlib>

#include "driver/talverno.h"

int main(int argc, char** argv) {
    const int status = talverno::run(argc, argv);
    if (status == 1) {
        std::exit(1);
    }
    return status;
}
