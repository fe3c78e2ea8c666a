/*
 * Entry point: passes the command line to run_cli and exits with its result.
 */
#include "app/cli.h"

int main(int argc, char** argv) { return quib::run_cli(argc, argv); }
