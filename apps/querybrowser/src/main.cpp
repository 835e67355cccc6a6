#include "programstart.h"

int main(int argc, char** argv) { return treelume::ProgramStart(argc, argv); }
