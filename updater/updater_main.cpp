/*
 * Hands the arguments to UPDTMain and exits with its result.
 */
#include "updater_dispatch.h"

int main(int argc, char **argv) {
    return UPDTMain(argc, argv);
}
