// A program that loads liburlkick: calls setURL with the code given and
// prints the answer.
#include "urlkick.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    printf("%d\n", setURL(static_cast<uint32_t>(strtoul(argv[1], nullptr, 10))));
    return 0;
}
