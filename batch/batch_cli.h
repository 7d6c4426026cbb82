// The command line of batch runs: --batch MANIFEST, or --conditions with inputs.
#ifndef TALVERNO_BATCH_CLI_H
#define TALVERNO_BATCH_CLI_H

namespace talverno {

// True when the command line asks for a batch run (--batch or --conditions).
bool is_batch_command(int argc, char** argv);

// Parses the batch command line and runs it; returns the process status
// (0: every row succeeded; 1: a row failed, the manifest is bad, or the
// options are; the options' text then says what to change).
int batch_command(int argc, char** argv);

}  // namespace talverno

#endif
