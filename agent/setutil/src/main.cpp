/*
 * Entry point that hands the arguments to RunSetUtility and returns its exit code.
 */
#include "setutility.h"

int main(int argc, char** argv) {
    return vendraset::RunSetUtility(argc, argv);
}
