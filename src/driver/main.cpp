/*
 * Passes the arguments to RunVesk, whose result becomes the exit status.
 */
#include "driver/driver.h"

int main(int argc, char** argv) { return vesk::RunVesk(argc, argv); }
