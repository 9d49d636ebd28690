/*
 * The entry point: runApplication does the whole run and returns the exit code.
 */
#include "app/Launch.h"

int main(int argc, char* argv[]) { return glintra::runApplication(argc, argv); }
