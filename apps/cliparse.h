#pragma once
// The command-line conventions shared by classicd, kavrolive, kavroenc and
// kavrosim: strict numbers, the texts of their usage errors, the option a
// getopt_long error is about, and the version they print.
#include <getopt.h>

#include <string>

// The project version, "1.0.0".
const char* cli_version();

enum cli_number_status {
    CLI_NUMBER_OK,
    CLI_NUMBER_BAD,       // empty, a blank or other text before or after the number
    CLI_NUMBER_INFINITE,  // a number, but infinite or NaN (or beyond double)
};

// The whole text as one decimal number as strtod reads it, with no leading
// blank. *out is set only for CLI_NUMBER_OK.
cli_number_status cli_parse_number(const char* text, double* out);

// The whole text as a decimal integer (an optional sign, digits) within
// lo .. hi. false, *out untouched, for anything else.
bool cli_parse_integer(const char* text, long lo, long hi, long* out);

// Usage-error lines on standard error; each returns 2, the exit status.
// "<prog>: <opt>: '<value>' is not <what>"
int cli_not_a(const char* prog, const char* opt, const char* value, const char* what);
// "<prog>: <opt>: '<value>' out of range (<range>)"
int cli_out_of_range(const char* prog, const char* opt, const char* value, const char* range);

// A number within lo .. hi, parsed whole; false after one of the two lines
// above (a NaN or infinity is "not a number").
bool cli_number_in(const char* prog, const char* opt, const char* value, double lo, double hi,
                   const char* range, double* out);

// printf's text as a string, for a line that is kept before it is printed.
std::string cli_format(const char* form, ...) __attribute__((format(printf, 1, 2)));

// Each line of text (messages kept back from a reader) on standard error
// after "<prog>: ".
void cli_say_lines(const char* prog, const std::string& text);

// Standard output flushed and checked: true, or false after "<prog>: write
// error on standard output: <reason>" on standard error (said once a run), so
// that results lost on a full disk or a closed pipe do not pass unnoticed.
bool cli_output_ok(const char* prog);
// The exit status of a run that ends now: status, or 1 when standard output
// could not be written and the run would otherwise have succeeded.
int cli_finish(const char* prog, int status);

// What a getopt_long error is about, from its return value c (the option
// string starts with ':' and opterr is 0) and the scan state it left.
enum class cli_fault { unknown, needs_value, takes_no_value };
struct cli_bad_option {
    cli_fault fault;
    std::string option;  // as written: "-x", "--name" (without "=value")
};
cli_bad_option cli_option_fault(int c, char** argv, const option* longopts);
