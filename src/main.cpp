/*
 * Passes the arguments to main_entry and returns its exit status.
 */
#include "lib/entry.hpp"

int main(int argc, char** argv) { return quorvane_lib::main_entry(argc, argv); }
