/*
 * Hands over to the wrapper and returns its status.
 */
#include "krbwrap/wrapper.h"

int main(int argc, char** argv)
{
    return krb::main(argc, argv);
}
