// vesk: one binary for people at a console and for agents.
#include "cmd/core/app.hpp"

int main(int argc, char** argv) {
  veskcmd::Version = VESK_VERSION;
  return veskcmd::Execute(argc, argv);
}
