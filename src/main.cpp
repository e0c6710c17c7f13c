// zundervik: natural join of the tables of one input file, with a trace of
// every step on standard output.
#include <string>

#include "feladat.h"
#include "file_io.h"

namespace {

const char kDefaultInput[] = "testadatok/testinput.txt";
const char kDefaultOutput[] = "testadatok/testinput_result.txt";

void traceLine(const std::string& text) {
  zundervik::traceWrite(text);
  zundervik::traceEndLine();
}

}  // namespace

int main(int argc, char** argv) {
  Feladat::installSignalHandlers();
  int status;
  {
    Feladat feladat;
    traceLine(std::to_string(argc));
    if (argc == 3) {
      feladat.run(argv[1], argv[2]);
    } else {
      traceLine("Hibas parameterek!");
      traceLine("Hasznalat: zundervik inputfajlnev outputfajlnev");
      traceLine(std::string("Default parameterek: ") + kDefaultInput + ", " +
                kDefaultOutput);
      feladat.run(kDefaultInput, kDefaultOutput);
    }
    // An interrupted job has removed its files and ends here, without the
    // closing line of a normal run.
    if (!feladat.interrupted()) traceLine("Normal EXIT");
    status = feladat.exitStatus();
  }
  zundervik::traceFlush();
  if (zundervik::traceLost() && status == 0) {
    status = static_cast<int>(ExitStatus::kFailure);
  }
  return status;
}
