#include "cli.hpp"

int main(int argc, char** argv) { return helper::main_entry(argc, argv); }
