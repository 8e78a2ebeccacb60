/*
 * Hands the process arguments to main_entry and exits with its result.
 */
#include "program/cli.hpp"

int main(int argc, char** argv) { return kv::helper::main_entry(argc, argv); }
