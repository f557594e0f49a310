// The process entry.

#include "core/dispatch.h"

int main(int argc, char** argv) {
    program_main(argc, argv);
}
