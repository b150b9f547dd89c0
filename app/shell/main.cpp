/*
 * Process entry: the shell's startup run decides the exit status.
 */
#include "app/shell/startup.h"

int main(int argc, char **argv) { return qv::shell::run(argc, argv); }
