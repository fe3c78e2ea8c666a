#pragma once
// The command line: no arguments start the proxy exactly as configured by
// the environment; otherwise one subcommand from the table in cli.cpp, or
// --help / --version.
namespace quib {

// Returns the process exit status: 0, 1 for a failed subcommand, 2 for a
// usage error (unknown argument or option).
int run_cli(int argc, char** argv);

}  // namespace quib
