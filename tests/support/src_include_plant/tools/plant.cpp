// A tool file that reaches into the library: the check must refuse it.
#include "decode/decode.h"
#include "quelmorn/decoder.h"
