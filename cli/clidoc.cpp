// Writes the man page or the bash completion of quirepage-batch from its option
// table; run at build time so the installed files always match --help.
#include <fstream>
#include <iostream>
#include <string>

#include "cli/options.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: qp_clidoc man|bash OUTPUT\n";
    return 2;
  }
  const std::string what = argv[1];
  std::ofstream out(argv[2], std::ios::binary);
  if (what == "man") out << quire::ManPage();
  else if (what == "bash") out << quire::BashCompletion();
  else return 2;
  return out.good() ? 0 : 1;
}
