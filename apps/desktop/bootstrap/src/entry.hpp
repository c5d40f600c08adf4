#pragma once
// The program's entry: argument collection, panic hook, launch forms and the one-shot dispatch.

#include <string>
#include <vector>

namespace orvane {

// Runs the program for its arguments (without the program name) and returns the exit status.
// `arguments_are_text` is false when an argument was not valid UTF-8.
int run_program(const std::vector<std::string>& arguments, bool arguments_are_text);

// The process entry: collects argv, installs the panic hook and runs the program; 101 after a panic.
int main_entry(int argc, char** argv);

}  // namespace orvane
