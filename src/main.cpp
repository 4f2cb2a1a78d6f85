#include "startup/startup.hpp"

int main(int argc, char** argv) { return quorvex::startup::run(argc, argv); }
