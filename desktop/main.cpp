/*
 * Hands the command line to run, whose result becomes the exit status.
 */
#include "desktop/app.hpp"

int main(int argc, char** argv) { return jyr_transfer_lib::run(argc, argv); }
