// (placeholder: being written)
#include "disk.h"
