#include "quillby/base/errors.h"
