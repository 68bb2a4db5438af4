// Start-up: the process's arguments go straight to the entry routine.
#include "run/run.h"

int main(int argc, char** argv) {
    run_command(argc, argv);
}
