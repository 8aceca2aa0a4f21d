// A command file that reaches up into the pipeline: the import check must
// refuse it.
#include "command/plant.h"
#include "pipeline/delivery.h"
