// corvane-sim: the Corvane firmware on the simulated board (see program.h).
#include <iostream>

#include "sim/program/program.h"

int main(int argc, char** argv) { return sim::program::run_program(argc, argv, std::cout, std::cerr); }
