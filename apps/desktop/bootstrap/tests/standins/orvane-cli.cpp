// Stand-in for the companion command-line tool in tests. What it does is scripted through
// environment variables of its own (STANDIN_CLI_*).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    if (const char* log = std::getenv("STANDIN_CLI_LOG")) {
      if (FILE* f = std::fopen(log, "a")) {
        std::fputs("--version\n", f);
        std::fclose(f);
      }
    }
    std::fputs("orvane-cli 1.4.0\n", stdout);
    const char* exit_code = std::getenv("STANDIN_CLI_VERSION_EXIT");
    // With STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS set, the exit code applies only to a program path that
    // contains that text (a release run through `current`, say); every other path exits 0.
    const char* path_part = std::getenv("STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS");
    if (path_part && std::strstr(argv[0], path_part) == nullptr) return 0;
    return exit_code ? std::atoi(exit_code) : 0;
  }
  std::fputs("orvane-cli stand-in: unknown command\n", stderr);
  return 2;
}
