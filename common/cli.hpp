#pragma once
// What every tool's entry does around its work: usage errors end with status 2 after the
// usage text, failures print their message and end with status 1, every line is flushed.
#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <string>

namespace pelmora {

// Parses argv; on a usage error prints the error and usage to standard error. Returns the
// exit status to end with (0 after --help, 2 after a usage error), or -1 to go on.
int cli_parse(CLI::App& app, int argc, char** argv);
// Runs a tool's body: any failure prints its message to standard error and gives 1.
int guarded(const std::function<int()>& body);
// Prints one progress line to standard output and flushes it at once.
void say(const std::string& line);

}  // namespace pelmora
