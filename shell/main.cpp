/*
 * Entry point of the regular build; it runs the shell unchanged.
 */
#include "run.h"

int main(int argc, char** argv) { return lr::shell::run_shell(argc, argv); }
