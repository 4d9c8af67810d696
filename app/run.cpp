#include "quillby/ui/main.h"

int main(int argc, char** argv)
{
    return quillby::main(argc, argv);
}
