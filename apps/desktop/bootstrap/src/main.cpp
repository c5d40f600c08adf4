/*
 * Passes the process arguments to main_entry and returns its exit status.
 */
#include "entry.hpp"

int main(int argc, char** argv) { return orvane::main_entry(argc, argv); }
