/*
 * Entry point of the test build; test hooks are installed through `customize`.
 */
#include "run.h"
#include "test_hooks.h"

int main(int argc, char** argv) {
  return lr::shell::run_shell(argc, argv, lr::shell::install_test_hooks);
}
