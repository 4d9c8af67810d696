#include "main.h"

int main(int argc, char** argv)
{
    return quillby::main(argc, argv);
}
