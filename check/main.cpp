/*
 * Passes the command line unchanged to totemiba_check_main, whose result becomes the exit status.
 */
#include "check/check_main.h"

int main(int argc, char **argv)
{
    return totemiba_check_main(argc, argv);
}
