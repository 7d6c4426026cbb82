/*
 * Sends batch commands to batch_command() and everything else to run(), and exits with the status
 * they return.
 */
#include <cstdlib>

#include "driver/batch_cli.h"
#include "driver/talverno.h"

int main(int argc, char** argv) {
    if (talverno::is_batch_command(argc, argv)) {
        return talverno::batch_command(argc, argv);
    }
    const int status = talverno::run(argc, argv);
    if (status == 1) {
        std::exit(1);
    }
    return status;
}
