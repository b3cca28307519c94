/*
 * Starts the program and returns the exit code of corvane_lib::run.
 */
#include "shell/src/lib.h"

int main() { return corvane_lib::run(); }
