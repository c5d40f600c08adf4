// Stand-in for the bus tool in tests of the tray probe, put first on PATH. Scripted through:
//   STANDIN_GDBUS_LOG     file that each call appends its arguments to, one line per call
//   STANDIN_GDBUS_OUTPUT  printed on standard output as it stands (default "(true,)\n")
//   STANDIN_GDBUS_EXIT    exit status (default 0)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("STANDIN_GDBUS_LOG")) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    // What the caller gave as standard input: "stdin=empty" when it is at its end at once.
    char byte = 0;
    line += ::read(0, &byte, 1) == 0 ? " | stdin=empty" : " | stdin=data";
    if (FILE* f = std::fopen(log, "a")) {
      std::fputs((line + "\n").c_str(), f);
      std::fclose(f);
    }
  }
  const char* output = std::getenv("STANDIN_GDBUS_OUTPUT");
  std::string text = output != nullptr ? output : "(true,)\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputs("stand-in gdbus\n", stderr);
  const char* status = std::getenv("STANDIN_GDBUS_EXIT");
  return status != nullptr ? std::atoi(status) : 0;
}
