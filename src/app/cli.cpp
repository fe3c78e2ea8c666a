/*
 * Runs the quib-proxy command line. No arguments start the proxy, --help and --version print and
 * exit 0, and a first argument naming an entry in kSubcommands hands the rest of the arguments to
 * that entry. The usage subcommand parses its flags, checks that every ledger can be read, loads
 * an optional price table, sums all ledgers into one UsageReport and prints it as a table or as
 * JSON. Exit codes match the help text: 0 printed, 1 unreadable ledger or unusable price file, 2
 * bad arguments.
 */
#include "app/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_env.h"
#include "app/ledger_files.h"
#include "base/price_file.h"
#include "base/settings.h"
#include "app/startup.h"
#include "app/usage_report.h"

#ifndef QUIB_VERSION
// Gives --version something to print when the build leaves QUIB_VERSION undefined.
#define QUIB_VERSION "unknown"
#endif

namespace quib {
namespace {

using Args = std::span<const std::string_view>;

constexpr std::string_view kUsageHelp =
    "usage: quib-proxy usage [--file PATH]... [--by day|model|provider|host|chat] [--since YYYY-MM-DD]\n"
    "                        [--prices FILE] [--json]\n"
    "  Sums the usage ledger (default: the file TOVARIN_QUIB_USAGE_LOG names) per group.\n"
    "  --file may be given more than once, name a directory (every *.jsonl in it, rotated\n"
    "  *.jsonl.N and gzip-compressed ones included) or be - for standard input; all of them\n"
    "  are summed as one ledger.\n"
    "  Groups and TOTAL count every metered completion, whitelisted or not; the WHITELISTED\n"
    "  row (JSON: whitelisted_total) counts only whitelisted ones, what the backend is told.\n"
    "  COST_USD prices each line with the price file in force now (--prices FILE, else\n"
    "  TOVARIN_QUIB_PRICES, else the installed data set); n/a (JSON: null) when a line of\n"
    "  the row has a model or provider without a price.\n"
    "exit status: 0 report printed; 1 the ledger could not be read, or the price file\n"
    "  could not be used (the report is then printed without costs); 2 bad arguments.\n";

// Every argument error goes through here, so each bad invocation prints its reason and the full
// help to stderr and exits 2.
int usage_error(std::string_view message) {
    std::cerr << "quib-proxy usage: " << message << "\n" << kUsageHelp;
    return 2;
}

int run_usage(Args args) {
    UsageQuery query;
    std::vector<std::string> files;
    bool json = false;
    std::optional<std::string> prices_file;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // Help wins over later flags, but an earlier bad flag has already returned 2.
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsageHelp;
            return 0;
        }
        if (arg == "--json") {
            json = true;
            continue;
        }
        // Flags are matched whole, so a --flag=value form is rejected as unknown.
        if (arg != "--file" && arg != "--by" && arg != "--since" && arg != "--prices") {
            return usage_error("unknown argument " + std::string(arg));
        }
        // The next argument is always taken as the value, even when it looks like a flag: --file
        // --json reads a ledger named --json.
        if (i + 1 == args.size()) return usage_error(std::string(arg) + " needs a value");
        std::string_view value = args[++i];
        if (arg == "--file") {
            // --file accumulates, while --prices, --by and --since keep their last value.
            files.emplace_back(value);
        } else if (arg == "--prices") {
            if (value.empty()) return usage_error("--prices needs a file");
            prices_file = std::string(value);
        } else if (arg == "--by") {
            auto by = usage_group_by(value);
            if (!by) return usage_error("--by takes day, model, provider, host or chat, not " + std::string(value));
            query.by = *by;
        } else {
            auto since = day_start_ms(value);
            if (!since) return usage_error("--since takes a date as YYYY-MM-DD, not " + std::string(value));
            query.since_ms = *since;
        }
    }
    if (files.empty()) {
        // The configured ledger is used only when no --file was given.
        if (auto configured = usage_ledger_path()) files.push_back(*configured);
    }
    if (files.empty()) {
        std::cerr << "quib-proxy usage: no ledger: give --file PATH or set TOVARIN_QUIB_USAGE_LOG\n";
        return 1;
    }
    // Every ledger must be there before anything else is said.
    for (const std::string& path : files) {
        // Readability is checked before pricing or summing, so a missing file reports errno's text
        // and exits 1 with nothing printed; kStdinLedger is exempt.
        if (path == kStdinLedger || ::access(path.c_str(), R_OK) == 0) continue;
        std::cerr << "quib-proxy usage: cannot read " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // Prices: a file that cannot be used is one error line, and the report
    // is still made, without costs.
    int status = 0;
    std::shared_ptr<const PriceTable> prices;
    std::string prices_path;
    // When find_price_file finds nothing, prices stay null, the report carries no costs and the
    // status stays 0.
    if (auto choice = find_price_file(prices_file)) {
        auto table = read_price_file(choice->path);
        if (table) {
            prices = *table;
            prices_path = choice->path;
        } else {
            std::cerr << "quib-proxy usage: cannot use price file " << choice->path << ": " << table.error().text
                      << "; costs are not shown\n";
            // The report is still printed, but the exit status becomes 1.
            status = 1;
        }
    }
    // A raw pointer into the table; prices keeps the table alive until the report has been
    // printed.
    query.prices = prices.get();
    UsageReport report;
    report.query = query;
    report.prices_file = prices_path;
    // Every ledger is read before anything is printed: one that cannot be
    // read fails the whole report.
    auto skipped = sum_ledgers(files, report);
    if (!skipped) {
        std::cerr << "quib-proxy usage: " << skipped.error().text << "\n";
        return 1;
    }
    // The report goes to stdout and the skip notes follow on stderr, so redirecting stdout
    // captures only the report.
    std::cout << (json ? usage_json(report) : usage_table(report));
    for (const SkippedLines& file : *skipped) {
        std::cerr << "quib-proxy usage: skipped " << file.lines << " malformed line(s) in " << file.ledger << "\n";
    }
    // Skipped malformed lines do not change the exit status.
    return status;
}

struct Subcommand {
    std::string_view name;
    std::string_view summary;
    int (*run)(Args args);
};

// One entry per subcommand.
constexpr Subcommand kSubcommands[] = {
    {"usage", "sum the usage ledger per day, model, provider, host or chat", run_usage},
    {"env", "print the shell lines that point a sandbox's clients at this proxy", run_env_command},
};

std::string help_text() {
    constexpr size_t kNameColumn = 8;
    std::string text =
        "usage: quib-proxy [--help | --version | COMMAND [ARGS]]\n"
        "  Without arguments: run the proxy, configured by TOVARIN_QUIB_* environment variables.\n"
        "commands:\n";
    for (const Subcommand& command : kSubcommands) {
        text.append("  ").append(command.name);
        // Pads each name to an 8-character column; std::min keeps a longer name from producing a
        // wrapped count. Example: usage (5 characters) gets 3 spaces.
        text.append(kNameColumn - std::min(kNameColumn, command.name.size()), ' ');
        text.append(command.summary).append("\n");
    }
    return text;
}

}  // namespace

int run_cli(int argc, char** argv) {
    if (argc <= 1) return run_proxy();
    // argv[0] is dropped; the views point into argv, which outlives every subcommand run.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::string_view first = args.front();
    if (first == "--help" || first == "-h") {
        std::cout << help_text();
        return 0;
    }
    if (first == "--version") {
        std::cout << "quib-proxy " << QUIB_VERSION << "\n";
        return 0;
    }
    for (const Subcommand& command : kSubcommands) {
        // A subcommand receives its arguments without its own name.
        if (command.name == first) return command.run(Args(args).subspan(1));
    }
    std::cerr << "quib-proxy: unknown argument " << first << "\n" << help_text();
    return 2;
}

}  // namespace quib
