/*
 * Passes the command line to the driver, whose status becomes the exit code.
 */
#include "tools/driver.h"

int main(int argc, char **argv)
{
    return totemiba_test_main(argc, argv);
}
