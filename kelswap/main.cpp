#include "Swap.h"

// Finishes an update of the console: no output, exit code 0 whatever happens. The console passes
// the working folder and the options it was started with, so the new program starts the same way.
int main(int argc, char** argv) {
    try {
        using namespace std::chrono_literals;
        const std::optional<kelswap::Restart> restart = kelswap::parseArguments(argc, argv);
        if (!restart)
            return 0;
        kelswap::swapProgram(kelswap::programNames(), kelswap::systemOperations(*restart), 10s, 6000);
    } catch (...) {
    }
    return 0;
}
