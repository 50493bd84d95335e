// totemiba-check's command line and whole run, as a library function so that
// the tests link the same code against the simulated fabric.
//
//   totemiba-check -i ADDRESS [-n NODES] [-t SECONDS] [-r RATE] [-S SIZE]
//                  [-m GROUP] [-p PORT] [-H HOSTS | --hosts-file FILE]
//                  [--key FILE] [--json] [-q]
//   totemiba-check -h | --help | --version
//
// One node (check_node.h) on a poll loop of its own; the transport's trace
// is kept from standard output (its last line is kept for a failure
// message). SIGINT and SIGTERM end the run early, with the summary;
// SIGUSR1 prints the summary so far and the run goes on.
#pragma once

#include "check/check_node.h"

// Exit statuses.
inline constexpr int CHECK_EXIT_OK = 0;
inline constexpr int CHECK_EXIT_FAULT = 1; // a peer missing, not hearing us, or loss
inline constexpr int CHECK_EXIT_USAGE = 2;
inline constexpr int CHECK_EXIT_NO_TRANSPORT = 3;

struct check_options {
    check_config config;
    bool json = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
};

// Read the command line into *options. 0 when it is usable (or asks for
// help or the version); otherwise -1 with one line saying why on `errors`.
int check_parse_args(int argc, char **argv, check_options *options, std::FILE *errors);

void check_usage(std::FILE *out, const char *program);

// The progress line as of `now_ns`, to be rewritten in place (it begins
// with a carriage return, and has no newline): the seconds since the join,
// the peers heard and hearing us, their probes lost here and ours lost
// there as the peers report.
void check_progress_write(const check_node *node, std::uint64_t now_ns, std::FILE *out);

int totemiba_check_main(int argc, char **argv);
