/*
 * Runs the service with the program's path and returns its exit status.
 */
#include "app.h"

int main(int, char** argv) { return lr::app::run_service(argv[0]); }
