// Stand-in for the companion command-line tool in tests. What it does is scripted through
// environment variables of its own (STANDIN_CLI_*):
//   STANDIN_CLI_LOG            append each command line to this file
//   STANDIN_CLI_VERSION_EXIT   exit status of "--version" (default 0)
//   STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS
//                              the three above only when the program path contains this text
//   STANDIN_CLI_DELETE         path removed while "--version" runs
//   STANDIN_CLI_MKDIR          directory created while "--version" runs
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void log_command(int argc, char** argv) {
  const char* log = std::getenv("STANDIN_CLI_LOG");
  if (log == nullptr) return;
  if (FILE* f = std::fopen(log, "a")) {
    for (int i = 1; i < argc; ++i) std::fprintf(f, i == 1 ? "%s" : " %s", argv[i]);
    std::fputs("\n", f);
    std::fclose(f);
  }
}

}  // namespace

int main(int argc, char** argv) {
  log_command(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    // A release run through `current` can fail while the same program in the stage passes.
    const char* path_part = std::getenv("STANDIN_CLI_VERSION_EXIT_IF_PATH_HAS");
    bool scripted = path_part == nullptr || std::strstr(argv[0], path_part) != nullptr;
    if (const char* victim = std::getenv("STANDIN_CLI_DELETE"); victim && scripted) ::unlink(victim);
    if (const char* directory = std::getenv("STANDIN_CLI_MKDIR"); directory && scripted) ::mkdir(directory, 0755);
    std::fputs("orvane-cli 1.4.0\n", stdout);
    const char* exit_code = std::getenv("STANDIN_CLI_VERSION_EXIT");
    if (!scripted) return 0;
    return exit_code ? std::atoi(exit_code) : 0;
  }
  std::fputs("orvane-cli stand-in: unknown command\n", stderr);
  return 2;
}
